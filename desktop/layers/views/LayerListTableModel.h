// LayerListTableModel: the layer list's rows, one per visible layer item, oldest first:
// the layer's number (its background tinted when the layer holds the browsed item),
// date, item counts and size. Rows under a shade cannot be selected.
#pragma once

#include <QAbstractTableModel>
#include <memory>
#include <utility>
#include <vector>

namespace kavrell {

class LayerRowItem;

class LayerListTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { LayerColumn, DateColumn, ItemsColumn, SizeColumn, ColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  void setRows(std::vector<std::shared_ptr<LayerRowItem>> rows, std::pair<int64_t, int64_t> unshaded);
  const std::vector<std::shared_ptr<LayerRowItem>>& rows() const { return rows_; }
  bool isUnshaded(int row) const { return row >= unshaded_.first && row < unshaded_.first + unshaded_.second; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<std::shared_ptr<LayerRowItem>> rows_;
  std::pair<int64_t, int64_t> unshaded_{0, 0};
};

}  // namespace kavrell
