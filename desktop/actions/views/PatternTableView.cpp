/*
 * Builds the pattern table with its add/remove control, add menu and problem popover, and connects
 * them to the controller. Changes of the list come back through the controller's rowsChanged
 * callback into reload(), which resets the model, rebuilds the spans and then adjusts the size.
 * Edits of a cell come back as the model's dataChanged signal and lead to a check of that row's
 * fields. The menu entries add a row through the controller and then open its editor from the
 * event loop.
 */
#include "desktop/actions/views/PatternTableView.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>
#include <set>

#include "desktop/actions/model/PatternTableViewController.h"
#include "desktop/actions/views/PatternTableItemModel.h"
#include "desktop/shell/views/AddRemoveControl.h"
#include "desktop/shell/views/ResizingTableViewController.h"

namespace kavrell {

// The sizing and the add/remove control of the shared short-table base, with the add
// menu behind the add segment.
class PatternTableResizing : public ResizingTableViewController {
 public:
  PatternTableResizing(PatternTableView& view, QTableView* table)
      : ResizingTableViewController(table, &view), view_(view) {}

  // The point (0, height) is the sender's lower left corner, so the menu opens just beneath it. A
  // sender that is null or no widget falls back to the mouse position. popup() returns at once;
  // the row is added later, by the chosen menu action.
  void doAddItems(QObject* sender) override {
    auto* widget = qobject_cast<QWidget*>(sender);
    QPoint origin = widget != nullptr ? widget->mapToGlobal(QPoint(0, widget->height())) : QCursor::pos();
    view_.addMenu()->popup(origin);
  }
  // The row numbers are gathered before the controller is called, because a change of the list can
  // reset the model and clear the selection. selectedRows() reports only rows selected in every
  // column, which the SelectRows behaviour set by the view provides.
  void doRemoveSelectedItems(QObject*) override {
    std::set<size_t> rows;
    for (const QModelIndex& index : tableView()->selectionModel()->selectedRows()) rows.insert(size_t(index.row()));
    view_.controller()->removePatterns(rows);
  }

