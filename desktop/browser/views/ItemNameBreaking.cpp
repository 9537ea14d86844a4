#include "desktop/browser/views/ItemNameBreaking.h"

namespace kavrell {

namespace {

// Letters and digits against everything else; on the left of a break "." counts as a
// letter, so "v1.2" does not break around its periods.
bool wordClassOnLeft(QChar c) { return c.isLetterOrNumber() || c == u'.'; }
bool wordClassOnRight(QChar c) { return c.isLetterOrNumber(); }

bool breakAllowedBefore(const QString& name, qsizetype i) {
  const QChar previous = name.at(i - 1);
  const QChar current = name.at(i);
  // Never between the halves of a surrogate pair.
  if (current.isLowSurrogate()) return false;
  return previous.isSpace() || current == u'.' || wordClassOnLeft(previous) != wordClassOnRight(current) ||
         (!previous.isUpper() && current.isUpper());
}

}  // namespace

std::optional<qsizetype> ItemNameBreakIndex(const QString& name, double boxWidth, const NameRangeWidth& width) {
  const qsizetype size = name.size();
  if (size < 2) return std::nullopt;
  std::optional<qsizetype> allowed;
  qsizetype i = 1;
  for (; i < size && width(0, i) < boxWidth; ++i) {
    if (breakAllowedBefore(name, i) && width(i, size) <= boxWidth) allowed = i;
  }
  // No boundary: break before the character that straddles the box's edge.
  qsizetype at = allowed ? *allowed : (i < size ? i - 1 : size - 1);
  if (at < 1) at = 1;
  if (name.at(at).isLowSurrogate()) --at;
  while (at < size && name.at(at).isSpace()) ++at;
  if (at >= size || at == 0) return std::nullopt;
  return at;
}

}  // namespace kavrell
