/*
 * Paints one cell of the icon view from back to front: selection background, deleted pattern,
 * icon, name, extra line, a folder's search marks and last a placeholder's pie. paint moves the
 * origin to the cell's corner, so the rectangles taken from the view's IconViewGeometry apply
 * unchanged in the helpers. It also holds the label and extra font aides locked while the helpers
 * run. labelLayout decides where the name goes, and drawName takes the background, text,
 * underlines and strike lines from that one result. Date formatters sit in a static table shared
 * by all delegates, so their width is set before each use.
 */
#include "desktop/browser/views/ItemIconDelegate.h"

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <cmath>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemSizeFormatter.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/ResizableDateFormatter.h"
#include "desktop/browser/views/DeletedItemPattern.h"
#include "desktop/browser/views/FontAide.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ItemIconImage.h"
#include "desktop/browser/views/ItemIconView.h"
#include "desktop/browser/views/ItemNameBreaking.h"
#include "desktop/browser/views/RepresentedObjectOf.h"

namespace kavrell {

namespace {

QRectF toQt(const ItemViewRect& r) { return QRectF(r.x, r.y, r.width, r.height); }

// Measures the whole line and the line without its trailing spaces and returns the difference; a
// line of nothing but spaces gives its full advance.
double trailingWhiteSpaceWidth(const QString& line, const QFontMetricsF& metrics) {
  qsizetype end = line.size();
  while (end > 0 && line.at(end - 1).isSpace()) --end;
  return end == line.size() ? 0 : metrics.horizontalAdvance(line) - metrics.horizontalAdvance(line.left(end));
}

PlacedTextLine placeLine(const QString& line, const ItemViewRect& area, const FontAide& aide) {
  const QFontMetricsF& metrics = aide.metrics();
  return PlaceTextLine(area, metrics.horizontalAdvance(line), trailingWhiteSpaceWidth(line, metrics),
                       aide.lineMetrics());
}

// The ranges of the name that match the search, when a search runs.
std::vector<TextRange> searchMatchRanges(ItemBrowserNode& node, const std::string& name) {
  // Stays empty when the node has no data model or the model has no criteria, so the name is then
  // drawn without underlines.
  std::vector<TextRange> ranges;
  auto model = node.dataModel();
  auto criteria = model ? model->viewCriteria() : nullptr;
  if (criteria) criteria->searchMatches(name, &ranges);
  return ranges;
}

// A node without a data model counts as closed, which makes paint leave its cell blank.
bool dataModelIsOpen(const ItemBrowserNode& node) {
  auto model = node.dataModel();
  return model && model->isOpen();
}

}  // namespace

QString ItemIconNameOf(const ItemBrowserNode& node) {
  const QString name = QString::fromStdString(node.displayName());
  return name.isEmpty() ? QStringLiteral("?") : name;
}

ItemIconDelegate::ItemIconDelegate(ItemIconView& view) : QStyledItemDelegate(&view), view_(view) {}

// Starts from the one-line layout and returns it when the name fits. Otherwise it asks for a break
// index and splits the name there: the first line keeps its characters unchanged, and only the
// second is shortened to the area's width. The extra line's metrics are needed because the label
// area depends on them.
ItemIconLabelLayout ItemIconDelegate::labelLayout(const QString& name, const FontAide& label,
                                                  const IconViewGeometry& geometry, const FontLineMetrics& extra) {
  const FontLineMetrics font = label.lineMetrics();
  const ItemViewRect area = geometry.labelArea(font, extra);
  const QFontMetricsF& metrics = label.metrics();
  ItemIconLabelLayout layout;
  layout.firstLine = name;
  layout.first = placeLine(name, area, label);
  if (metrics.horizontalAdvance(name) <= area.width) return layout;
  auto at = ItemNameBreakIndex(name, area.width, [&](qsizetype begin, qsizetype end) {
    return metrics.horizontalAdvance(name.mid(begin, end - begin));
  });
  // Without a usable break the one-line layout stands, with the full name even though it is wider
  // than the area.
  if (!at) return layout;
  layout.twoLines = true;
  layout.firstLine = name.left(*at);
  layout.secondLine = metrics.elidedText(name.mid(*at), Qt::ElideMiddle, area.width);
  layout.first = placeLine(layout.firstLine, FirstNameLineArea(area, font), label);
  layout.second = placeLine(layout.secondLine, SecondNameLineArea(area, font), label);
  return layout;
}

QPainterPath ItemIconDelegate::placeholderPie(const QSizeF& bounds, double progress) {
  QPainterPath pie;
  if (progress >= 1) return pie;
  const double side = std::ceil(std::min(bounds.width(), bounds.height()));
  // Leaves a margin of 2 on each side along the shorter dimension: bounds of 100 by 80 give a side
  // of 80 and a disc of 76, placed at (12, 2).
  const double diameter = side - 4;
  const QRectF circle((bounds.width() - diameter) / 2, (bounds.height() - diameter) / 2, diameter, diameter);
  if (progress <= 0) {
    pie.addEllipse(circle);
    return pie;
  }
  // From the top, clockwise: Qt's angles run counter-clockwise, so the sweep is negative.
  pie.moveTo(circle.center());
  pie.lineTo(circle.center().x(), circle.top());
  pie.arcTo(circle, 90, -360 * progress);
  pie.closeSubpath();
  return pie;
}

// The size is cut to a whole number before the slot is chosen: 8.5 and 9.7 both use slot 0, 11
// uses slot 2, 13 uses slot 4, and 14 or more uses slot 5. The first aide to reach a slot supplies
// its widths, and later aides of that class reuse the formatter.
ResizableDateFormatter& ItemIconDelegate::dateFormatterForFontAide(const FontAide& aide) {
  static std::array<std::unique_ptr<ResizableDateFormatter>, 6> formatters;
  const int whole = int(aide.size());
  const size_t slot = whole >= 14 ? 5 : whole >= 9 ? size_t(whole - 9) : 0;
  if (!formatters[slot]) formatters[slot] = std::make_unique<ResizableDateFormatter>(aide.resizableDateWidths());
  return *formatters[slot];
}

// Every item gets the same size from the view's geometry, with fractions cut off.
QSize ItemIconDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  const IconViewGeometry& g = view_.itemGeometry();
  return QSize(int(g.viewWidth), int(g.viewHeight));
}

void ItemIconDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto node = RepresentedObjectOf(index);
  // Must stay ahead of save(), so that an early return leaves no unmatched painter state.
  if (!node || !dataModelIsOpen(*node)) return;
  const IconViewGeometry& g = view_.itemGeometry();
  const bool selected = option.state & QStyle::State_Selected;
  painter->save();
  painter->translate(option.rect.topLeft());
  painter->setRenderHint(QPainter::Antialiasing);

  const QRectF background = toQt(g.iconBackgroundRect);
  if (selected) {
    QPainterPath rounded;
    rounded.addRoundedRect(background, g.iconBackgroundCornerRadius, g.iconBackgroundCornerRadius);
    painter->fillPath(rounded, SelectedContentBackgroundColor());
  }
  if (node->isDeleted())
    drawDeletedItemPattern(*painter, node->alternateDeleteStyle(), g.iconBackgroundCornerRadius,
                           toQt(g.deletedPatternRect()));

  if (!node->isPlaceholder()) {
    // The pixel ratio goes into the choice of the icon size, while the rectangle drawn into stays
    // in logical coordinates.
    const double scale = view_.devicePixelRatioF();
    QImage icon = ItemIconImage(*node, g.iconSize, scale);
    if (node->searchState() == ItemBrowserNode::kNameDoesNotMatch) icon = DimmedImage(icon);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(toQt(g.iconRect), icon);
  }

  // Both aides are needed before the name is drawn, since its layout depends on the extra line's
  // metrics as well. The label aide stays locked through drawFolderSearch, which reads its size
  // for the badge.
  auto label = view_.lockLabelFontAideSelected(selected);
  auto extra = view_.lockExtraFontAideSelected(selected);
  drawName(*painter, *node, selected, *label, extra->lineMetrics());
  if (!node->isPlaceholder()) drawExtraLine(*painter, *node, *extra);
  drawFolderSearch(*painter, *node, *label);
  extra->unlock();
  label->unlock();

  if (node->isPlaceholder()) {
    // Progress belongs to the folder being loaded, hence the parent is asked. A placeholder
    // without a parent counts as progress 0 and gets the whole disc, painted over its name.
    auto parent = node->parent();
    const QPainterPath pie = placeholderPie(QSizeF(g.viewWidth, g.viewHeight),
                                            parent ? parent->loadingChildNodesProgress() : 0);
    painter->fillPath(pie, QColor::fromRgbF(0.333f, 0.333f, 0.333f, 0.8f));
  }
  painter->restore();
}