 private:
  PatternTableView& view_;
};

PatternTableView::PatternTableView(std::shared_ptr<PatternTableViewController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setObjectName(QStringLiteral("PatternTableView"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("patternTable"));
  model_ = new PatternTableItemModel(controller_, this);
  // The model has to be set before the resize modes below: without it the header has no sections 0
  // and 1 to apply them to.
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setDragDropMode(QAbstractItemView::DragDrop);
  // Copying keeps the dragged rows in the table; the model offers no other action either.
  table_->setDefaultDropAction(Qt::CopyAction);
  table_->setDragEnabled(true);
  table_->setAcceptDrops(true);
  table_->setDropIndicatorShown(true);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setSectionResizeMode(kPathColumn, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(kPatternColumn, QHeaderView::Stretch);
  layout->addWidget(table_);
  addRemove_ = new AddRemoveControl(this);
  layout->addWidget(addRemove_, 0, Qt::AlignLeft);

  // Each add call returns the index of its row, and editRow() receives it once the controller's
  // list already holds that row.
  addMenu_ = new QMenu(this);
  connect(addMenu_->addAction(tr("Name Pattern")), &QAction::triggered, this,
          [this] { editRow(controller_->addGlobPattern()); });
  connect(addMenu_->addAction(tr("Regular Expression")), &QAction::triggered, this,
          [this] { editRow(controller_->addRegExPattern()); });
  connect(addMenu_->addAction(tr("Expert Pattern")), &QAction::triggered, this,
          [this] { editRow(controller_->addExpertPattern()); });

  // The Qt::ToolTip flag makes the label a window of its own that can reach beyond the table,
  // while the view as its parent still deletes it.
  popover_ = new QLabel(this, Qt::ToolTip);
  popover_->setObjectName(QStringLiteral("patternProblem"));
  popover_->setWordWrap(true);
  popover_->hide();

  resizing_ = new PatternTableResizing(*this, table_);
  resizing_->setAddRemoveControl(addRemove_);
  resizing_->setHeightConstraint(true);
  resizing_->awakeFromNib();
  // The callback captures this view, so the destructor has to clear it.
  controller_->rowsChanged = [this] { reload(); };
  connect(model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& topLeft) { showProblemAfterEdit(topLeft); });
  // The controller may already hold rows, which need their spans and the table its height before
  // the first change.
  reload();
}

// The controller is shared and can live on after the widget; a callback left in place would then
// call into a destroyed view.
PatternTableView::~PatternTableView() { controller_->rowsChanged = nullptr; }

QString PatternTableView::problemDescription() const { return popover_->isVisible() ? popover_->text() : QString(); }

// QWidget::setEnabled() is not virtual, so this version is reached only through the
// PatternTableView type.
void PatternTableView::setEnabled(bool enabled) {
  table_->setEnabled(enabled);
  addRemove_->setEnabled(enabled);
  resizing_->enableControls();
}

// The order matters: the model is reset first, so that spans are set for the new rows. Old spans
// are cleared because they belong to row numbers, not patterns: if complete row 1 goes and a
// simple row moves up to 1, a leftover span would hide its last three columns.
void PatternTableView::reload() {
  model_->reload();
  table_->clearSpans();
  for (size_t row = 0; row < controller_->filterDefs().size(); ++row)
    if (controller_->cellKind(row) != PatternTableViewController::CellKind::Simple) table_->setSpan(int(row), 0, 1, 4);
  resizing_->reloadTableData();
}

void PatternTableView::editRow(size_t row) {
  if (row >= controller_->filterDefs().size()) return;
  // Column 0 holds the folder of a simple row and the whole text of a complete one, and the model
  // makes both editable.
  const QModelIndex index = model_->index(int(row), 0);
  table_->scrollTo(index);
  table_->selectRow(int(row));
  // The new row's editor opens once the table has laid it out.
  QMetaObject::invokeMethod(
      table_, [table = table_, index] { table->edit(index); }, Qt::QueuedConnection);
}

// After an edit, the row's fields are checked: the first failing one shows its problem
// at its cell; when all pass the popover closes. The entered text stays either way.
void PatternTableView::showProblemAfterEdit(const QModelIndex& index) {
  const size_t row = size_t(index.row());
  if (row >= controller_->filterDefs().size()) return;
  const PatternFilterDef& pattern = *controller_->filterDefs()[row];
  std::optional<PatternTableViewController::FieldProblem> problem;
  // The check reads what the controller now stores, with a missing field taken as empty text. A
  // placeholder row has no fields to check, so its problem stays empty and the popover closes.
  switch (controller_->cellKind(row)) {
    case PatternTableViewController::CellKind::Simple:
      problem = PatternTableViewController::validateSimpleFields(pattern, pattern.anchorPath().value_or(""),
                                                                 pattern.singlePattern().value_or(""));
      break;
    case PatternTableViewController::CellKind::Complete:
      problem = PatternTableViewController::validateCompleteField(pattern, pattern.completePattern().value_or(""));
      break;
    case PatternTableViewController::CellKind::Multiple:
      break;
  }
  if (!problem) {
    popover_->hide();
    return;
  }
  // A problem of the anchor path or of the complete text belongs to column 0, one of the name
  // pattern to column 1. For example, "a/b" entered as a name pattern is reported under column 1.
  const int column = problem->field == kPatternSinglePattern ? kPatternColumn : kPathColumn;
  const QRect cell = table_->visualRect(model_->index(int(row), column));
  popover_->setText(QString::fromStdString(problem->description));
  // The label is fitted to the new text before it is moved and shown, or it would keep the size of
  // the previous message.
  popover_->adjustSize();
  // visualRect() gives viewport coordinates, so they are mapped by the viewport; mapping by the
  // table would be off by the height of the header.
  popover_->move(table_->viewport()->mapToGlobal(cell.bottomLeft()));
  popover_->show();
}

}  // namespace kavrell
