/*
 * Resolves colour names to colours in two steps, the application palette first and a table of
 * fixed colours second. semanticColor answers one name, bestSemanticColor picks from a list of
 * candidates, and the named functions at the end are mostly such lists. Palette colours are looked
 * up at each call, so a caller that asks again sees a changed palette.
 */
#include "desktop/shell/views/SemanticColors.h"

#include <QApplication>
#include <QPalette>
#include <map>

#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

namespace {

std::optional<QPalette::ColorRole> paletteRole(const std::string& name) {
  // The table holds roles, not colours: it is built once, and stored colours would go stale when
  // the palette changes.
  static const std::map<std::string, QPalette::ColorRole> roles = {
      {"windowBackgroundColor", QPalette::Window},
      {"underPageBackgroundColor", QPalette::Dark},
      {"controlBackgroundColor", QPalette::Base},
      {"textBackgroundColor", QPalette::Base},
      {"labelColor", QPalette::WindowText},
      {"textColor", QPalette::Text},
      {"secondaryLabelColor", QPalette::PlaceholderText},
      {"separatorColor", QPalette::Mid},
      {"gridColor", QPalette::Mid},
      {"selectedContentBackgroundColor", QPalette::Highlight},
      {"selectedTextBackgroundColor", QPalette::Highlight},
      {"controlAccentColor", QPalette::Highlight},
      {"selectedTextColor", QPalette::HighlightedText},
  };
  auto found = roles.find(name);
  if (found == roles.end()) return std::nullopt;
  return found->second;
}

std::optional<QColor> fixedColor(const std::string& name) {
  // clearColor counts as known although it is fully transparent, so it can be chosen from a list
  // and does not lead to the gray fallback.
  static const std::map<std::string, QColor> colors = {
      {"blackColor", Qt::black},         {"whiteColor", Qt::white},       {"grayColor", Qt::gray},
      {"darkGrayColor", Qt::darkGray},   {"lightGrayColor", Qt::lightGray}, {"redColor", Qt::red},
      {"systemRedColor", QColor(255, 59, 48)}, {"clearColor", Qt::transparent},
  };
  auto found = colors.find(name);
  if (found == colors.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<QColor> semanticColor(const std::string& name) {
  if (auto role = paletteRole(name)) return QApplication::palette().color(*role);
  return fixedColor(name);
}

QColor bestSemanticColor(const std::vector<std::string>& names) {
  // The predicate makes a name usable only if semanticColor can answer it. The chosen name is then
  // looked up again, and gray stands in if that fails.
  std::string best = BestSemanticColorName(names, [](const std::string& name) { return semanticColor(name).has_value(); });
  return semanticColor(best).value_or(QColor(Qt::gray));
}

QColor bestSemanticColorList(const QString& names) {
  std::vector<std::string> list;
  // Empty parts are dropped and spaces trimmed, so "labelColor, ,redColor," still finds both
  // names.
  for (const QString& name : names.split(',', Qt::SkipEmptyParts)) list.push_back(name.trimmed().toStdString());
  return bestSemanticColor(list);
}

QColor selectedBackgroundColor() { return bestSemanticColor(SelectedBackgroundColorNames()); }
QColor frostableWindowBackgroundColor() { return QApplication::palette().color(QPalette::Window); }
QColor progressBorderColor() { return bestSemanticColor(ProgressBorderColorNames()); }
QColor progressFillColor() { return bestSemanticColor(ProgressFillColorNames()); }
// Dereferenced without a test, which holds only as long as paletteRole keeps its entry for this
// name.
QColor progressBackgroundColor() { return *semanticColor("underPageBackgroundColor"); }
QColor searchProgressFillColor() { return bestSemanticColor(SearchProgressFillColorNames()); }
QColor separatorColor() { return bestSemanticColor({"separatorColor", "darkGrayColor"}); }

}  // namespace kavrell