void ItemIconDelegate::drawName(QPainter& painter, ItemBrowserNode& node, bool selected, FontAide& label,
                                const FontLineMetrics& extra) const {
  // Kept apart from the shown name: the search runs on the real display name, not on the "?" that
  // stands in for an empty one.
  const std::string displayName = node.displayName();
  const QString name = ItemIconNameOf(node);
  const ItemIconLabelLayout layout = labelLayout(name, label, view_.itemGeometry(), extra);

  if (selected) {
    ItemViewRect lines = layout.first.rect;
    if (layout.twoLines) {
      // One background spans both lines, so it is as wide as the wider of them.
      const QRectF united = toQt(layout.first.rect).united(toQt(layout.second.rect));
      lines = {united.x(), united.y(), united.width(), united.height()};
    }
    drawTextBackground(painter, lines);
  }

  const int32_t searchState = node.searchState();
  const std::vector<TextRange> matches = searchState == ItemBrowserNode::kNotSearching
                                             ? std::vector<TextRange>{}
                                             : searchMatchRanges(node, displayName);
  const QColor textColor = searchState == ItemBrowserNode::kNameDoesNotMatch ? QColor(Qt::gray) : label.color();
  const QFontMetricsF& metrics = label.metrics();
  painter.setFont(label.font());

  // Draws one line and underlines its matches. start is the line's offset in the whole name, to
  // which the match ranges refer; exact is false when the text was shortened, because its
  // characters then no longer line up with those offsets.
  auto drawLine = [&](const QString& text, const PlacedTextLine& placed, qsizetype start, bool exact) {
    painter.setPen(textColor);
    painter.drawText(QPointF(placed.textX, placed.baseline), text);
    // Matched text is underlined in red (where the line shows the name's characters).
    if (!exact) return;
    QPen underline{QColor(Qt::red)};
    underline.setWidthF(std::max(1.0, metrics.lineWidth()));
    painter.setPen(underline);
    for (const TextRange& range : matches) {
      // Clips the match to this line and makes it relative to the line's start. With a break after
      // 10 characters and 8 on the second line, a match at 8 of length 5 gives 8 to 10 on the
      // first line and 0 to 3 on the second. A match wholly outside the line ends with to <= from
      // and is skipped.
      const qsizetype from = std::max<qsizetype>(qsizetype(range.location), start) - start;
      const qsizetype to = std::min<qsizetype>(qsizetype(range.location + range.length), start + text.size()) - start;
      if (to <= from) continue;
      const double y = placed.baseline + metrics.underlinePos();
      painter.drawLine(QPointF(placed.textX + metrics.horizontalAdvance(text.left(from)), y),
                       QPointF(placed.textX + metrics.horizontalAdvance(text.left(to)), y));
    }
  };
  drawLine(layout.firstLine, layout.first, 0, true);
  if (layout.twoLines) {
    const qsizetype start = layout.firstLine.size();
    // Comparing with the untouched rest of the name tells whether the second line was elided.
    drawLine(layout.secondLine, layout.second, start, layout.secondLine == name.mid(start));
  }

  if (node.isExcluded()) {
    // Uses the label's own colour, so the strike keeps it even when a failed search has turned the
    // text gray.
    QPen strike(label.color());
    strike.setWidthF(1);
    painter.setPen(strike);
    for (const ItemViewRect& rect : {layout.labelTextRect(), layout.labelTextRect2()}) {
      // Skips the empty second rectangle of a one-line name. For a rectangle at y 10 with height
      // 14 and an ascent of 12, the strike lies at ceil(17.4) + 0.5 = 18.5, which a pen of width 1
      // fills as the row from 18 to 19.
      if (rect.height <= 1) continue;
      // Through the pixel row at that height, not across two half-covered rows.
      const double y = std::ceil(rect.y + rect.height - 0.55 * label.ascent()) + 0.5;
      painter.drawLine(QPointF(rect.x, y), QPointF(rect.x + rect.width, y));
    }
  }
}

