// PatternTableItemModel: the pattern controller's rows as a Qt table model: four columns
// for simple rows (anchor path, name pattern, type, reaches every level below), the
// whole text in the first column of a complete row, a fixed text for a placeholder.
// Edits go to the controller as field changes; plain text is dragged in (inserted above
// the drop row) and out (the valid patterns, one a line). GUI thread only; the
// controller outlives the model.
#pragma once

#include <QAbstractTableModel>
#include <memory>

namespace kavrell {

class PatternTableViewController;

class PatternTableItemModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit PatternTableItemModel(std::shared_ptr<PatternTableViewController> controller, QObject* parent = nullptr);

  void reload();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;

 private:
  std::shared_ptr<PatternTableViewController> controller_;
};

}  // namespace kavrell
