/*
 * Presents the layer items as a read-only table. setRows replaces the rows and the unshaded range
 * together; data and flags then answer the view from those two, so text, tint and selectability
 * change when setRows is called again.
 */
#include "desktop/layers/views/LayerListTableModel.h"

#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QPalette>
#include <chrono>

#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/views/LayerDateText.h"

namespace kavrell {
namespace {

// The layer's tint blended 0.6 toward the text background.
QColor rowTint(const LayerTint& tint) {
  // At 0.6 the result lies nearer the background: a channel of 0.2 over a base of 1.0 becomes
  // 0.68.
  const QColor base = QApplication::palette().color(QPalette::Base);
  auto blend = [](double from, double to) { return from + (to - from) * 0.6; };
  return QColor::fromRgbF(float(blend(tint.red, base.redF())), float(blend(tint.green, base.greenF())),
                          float(blend(tint.blue, base.blueF())));
}

}  // namespace

void LayerListTableModel::setRows(std::vector<std::shared_ptr<LayerRowItem>> rows,
                                  std::pair<int64_t, int64_t> unshaded) {
  // The comparison is by pointer, so the same item objects in the same order count as unchanged.
  // Signalling changed data instead of a reset lets the view keep its selection and scroll
  // position.
  if (rows == rows_) {
    unshaded_ = unshaded;
    // An empty table has no valid corner indexes to report.
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  unshaded_ = unshaded;
  endResetModel();
}

int LayerListTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

int LayerListTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant LayerListTableModel::data(const QModelIndex& index, int role) const {
  // A null row keeps its place in the table and shows blank cells.
  if (!index.isValid() || size_t(index.row()) >= rows_.size() || !rows_[size_t(index.row())]) return {};
  const LayerRowItem& item = *rows_[size_t(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case LayerColumn:
        return QString::number(item.displayNumber());
      case DateColumn:
        return layerDateText(item.displayDate());
      case ItemsColumn:
        return QString::fromStdString(item.displayDescription());
      case SizeColumn:
        if (auto size = item.displaySize()) return QLocale().formattedDataSize(*size);
        return {};
      default:
        return {};
    }
  }
  if (role == Qt::BackgroundRole && index.column() == LayerColumn && item.includesRootItem())
    return rowTint(item.tintColor());
  if (role == Qt::TextAlignmentRole && (index.column() == LayerColumn || index.column() == SizeColumn))
    return int(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant LayerListTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case LayerColumn:
      return tr("Layer");
    case DateColumn:
      return tr("Date");
    case ItemsColumn:
      return tr("Items");
    case SizeColumn:
      return tr("Size");
    default:
      return {};
  }
}

Qt::ItemFlags LayerListTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled;
  // The range is a first row and a count: {2, 3} makes rows 2, 3 and 4 selectable, and {0, 0}
  // none.
  if (isUnshaded(index.row())) flags |= Qt::ItemIsSelectable;
  return flags;
}

}  // namespace kavrell
