/*
 * Paints the list view's cells in layers: first the background with selection colour and
 * deleted-item stripes, then the text, and in the name cell the icon before the name and the
 * search decorations over both. Each paint works on its own copy of the style option, filled by
 * initStyleOption, which the drawing helpers then read. Plain text is left to the widget's style,
 * while a name with marks is elided and drawn here with margins that match the style's.
 */
#include "desktop/browser/views/ListViewTextCell.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/DeletedItemPattern.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ItemIconImage.h"
#include "desktop/browser/views/ItemNameMarking.h"
#include "desktop/browser/views/RepresentedObjectOf.h"

namespace kavrell {

namespace {

QStyle* styleOf(const QStyleOptionViewItem& option) {
  return option.widget ? option.widget->style() : QApplication::style();
}

}  // namespace

ListViewTextCell::ListViewTextCell(QObject* parent) : QStyledItemDelegate(parent) {}

// The base class fills in the model's text first, so the text source has to come after it to win.
// It gets the full cell width, not the width left beside an icon.
void ListViewTextCell::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  if (textSource_) option->text = textSource_(index, option->rect.width());
  option->textElideMode = Qt::ElideMiddle;
}

// Selector 0 means no stripes, and 2 asks for the mirrored ones. A selected cell returns early, so
// the model's background brush is not painted over the highlight.
int ListViewTextCell::drawBackground(QPainter& painter, QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto node = RepresentedObjectOf(index);
  const int selector = node ? BrowserItemModel::backgroundSelector(*node) : 0;
  if (option.state & QStyle::State_Selected) {
    // The whole cell in the highlight colour, the stripes over it for a deleted item.
    const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    painter.fillRect(option.rect,
                     DeletedItemPatternOverHighlightColor(selector, option.palette.color(group, QPalette::Highlight)));
    return selector;
  }
  if (option.backgroundBrush.style() != Qt::NoBrush) painter.fillRect(option.rect, option.backgroundBrush);
  if (selector != 0) drawDeletedItemPattern(painter, selector == 2, 0, option.rect);
  return selector;
}

void ListViewTextCell::drawTextOnly(QPainter& painter, const QStyleOptionViewItem& option, const QRectF& rect) const {
  QStyleOptionViewItem text(option);
  text.rect = rect.toAlignedRect();
  text.icon = QIcon();
  // Without this flag the style leaves no room for an icon and the text starts at the rectangle's
  // left edge plus its margin.
  text.features &= ~QStyleOptionViewItem::HasDecoration;
  // Already painted by drawBackground; filling it again would cover the stripes.
  text.backgroundBrush = Qt::NoBrush;
  // The background is drawn already; the style only writes the text.
  text.palette.setBrush(QPalette::Highlight, Qt::transparent);
  text.state &= ~QStyle::State_HasFocus;
  styleOf(option)->drawControl(QStyle::CE_ItemViewItem, &text, &painter, option.widget);
}

// Without a node, or when the node's name has no marks, the style draws the text as in any other
// cell.
void ListViewTextCell::drawItemName(QPainter& painter, const QStyleOptionViewItem& option, const QRectF& rect,
                                    const ItemBrowserNode* node) const {
  auto dataModel = node ? node->dataModel() : nullptr;
  auto criteria = dataModel ? dataModel->viewCriteria() : nullptr;
  TextFormats formats = node ? itemNameFormats(*node, criteria.get()) : TextFormats();
  if (formats.isEmpty()) {
    drawTextOnly(painter, option, rect);
    return;
  }
  // The style's own text margins, so that marked and plain names line up.
  QStyle* style = styleOf(option);
  // Qt's common style insets item text by this metric plus one: a metric of 2 gives 3 on each
  // side, so a rectangle 100 wide leaves 94 for the name.
  const double margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
  const QRectF textRect = rect.adjusted(margin, 0, -margin, 0);
  const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
  const bool selected = option.state & QStyle::State_Selected;
  painter.save();
  painter.setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
  // Text and formats are shortened together, since cutting out the middle shifts the positions the
  // marks refer to.
  const MarkedText marked =
      elideMarkedTextMiddle({option.text, std::move(formats)}, QFontMetricsF(option.font), textRect.width());
  drawMarkedText(painter, textRect, marked, option.font);
  painter.restore();
}

void ListViewTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  painter->save();
  drawBackground(*painter, opt, index);
  drawTextOnly(*painter, opt, opt.rect);
  painter->restore();
}

// The rounding keeps the icon on whole pixels when the cell is: a height of 17 leaves 0.5 above,
// which becomes 1, while a height of 20 gives 2.
QRectF ListViewIconNameCell::iconRect(const QRectF& cell) {
  return QRectF(cell.x() + 4, cell.y() + std::ceil((cell.height() - kIconEdge) / 2), kIconEdge, kIconEdge);
}

void ListViewIconNameCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  painter->save();
  drawBackground(*painter, opt, index);
  if (auto node = RepresentedObjectOf(index)) {
    QImage icon = ItemIconImage(*node, kIconEdge);
    // Dims the local image only, before it is drawn, so the name keeps its normal colours.
    if (node->searchState() == ItemBrowserNode::kNameDoesNotMatch) icon = DimmedImage(icon);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(iconRect(opt.rect), icon);
    // The icon ends at 4 + 16 = 20, so a name starting at 22 keeps a gap of 2 before its own
    // margin.
    drawItemName(*painter, opt, QRectF(opt.rect).adjusted(kIconSliceWidth, 0, 0, 0), node.get());
    DrawFolderSearchDecorations(*painter, *node, opt.rect);
  } else {
    // A row without an item keeps the icon's indent, so its text lines up with the other names.
    drawTextOnly(*painter, opt, QRectF(opt.rect).adjusted(kIconSliceWidth, 0, 0, 0));
  }
  painter->restore();
}

// Adds the same 22 that paint takes off for the icon. The height is at least 18, so a text height
// of 15 still leaves one point above and below the icon.
QSize ListViewIconNameCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setWidth(size.width() + int(kIconSliceWidth));
  size.setHeight(std::max(size.height(), int(kIconEdge) + 2));
  return size;
}

}  // namespace kavrell
