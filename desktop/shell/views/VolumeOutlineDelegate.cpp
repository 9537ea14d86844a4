/*
 * Keeps the outline's items open by expanding an item again from the view's collapsed signal, and
 * sets the name column's cell.
 */
#include "desktop/shell/views/VolumeOutlineDelegate.h"

namespace kavrell {

VolumeOutlineDelegate::VolumeOutlineDelegate(QTreeView* outlineView) : QObject(outlineView), view_(outlineView) {
  connect(outlineView, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (!shouldCollapseItem() && view_ != nullptr) view_->expand(index);
  });
}

void VolumeOutlineDelegate::setNameCell(QAbstractItemDelegate* cell, int nameColumn) {
  nameCell_ = cell;
  // The view does not take ownership of the cell.
  if (view_ != nullptr) view_->setItemDelegateForColumn(nameColumn, cell);
}

}  // namespace kavrell
