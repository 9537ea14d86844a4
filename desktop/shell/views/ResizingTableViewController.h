// ResizingTableViewController: the base of the controllers of short tables that grow
// and shrink with their rows, with add and remove controls under them. It sizes the
// table to its row count held within a row range (when the table's height is under its
// control), keeps the remove controls enabled exactly while rows are selected, and
// routes the add and remove controls and the delete key to doAddItems and
// doRemoveSelectedItems, which subclasses override.
//
// Ownership: the controller observes the table and the controls it is given and owns
// none of them; they belong to their widget tree and must outlive the controller or be
// destroyed with its parent. Threads: GUI thread.
#pragma once

#include <QAbstractButton>
#include <QItemSelectionModel>
#include <QObject>
#include <QPointer>
#include <QTableView>

#include "desktop/shell/views/AddRemoveControl.h"
#include "desktop/shell/views/TableViewDeleting.h"

namespace kavrell {

class ResizingTableViewController : public QObject, public TableViewDeleting {
  Q_OBJECT

 public:
  // location: the fewest rows shown; the most is location + length - 1.
  struct RowRange {
    int location = 0;
    int length = 0;
    bool operator==(const RowRange&) const = default;
  };
  static constexpr RowRange kDefaultRowRange{2, 7};

  explicit ResizingTableViewController(QTableView* tableView, QObject* parent = nullptr);

  QTableView* tableView() const { return tableView_; }
  void setAddButton(QAbstractButton* button) { addButton_ = button; }
  void setRemoveButton(QAbstractButton* button) { removeButton_ = button; }
  void setAddRemoveControl(AddRemoveControl* control);
  // Whether the controller sets the table's height (its fixed height stands for the
  // height constraint of the table's scroll view).
  bool hasHeightConstraint() const { return heightConstraint_; }
  void setHeightConstraint(bool controlled) { heightConstraint_ = controlled; }
  RowRange heightRowRange() const { return rowRange_; }
  void setHeightRowRange(RowRange range) { rowRange_ = range; }

  // Call once the outlets are set: a height-controlled table without a range gets two
  // to eight rows; the controls follow the selection from now on.
  virtual void awakeFromNib();
  // The table's data changed: re-enable the controls and resize on the main queue.
  void reloadTableData();
  void resizeTableView();
  void enableControls();
  void doSegmentedControl(AddRemoveControl* control);

  virtual void doAddItems(QObject* sender);
  void doRemoveSelectedItems(QObject* sender) override;
  // The rows the sizing counts: the model's rows by default.
  virtual int numberOfRows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followSelection();

  QPointer<QTableView> tableView_;
  // The filtered table's identity, compared without touching an object being destroyed.
  const QObject* filteredTable_ = nullptr;
  QPointer<QAbstractButton> addButton_;
  QPointer<QAbstractButton> removeButton_;
  QPointer<AddRemoveControl> addRemoveControl_;
  QPointer<QItemSelectionModel> followedSelection_;
  bool heightConstraint_ = false;
  RowRange rowRange_;
};

}  // namespace kavrell
