// ColumnViewCell: the delegate of the column view's cells. A placeholder row ("Collating…"
// of a folder still loading) shows only a progress bar of its folder's loading; any
// other row shows the item's 16-point icon (dimmed while a search runs and the name does
// not match) and its name (marked as the list view marks it), the deleted stripes as the
// list view shows them, the arrow of an item that opens, and the search decorations of a
// folder being searched.
//
// Threads: main thread. The delegate belongs to the view that installs it.
#pragma once

#include "desktop/browser/views/ListViewTextCell.h"

namespace kavrell {

class ColumnViewCell : public ListViewTextCell {
  Q_OBJECT

 public:
  static constexpr int kIconEdge = 16;

  using ListViewTextCell::ListViewTextCell;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace kavrell
