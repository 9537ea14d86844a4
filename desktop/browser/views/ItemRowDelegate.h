// ItemRowDelegate: draws the rows of the list and column views: a loading container's
// placeholder as a progress bar across the row (8 points short of its right end), the
// stripes behind deleted items, and otherwise the model's text, with an optional text
// of the view's own for some columns (the list's dates, in the style their width
// allows). Main thread only, like all drawing.
#pragma once

#include <QStyledItemDelegate>
#include <functional>
#include <optional>

namespace kavrell {

class ItemRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The view's text for a cell; nullopt keeps the model's.
  using CellText = std::function<std::optional<QString>(const QModelIndex& index)>;
  static constexpr int kProgressRightMargin = 8;

  explicit ItemRowDelegate(QObject* parent = nullptr, CellText cellText = {});

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  CellText cellText_;
};

}  // namespace kavrell
