// ListViewTextCell and ListViewIconNameCell: the delegates of the list view's columns.
// A text cell marks a deleted item's row with the red stripes (over the highlight
// colour when the row is selected, mirrored for the alternate style) and draws its text
// truncated in the middle; the name cell adds the item's 16-point icon at the left
// (dimmed while a search runs and the name does not match) and, for a folder being
// searched, the search progress bar and the badge with its count.
//
// Rows map to items through RepresentedObjectOf (the model's node role). A column's text
// is the model's display text unless a text source is set (a date column formats its
// item's date for the width it has, for example).
//
// Threads: main thread. The delegates belong to the view that installs them.
#pragma once

#include <QStyledItemDelegate>
#include <functional>

namespace kavrell {

class ItemBrowserNode;

class ListViewTextCell : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // A row's text for a cell of the width.
  using TextSource = std::function<QString(const QModelIndex& index, double width)>;

  explicit ListViewTextCell(QObject* parent = nullptr);
  void setTextSource(TextSource source) { textSource_ = std::move(source); }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
  // The row's background: selection (stripes over the highlight for a deleted item) or
  // the stripes alone; answers the item's background selector.
  int drawBackground(QPainter& painter, QStyleOptionViewItem& option, const QModelIndex& index) const;
  // The text in the rectangle, over the background already drawn.
  void drawTextOnly(QPainter& painter, const QStyleOptionViewItem& option, const QRectF& rect) const;
  // An item's name in the rectangle: struck through when the item is excluded, its
  // search matches underlined in red while searching; otherwise as drawTextOnly.
  void drawItemName(QPainter& painter, const QStyleOptionViewItem& option, const QRectF& rect,
                    const ItemBrowserNode* node) const;

 private:
  TextSource textSource_;
};

class ListViewIconNameCell : public ListViewTextCell {
  Q_OBJECT

 public:
  // The width of the icon's slice at the left, and the icon's edge.
  static constexpr double kIconSliceWidth = 22;
  static constexpr double kIconEdge = 16;

  using ListViewTextCell::ListViewTextCell;
  // Where the icon goes in a cell: 16 by 16, 4 points from the left, centred vertically.
  static QRectF iconRect(const QRectF& cell);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace kavrell
