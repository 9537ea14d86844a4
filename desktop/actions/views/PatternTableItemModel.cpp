/*
 * Presents the controller's rows to Qt without keeping a copy: each read goes back to the
 * controller's current list, and the row's cell kind decides which columns carry a value. Edits
 * pass through setData() to the controller as a change of one property and are then announced with
 * dataChanged, which the view uses to check the fields. Drops are handed to the controller as text
 * with an insertion row. When the list itself changes, the view calls reload(), so nothing here
 * tracks single insertions or removals.
 */
#include "desktop/actions/views/PatternTableItemModel.h"

#include <QMimeData>
#include <set>

#include "desktop/actions/model/PatternTableViewController.h"
#include "desktop/actions/views/PatternTableView.h"

namespace kavrell {
namespace {

using CellKind = PatternTableViewController::CellKind;

QString qtText(const std::optional<std::string>& text) { return QString::fromStdString(text.value_or("")); }

const char* const kPlainText = "text/plain";

}  // namespace

PatternTableItemModel::PatternTableItemModel(std::shared_ptr<PatternTableViewController> controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(std::move(controller)) {}

// A full reset, since the number of rows and their kinds may both have changed. Attached views
// lose their selection and current cell with it.
void PatternTableItemModel::reload() {
  beginResetModel();
  endResetModel();
}

// A valid parent is a cell, and cells of a table have no children. Qt expects 0 for them here and
// in columnCount().
int PatternTableItemModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(controller_->filterDefs().size());
}

int PatternTableItemModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant PatternTableItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const char* titles[] = {"Folder", "Pattern", "Type", "All Levels"};
  return section >= 0 && section < 4 ? tr(titles[section]) : QVariant();
}

QVariant PatternTableItemModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the current list because an index can outlive the rows it was made
  // for.
  if (!index.isValid() || size_t(index.row()) >= controller_->filterDefs().size()) return {};
  const size_t row = size_t(index.row());
  const PatternFilterDef& pattern = *controller_->filterDefs()[row];
  const CellKind kind = controller_->cellKind(row);
  // Answered before the split by kind, so that a complete row gives its tip in all four columns
  // although its text sits only in the first.
  if (role == Qt::ToolTipRole) {
    auto tip = controller_->toolTip(row);
    return tip ? QVariant(qtText(tip)) : QVariant();
  }
  // The view spans this row over all columns, so the text of column 0 fills it. There is no edit
  // value, which matches flags().
  if (kind == CellKind::Multiple) {
    return role == Qt::DisplayRole && index.column() == 0 ? QVariant(tr(PatternTableView::kMultiplePatternsText))
                                                          : QVariant();
  }
  if (kind == CellKind::Complete) {
    // The edit role returns the same text, so an editor opens with the current pattern instead of
    // an empty field.
    const bool text = role == Qt::DisplayRole || role == Qt::EditRole;
    return text && index.column() == 0 ? QVariant(qtText(pattern.completePattern())) : QVariant();
  }
  switch (index.column()) {
    case PatternTableView::kPathColumn:
      // An anchor path that has no value shows as an empty cell, as qtText() turns nullopt into
      // "".
      return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(qtText(pattern.anchorPath())) : QVariant();
    case PatternTableView::kPatternColumn:
      return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(qtText(pattern.singlePattern())) : QVariant();
    case PatternTableView::kTypeColumn:
      return role == Qt::DisplayRole ? QVariant(QString::fromStdString(PatternTableViewController::readableType(pattern)))
                                     : QVariant();
    case PatternTableView::kPropagateColumn:
      // Only the check state is given, so the cell shows a box with no text beside it.
      return role == Qt::CheckStateRole ? QVariant(pattern.propagateIndefinitely() ? Qt::Checked : Qt::Unchecked)
                                        : QVariant();
    default:
      return {};
  }
}

