/*
 * Keeps a table's height and its remove controls in step with its rows and selection. The setters
 * take the outlets, awakeFromNib connects them, and reloadTableData must follow each change of
 * data or model. Buttons, segments and delete keys all end in the two virtual actions.
 */
#include "desktop/shell/views/ResizingTableViewController.h"

#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>

#include "platform/Dispatch.h"

namespace kavrell {

// The table must not be null here, as the filter is installed at once. Later null tests cover a
// table destroyed since, which clears the QPointer.
ResizingTableViewController::ResizingTableViewController(QTableView* tableView, QObject* parent)
    : QObject(parent), tableView_(tableView), filteredTable_(tableView) {
  tableView->installEventFilter(this);
}

void ResizingTableViewController::setAddRemoveControl(AddRemoveControl* control) {
  // Dropping the old connection keeps a replaced control from acting, and keeps a control that is
  // set twice from acting twice per click.
  if (addRemoveControl_ != nullptr) disconnect(addRemoveControl_, nullptr, this, nullptr);
  addRemoveControl_ = control;
  if (control != nullptr) {
    connect(control, &AddRemoveControl::segmentClicked, this, [this, control] { doSegmentedControl(control); });
  }
}

// Buttons are connected only here, so they must be set beforehand. A second call would connect
// them again and run each action twice per click.
void ResizingTableViewController::awakeFromNib() {
  if (heightConstraint_ && rowRange_.length == 0) rowRange_ = kDefaultRowRange;
  if (addButton_ != nullptr) {
    connect(addButton_, &QAbstractButton::clicked, this, [this] { doAddItems(addButton_); });
  }
  if (removeButton_ != nullptr) {
    connect(removeButton_, &QAbstractButton::clicked, this, [this] { doRemoveSelectedItems(removeButton_); });
  }
  followSelection();
  enableControls();
}

void ResizingTableViewController::followSelection() {
  QItemSelectionModel* selection = tableView_ != nullptr ? tableView_->selectionModel() : nullptr;
  // The same selection model returns early, so repeated reloads do not pile up connections.
  if (selection == followedSelection_) return;
  if (followedSelection_ != nullptr) disconnect(followedSelection_, nullptr, this, nullptr);
  followedSelection_ = selection;
  if (selection != nullptr) {
    connect(selection, &QItemSelectionModel::selectionChanged, this, &ResizingTableViewController::enableControls);
  }
}

void ResizingTableViewController::reloadTableData() {
  // A new model brings a new selection model.
  followSelection();
  // A new selection model sends no signal for its initial state, so the controls are set directly.
  enableControls();
  // The controller may be gone before the queued block runs; the QPointer is then null and the
  // block does nothing.
  QPointer<ResizingTableViewController> self(this);
  DispatchQueue::main().async([self] {
    if (self != nullptr) self->resizeTableView();
  });
}

void ResizingTableViewController::resizeTableView() {
  if (!heightConstraint_ || tableView_ == nullptr || rowRange_.location + rowRange_.length == 0) return;
  // The range {2, 7} gives 2 + 7 - 1 = 8, so 0 rows show as 2 and 20 as 8. The std::max below
  // keeps the bounds in order for a zero length: {3, 0} would otherwise clamp between 3 and 2.
  int most = rowRange_.location + rowRange_.length - 1;
  int rows = std::clamp(numberOfRows(), rowRange_.location, std::max(rowRange_.location, most));
  int content = rows * tableView_->verticalHeader()->defaultSectionSize();
  // The frame for that content: the border on both sides, and the column header the
  // table shows above its rows; no scroll bars.
  QHeaderView* header = tableView_->horizontalHeader();
  int headerHeight = header->isHidden() ? 0 : header->sizeHint().height();
  tableView_->setFixedHeight(content + headerHeight + 2 * tableView_->frameWidth());
}

void ResizingTableViewController::enableControls() {
  bool selected = tableView_ != nullptr && tableView_->selectionModel() != nullptr &&
                  tableView_->selectionModel()->hasSelection();
  if (removeButton_ != nullptr) removeButton_->setEnabled(selected);
  if (addRemoveControl_ != nullptr) addRemoveControl_->setSegmentEnabled(1, selected);
}

void ResizingTableViewController::doSegmentedControl(AddRemoveControl* control) {
  // Segment 0 adds and any other removes; enableControls switches segment 1 to match.
  if (control->selectedSegment() == 0) {
    doAddItems(control);
  } else {
    doRemoveSelectedItems(control);
  }
}

// Empty rather than pure, so a subclass overrides only the actions it offers.
void ResizingTableViewController::doAddItems(QObject*) {}

void ResizingTableViewController::doRemoveSelectedItems(QObject*) {}

int ResizingTableViewController::numberOfRows() const {
  if (tableView_ == nullptr || tableView_->model() == nullptr) return 0;
  return tableView_->model()->rowCount(tableView_->rootIndex());
}

bool ResizingTableViewController::eventFilter(QObject* watched, QEvent* event) {
  // Only events a live table gets are looked at: the table is not touched while it is
  // being destroyed.
  bool shown = event->type() == QEvent::Show;
  bool key = event->type() == QEvent::KeyPress;
  if ((shown || key) && watched == filteredTable_) {
    // awakeFromNib does not size the table, so showing it does, even without a reload.
    if (shown) {
      resizeTableView();
    } else {
      auto* press = static_cast<QKeyEvent*>(event);
      if (press->matches(QKeySequence::Delete) || press->key() == Qt::Key_Backspace) {
        routeDeleteToDelegate(this, watched);
        // The key is consumed here, so the table does not handle it as well.
        return true;
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kavrell
