// ItemTableItemModel: the item table's rows as a Qt model: one column with each item's
// path (also its tool tip), and drops of local files handed to the table's controller.
// GUI thread only; the controller outlives the model.
#pragma once

#include <QAbstractTableModel>

namespace kavrell {

class ItemTableViewController;

class ItemTableItemModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  ItemTableItemModel(ItemTableViewController& controller, QObject* parent);

  void reload();
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 1; }
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;

 private:
  ItemTableViewController& controller_;
};

}  // namespace kavrell