Qt::ItemFlags PatternTableItemModel::flags(const QModelIndex& index) const {
  // Drops stay enabled for an invalid index too. Without that, text could not be dropped below the
  // last row or into an empty table.
  Qt::ItemFlags flags = Qt::ItemIsDropEnabled;
  if (!index.isValid() || size_t(index.row()) >= controller_->filterDefs().size()) return flags;
  flags |= Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  const CellKind kind = controller_->cellKind(size_t(index.row()));
  if (kind == CellKind::Complete && index.column() == 0) flags |= Qt::ItemIsEditable;
  // The type column gets neither flag and stays read-only. What is allowed here has to match the
  // cases setData() accepts.
  if (kind == CellKind::Simple) {
    if (index.column() == PatternTableView::kPathColumn || index.column() == PatternTableView::kPatternColumn)
      flags |= Qt::ItemIsEditable;
    if (index.column() == PatternTableView::kPropagateColumn) flags |= Qt::ItemIsUserCheckable;
  }
  return flags;
}

// Takes the same combinations of kind, column and role that flags() offers and returns false for
// the rest, leaving the controller untouched.
bool PatternTableItemModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || size_t(index.row()) >= controller_->filterDefs().size()) return false;
  const size_t row = size_t(index.row());
  const CellKind kind = controller_->cellKind(row);
  if (kind == CellKind::Complete && index.column() == 0 && role == Qt::EditRole) {
    controller_->setPatternProperty(row, kPatternCompletePattern, value.toString().toStdString());
  } else if (kind == CellKind::Simple && role == Qt::EditRole &&
             (index.column() == PatternTableView::kPathColumn || index.column() == PatternTableView::kPatternColumn)) {
    const char* key = index.column() == PatternTableView::kPathColumn ? kPatternAnchorPath : kPatternSinglePattern;
    controller_->setPatternProperty(row, key, value.toString().toStdString());
  } else if (kind == CellKind::Simple && role == Qt::CheckStateRole &&
             index.column() == PatternTableView::kPropagateColumn) {
    // The view passes a Qt::CheckState as a number: 2 (checked) becomes true, 0 (unchecked) and 1
    // (partially checked) become false.
    controller_->setPatternProperty(row, kPatternPropagateIndefinitely, value.toInt() == Qt::Checked);
  } else {
    return false;
  }
  // Must follow the property change, because the view's slot reads the new values back from the
  // controller. The whole row is announced, since one field can also alter what other cells show,
  // such as the tool tip.
  emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
  return true;
}

QStringList PatternTableItemModel::mimeTypes() const { return {QString::fromLatin1(kPlainText)}; }

QMimeData* PatternTableItemModel::mimeData(const QModelIndexList& indexes) const {
  // A selected row arrives as one index for each column. The set reduces these to one entry a row
  // and puts them in ascending order, so rows picked as 2, 0 are passed on as 0, 2.
  std::set<size_t> rows;
  for (const QModelIndex& index : indexes) rows.insert(size_t(index.row()));
  auto text = controller_->dragText(rows);
  // No valid pattern among the rows: no drag starts.
  if (!text) return nullptr;
  // The caller becomes the owner of the returned object.
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(*text));
  return data;
}

// The position is ignored, so text is welcome anywhere in the table. Whether it holds valid
// patterns is not decided until the controller takes the drop.
bool PatternTableItemModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                                            const QModelIndex&) const {
  return data != nullptr && action == Qt::CopyAction && data->hasText();
}

// Turns Qt's drop position into the row to insert above. With three rows, a drop on row 1 has that
// row as parent and gives 1; a drop between rows 1 and 2 has no parent and row 2, giving 2; a drop
// below the last has row -1 and gives 3, the end of the list.
bool PatternTableItemModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int,
                                         const QModelIndex& parent) {
  if (!canDropMimeData(data, action, row, 0, parent)) return false;
  // Dropped on a row: above it; between rows or below them: there.
  size_t above = parent.isValid() ? size_t(parent.row()) : row < 0 ? controller_->filterDefs().size() : size_t(row);
  // True means that the text was taken, not that rows were added: text with only listed or invalid
  // patterns also gives true.
  return controller_->acceptDrop(data->text().toStdString(), above);
}

}  // namespace kavrell
