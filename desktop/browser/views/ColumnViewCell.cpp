/*
 * Paints column view cells by shrinking one text rectangle step by step: the arrow takes its right
 * end, the icon its left, and the name gets what remains. A loading placeholder leaves this path
 * early. sizeHint reserves the width that paint later takes, so the two must change together.
 */
#include "desktop/browser/views/ColumnViewCell.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ItemIconImage.h"
#include "desktop/browser/views/RepresentedObjectOf.h"

namespace kavrell {

namespace {

// The progress belongs to the container being loaded, so it is read from the placeholder's parent;
// without a parent the bar stays at 0.
double loadingProgressOfParent(const ItemBrowserNode& placeholder) {
  auto parent = placeholder.parent();
  return parent ? parent->loadingChildNodesProgress() : 0;
}

}  // namespace

void ColumnViewCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto node = RepresentedObjectOf(index);
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  painter->save();
  if (node && node->isPlaceholder()) {
    DrawCellProgress(*painter, loadingProgressOfParent(*node), opt.rect, 0, opt.palette.color(QPalette::Highlight));
    painter->restore();
    return;
  }
  drawBackground(*painter, opt, index);
  QRectF textRect = opt.rect;
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  if (node && !node->isLeaf()) {
    // The arrow of an item that opens a column of its own.
    QStyleOptionViewItem arrow(opt);
    const int side = opt.rect.height();
    // QRect::right() is the last pixel inside, hence the + 1: in a row 200 wide and 20 high
    // starting at 0, the square covers 180 to 199.
    arrow.rect = QRect(opt.rect.right() - side + 1, opt.rect.top(), side, side);
    style->drawPrimitive(QStyle::PE_IndicatorArrowRight, &arrow, painter, opt.widget);
    textRect.setRight(textRect.right() - side);
  }
  if (node) {
    QImage icon = ItemIconImage(*node, kIconEdge);
    if (node->searchState() == ItemBrowserNode::kNameDoesNotMatch) icon = DimmedImage(icon);
    // The + 1 rounds an odd leftover up: height 21 puts the icon 3 below the top, height 20 puts
    // it 2 below.
    const QRectF iconRect(opt.rect.x() + 4, opt.rect.y() + (opt.rect.height() - kIconEdge + 1) / 2, kIconEdge,
                          kIconEdge);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(iconRect, icon);
    textRect.setLeft(iconRect.right() + 4);
  }
  drawItemName(*painter, opt, textRect, node.get());
  if (node) DrawFolderSearchDecorations(*painter, *node, opt.rect);
  painter->restore();
}

QSize ColumnViewCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // The 8 is the gap of 4 on each side of the icon; the height is added for the square arrow.
  size.setWidth(size.width() + kIconEdge + 8 + size.height());
  size.setHeight(std::max(size.height(), kIconEdge + 2));
  return size;
}

}  // namespace kavrell