void ItemIconDelegate::drawTextBackground(QPainter& painter, const ItemViewRect& lines) const {
  // Filled in by TextBackgroundRect, so that call has to come before the rounded path is built.
  double radius = 0;
  const QRectF rect = toQt(TextBackgroundRect(lines, &radius));
  QPainterPath rounded;
  rounded.addRoundedRect(rect, radius, radius);
  painter.fillPath(rounded, textBackgroundColor(view_.windowIsMain()));
}

QColor ItemIconDelegate::textBackgroundColor(bool windowIsMain) {
  const QColor color = SelectedTextBackgroundColor();
  if (windowIsMain) return color;
  const QColor gray(Qt::gray);
  // Mixes each colour channel separately and keeps the alpha: a red of 1.0 with Qt's gray of about
  // 0.63 becomes roughly 0.89.
  return QColor::fromRgbF(color.redF() * 0.7f + gray.redF() * 0.3f, color.greenF() * 0.7f + gray.greenF() * 0.3f,
                          color.blueF() * 0.7f + gray.blueF() * 0.3f, color.alphaF());
}

void ItemIconDelegate::drawExtraLine(QPainter& painter, ItemBrowserNode& node, FontAide& extra) const {
  const IconViewGeometry& g = view_.itemGeometry();
  const QRectF rect = toQt(g.extraRect(extra.lineMetrics()));
  std::string text;
  auto dated = [&](const std::optional<PlistDate>& date) {
    // A missing date leaves the text empty.
    if (!date) return;
    ResizableDateFormatter& formatter = dateFormatterForFontAide(extra);
    // The formatter is shared by all items of this font class, so the width left by an earlier
    // call cannot be relied on.
    formatter.setWidth(rect.width());
    text = formatter.stringForDate(*date);
  };
  switch (g.iconExtra) {
    case kIconExtraKind: text = node.kind(); break;
    case kIconExtraSize: text = ItemSizeFormatter::stringForSize(node.aggregateSize()); break;
    case kIconExtraCreateDate: dated(node.createDate()); break;
    case kIconExtraModifyDate: dated(node.modifyDate()); break;
    case kIconExtraCaptureDate: dated(node.captureDate()); break;
    default: return;
  }
  extra.drawText(painter, QString::fromStdString(text), rect, true, FontAide::kCentre);
}

void ItemIconDelegate::drawFolderSearch(QPainter& painter, ItemBrowserNode& node, FontAide& label) const {
  // Items that are not folders give null here and return at once, as do folders without a running
  // search.
  auto* folder = node.isFolder() ? dynamic_cast<ItemBrowserContainer*>(&node) : nullptr;
  if (!folder || folder->containerSearchState() == ItemBrowserContainer::kContainerNotSearching) return;
  const QRectF background = toQt(view_.itemGeometry().iconBackgroundRect);
  if (folder->containerSearchState() == ItemBrowserContainer::kNotKnownYet) {
    const QRectF bar = DrawProgressBar(painter, ProgressBorderColor(), SearchProgressFillColor(),
                                       ProgressBackgroundColor(), 4, folder->searchProgress(), background);
    DrawCenteredText(painter, QStringLiteral("searching"), ControlContentFont(7), Qt::white, bar);
  }
  // Not tied to the progress bar: hits found while the result is still open show the badge along
  // with the bar, and a folder known to hold matches shows it even with a count of 0.
  if (folder->searchHits() != 0 || folder->containerSearchState() == ItemBrowserContainer::kHoldsMatches)
    DrawSearchHitsBadge(painter, QString::fromStdString(folder->displaySearchHits()), label.size(), background,
                        true);
}

}  // namespace kavrell
