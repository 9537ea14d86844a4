/*
 * Turns search hits and exclusion into text-layout ranges over an item's name, then shortens and
 * paints the name with those ranges intact. itemNameFormats gathers the ranges for a node and
 * takes the search part from searchMatchFormats. A caller pairs them with the text as a
 * MarkedText, which elideMarkedTextMiddle can cut to a width and drawMarkedText lays out and
 * paints. Positions are UTF-16 units of the decoded name, so lengths are taken from the QString
 * and not from the UTF-8 bytes. The functions share no state.
 */
#include "desktop/browser/views/ItemNameMarking.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {
namespace {

constexpr QChar kEllipsis(0x2026);

QTextLayout::FormatRange formatRange(qsizetype start, qsizetype length, const QTextCharFormat& format) {
  QTextLayout::FormatRange range;
  range.start = int(start);
  range.length = int(length);
  range.format = format;
  return range;
}

QTextCharFormat matchFormat() {
  QTextCharFormat format;
  format.setFontUnderline(true);
  format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  format.setUnderlineColor(Qt::red);
  return format;
}

// Where elidedText kept the head and the tail: head = [0, head), tail = [tailStart, n).
// The name may hold "…" itself, so the cut is the one whose head and tail match.
bool findCut(const QString& text, const QString& elided, qsizetype& head, qsizetype& tailStart) {
  // Tries each "…" in turn. With text "ab…cdef" and elided "ab…c…f", the first one fails because
  // "c…f" is not the text's end; the second gives head 4 and tailStart 7 - 1 = 6.
  for (qsizetype at = 0; at < elided.size(); ++at) {
    if (elided[at] != kEllipsis) continue;
    const qsizetype tail = elided.size() - at - 1;
    if (at + tail > text.size()) continue;
    if (QStringView(elided).left(at) == QStringView(text).left(at) &&
        QStringView(elided).right(tail) == QStringView(text).right(tail)) {
      head = at;
      tailStart = text.size() - tail;
      return true;
    }
  }
  return false;
}

}  // namespace

TextFormats searchMatchFormats(const RepositoryViewCriteria& criteria, std::string_view name, const QColor& dimmed) {
  const qsizetype length = QString::fromUtf8(name.data(), qsizetype(name.size())).size();
  std::vector<TextRange> ranges;
  TextFormats formats;
  // A match that reports no ranges is greyed just like a name that does not match.
  if (!criteria.searchMatches(name, &ranges) || ranges.empty()) {
    QTextCharFormat grey;
    grey.setForeground(dimmed);
    if (length > 0) formats.append(formatRange(0, length, grey));
    return formats;
  }
  const QTextCharFormat format = matchFormat();
  for (const auto& range : ranges) {
    // Both ends are clamped to the text: with length 10, a range at 8 of length 5 becomes [8, 10).
    // One that lies wholly past the end collapses to nothing and is skipped.
    const qsizetype start = std::min<qsizetype>(qsizetype(range.location), length);
    const qsizetype end = std::min<qsizetype>(qsizetype(range.location + range.length), length);
    if (end > start) formats.append(formatRange(start, end - start, format));
  }
  return formats;
}

TextFormats itemNameFormats(const ItemBrowserNode& node, const RepositoryViewCriteria* criteria, bool strikeExcluded,
                            const QColor& dimmed) {
  TextFormats formats;
  const std::string name = node.displayName();
  if (strikeExcluded && node.isExcluded()) {
    QTextCharFormat strike;
    strike.setFontStrikeOut(true);
    const qsizetype length = QString::fromUtf8(name.data(), qsizetype(name.size())).size();
    if (length > 0) formats.append(formatRange(0, length, strike));
  }
  // Search ranges are appended after the strike, so an excluded name that matches carries both
  // over the same characters.
  const int32_t state = node.searchState();
  if (criteria && (state == 1 || state == 2)) formats.append(searchMatchFormats(*criteria, name, dimmed));
  return formats;
}

MarkedText elideMarkedTextMiddle(const MarkedText& marked, const QFontMetricsF& metrics, double width) {
  const QString elided = metrics.elidedText(marked.text, Qt::ElideMiddle, width);
  qsizetype head = 0, tailStart = 0;
  // This must come before findCut: an uncut "a…b" would pass there as cut at its own ellipsis, and
  // a mark on that character would be lost.
  if (elided == marked.text) return marked;
  // Without a known cut the old positions cannot be mapped, so the text comes back unmarked.
  if (!findCut(marked.text, elided, head, tailStart)) return {elided, {}};
  MarkedText result{elided, {}};
  // For "abcdefghij" cut to "abc…ij", head is 3, tailStart 8 and shift -4. A mark over [2, 9)
  // splits into [2, 3) in the head and [8, 9) in the tail, which lands at [4, 5).
  const qsizetype shift = head + 1 - tailStart;  // where the tail moved to
  for (const auto& range : marked.formats) {
    const qsizetype start = range.start, end = range.start + range.length;
    // The part in the head stays where it is.
    if (start < head) result.formats.append(formatRange(start, std::min(end, head) - start, range.format));
    // The part in the tail moves up behind the ellipsis.
    const qsizetype tailFrom = std::max(start, tailStart);
    if (end > tailFrom) result.formats.append(formatRange(tailFrom + shift, end - tailFrom, range.format));
  }
  return result;
}

void drawMarkedText(QPainter& painter, const QRectF& rect, const MarkedText& marked, const QFont& font,
                    Qt::Alignment alignment) {
  if (marked.text.isEmpty()) return;
  QTextLayout layout(marked.text, font, painter.device());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.setFormats(marked.formats);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  if (!line.isValid()) return;
  const double width = line.naturalTextWidth();
  double x = rect.x();
  // The offset is the free space: 60 wide text in a 100 wide rectangle moves by 40 when
  // right-aligned and 20 when centred. Text wider than the rectangle gets a negative offset and
  // starts left of it.
  if (alignment & Qt::AlignRight) x += rect.width() - width;
  else if (alignment & Qt::AlignHCenter) x += (rect.width() - width) / 2;
  const double y = rect.y() + (rect.height() - line.height()) / 2;
  layout.draw(&painter, QPointF(x, y));
}

}  // namespace kavrell
