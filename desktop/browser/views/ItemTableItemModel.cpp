/*
 * Adapts the controller's item array to Qt's table model without keeping rows of its own. Row
 * count and paths are read from the controller on demand, and accepted drops go back to it, so
 * after the array changes reload must be called for the view to notice.
 */
#include "desktop/browser/views/ItemTableItemModel.h"

#include <QMimeData>

#include "desktop/browser/views/ItemTableViewController.h"

namespace kavrell {

ItemTableItemModel::ItemTableItemModel(ItemTableViewController& controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(controller) {}

void ItemTableItemModel::reload() {
  // A full reset makes views drop their selection and current index, as no individual row changes
  // are announced.
  beginResetModel();
  endResetModel();
}

int ItemTableItemModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : controller_.numberOfRows();
}

QVariant ItemTableItemModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the current count before it is used as an array index.
  if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  auto items = controller_.activeItemArray();
  return QString::fromStdString(items->pathAtIndex(size_t(index.row()))->path());
}

Qt::ItemFlags ItemTableItemModel::flags(const QModelIndex& index) const {
  // The invalid index stands for the empty area around the rows; this flag lets files be dropped
  // there, even on an empty table.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
}

QStringList ItemTableItemModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

// Any copy of something that names files is taken; where it lands is the list's own
// order, so the drop goes to the end of the table.
bool ItemTableItemModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                                         const QModelIndex&) const {
  return data != nullptr && action == Qt::CopyAction && data->hasFormat(QStringLiteral("text/uri-list"));
}

bool ItemTableItemModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                      const QModelIndex& parent) {
  if (!canDropMimeData(data, action, row, column, parent)) return false;
  return controller_.acceptDrop(*data);
}

}  // namespace kavrell
