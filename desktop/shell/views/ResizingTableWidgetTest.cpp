// Short tables: the height follows the rows within the row range, the remove controls
// follow the selection, and add, remove and delete reach the subclass.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "desktop/shell/views/ResizingTableViewController.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Stores the sender of each action in call order and changes no rows, so the selection survives a
// remove and one test can trigger several.
class RecordingController : public ResizingTableViewController {
 public:
  using ResizingTableViewController::ResizingTableViewController;
  void doAddItems(QObject* sender) override { added.push_back(sender); }
  void doRemoveSelectedItems(QObject* sender) override { removed.push_back(sender); }
  std::vector<QObject*> added, removed;
};

// A table with its controls and controller, none of them shown. The window owns the widgets made
// with new. Members are destroyed in reverse order, so the controller goes first, then the model,
// and the window with its table last.
struct Table {
  QWidget window;
  QTableView* view = new QTableView(&window);
  QStandardItemModel model{0, 1};
  QPushButton* add = new QPushButton("+", &window);
  QPushButton* remove = new QPushButton("-", &window);
  AddRemoveControl* control = new AddRemoveControl(&window);
  RecordingController controller{view};

  Table() {
    view->setModel(&model);
    // Without the header the expected height is rows and frame alone; the fixed 20 pixel sections
    // make it independent of the font.
    view->horizontalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(20);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
  }
  // reloadTableData only queues the resize, so the main queue is drained before a test reads the
  // height.
  void setRows(int count) {
    model.setRowCount(count);
    controller.reloadTableData();
    drainMainQueue();
  }
  // The height of this many rows in the view's frame.
  int heightOf(int rows) const { return rows * 20 + 2 * view->frameWidth(); }
};

TEST(ResizingTableWidgetTest, HeightFollowsRowsWithinTheRange) {
  Table table;
  table.controller.setHeightConstraint(true);
  table.controller.awakeFromNib();
  EXPECT_EQ(table.controller.heightRowRange(), ResizingTableViewController::kDefaultRowRange);
  struct Case {
    int rows, shown;
  };
  // Under the default range, 5 rows fit as they are, 20 are cut to 8 (160 pixels plus the frame),
  // and the last case shows that the table shrinks again to the minimum of 2.
  for (Case c : {Case{0, 2}, Case{5, 5}, Case{20, 8}, Case{1, 2}}) {
    table.setRows(c.rows);
    EXPECT_EQ(table.view->height(), table.heightOf(c.shown)) << c.rows << " rows";
  }
  // A shown column header counts above the rows.
  table.view->horizontalHeader()->show();
  // Called directly, so no drain is needed. The model still has 1 row from the last case, hence
  // the two rows expected below.
  table.controller.resizeTableView();
  EXPECT_EQ(table.view->height(), table.heightOf(2) + table.view->horizontalHeader()->sizeHint().height());
}

TEST(ResizingTableWidgetTest, RangeAndConstraintAreRespected) {
  {
    Table table;  // a range of its own stays as given
    table.controller.setHeightConstraint(true);
    // At least 1 row and at most 1 + 3 - 1 = 3. The length is not zero, so awakeFromNib keeps this
    // range.
    table.controller.setHeightRowRange({1, 3});
    table.controller.awakeFromNib();
    EXPECT_EQ(table.controller.heightRowRange(), (ResizingTableViewController::RowRange{1, 3}));
    table.setRows(0);
    EXPECT_EQ(table.view->height(), table.heightOf(1));
    table.setRows(10);
    EXPECT_EQ(table.view->height(), table.heightOf(3));
  }
  {
    Table table;  // no height constraint: reloading never sizes the table
    // An arbitrary height that a sizing to 20 rows would replace.
    table.view->setFixedHeight(77);
    table.controller.awakeFromNib();
    EXPECT_EQ(table.controller.heightRowRange(), (ResizingTableViewController::RowRange{0, 0}));
    table.setRows(20);
    EXPECT_EQ(table.view->height(), 77);
  }
}

TEST(ResizingTableWidgetTest, RemoveControlsFollowTheSelection) {
  Table table;
  table.controller.setAddButton(table.add);
  table.controller.setRemoveButton(table.remove);
  table.controller.setAddRemoveControl(table.control);
  // The reload already follows the selection model; awakeFromNib then finds the same one and only
  // connects the buttons and refreshes the controls.
  table.setRows(3);
  table.controller.awakeFromNib();
  EXPECT_FALSE(table.remove->isEnabled());
  EXPECT_FALSE(table.control->isSegmentEnabled(1));
  EXPECT_TRUE(table.add->isEnabled());
  EXPECT_TRUE(table.control->isSegmentEnabled(0));

  // The selection signal arrives within the call, so the controls can be checked at once without
  // draining the queue.
  table.view->selectRow(1);
  EXPECT_TRUE(table.remove->isEnabled());
  EXPECT_TRUE(table.control->isSegmentEnabled(1));
  table.view->clearSelection();
  EXPECT_FALSE(table.remove->isEnabled());
  EXPECT_FALSE(table.control->isSegmentEnabled(1));

  // A new model: the controls follow its selection after the reload.
  QStandardItemModel other(4, 1);
  table.view->setModel(&other);
  // Until this call the controller still follows the old model's selection. Only the immediate
  // part of the reload matters here, so the queued resize is not waited for.
  table.controller.reloadTableData();
  table.view->selectRow(0);
  EXPECT_TRUE(table.remove->isEnabled());
  // other is declared after table and so destroyed before it; the view lets go of it first.
  table.view->setModel(nullptr);
}

TEST(ResizingTableWidgetTest, ControlsAndDeleteKeyReachTheSubclass) {
  Table table;
  table.controller.setAddButton(table.add);
  table.controller.setRemoveButton(table.remove);
  table.controller.setAddRemoveControl(table.control);
  table.setRows(3);
  table.controller.awakeFromNib();
  // A click on a disabled button does nothing, so a row must be selected before the remove
  // controls are tried.
  table.view->selectRow(0);

  table.add->click();
  table.control->segmentButton(0)->click();
  table.remove->click();
  table.control->segmentButton(1)->click();
  QTest::keyClick(table.view, Qt::Key_Delete);
  QTest::keyClick(table.view, Qt::Key_Backspace);
  // The sender tells the routes apart: the button itself, the segmented control, or for a key
  // press the table view.
  EXPECT_EQ(table.controller.added, (std::vector<QObject*>{table.add, table.control}));
  EXPECT_EQ(table.controller.removed, (std::vector<QObject*>{table.remove, table.control, table.view, table.view}));
}

TEST(ResizingTableWidgetTest, DeleteRoutesOnlyToDeletingDelegates) {
  // This view has no parent, so the test deletes it at the end, while the controller is still
  // alive.
  RecordingController deleting(new QTableView);
  QObject plain;
  EXPECT_TRUE(routeDeleteToDelegate(&deleting, &plain));
  EXPECT_EQ(deleting.removed, std::vector<QObject*>{&plain});
  // A plain QObject does not implement the deleting interface, so nothing is routed and the answer
  // is false, as it is for a null delegate.
  EXPECT_FALSE(routeDeleteToDelegate(&plain, &plain));
  EXPECT_FALSE(routeDeleteToDelegate(nullptr, &plain));
  delete deleting.tableView();
}

TEST(ResizingTableWidgetTest, LastColumnTakesWhatShownColumnsLeave) {
  QTableView view;
  QStandardItemModel model(1, 4);
  view.setModel(&model);
  QHeaderView& header = *view.horizontalHeader();
  // A low minimum keeps the style's own section minimum from altering the widths set below.
  header.setMinimumSectionSize(1);
  // The widths differ (50, 51, 52, 53), so counting a wrong column changes the result: including
  // the hidden one would give 192 - 51 - 3 = 138.
  for (int column = 0; column < 4; ++column) header.resizeSection(column, 50 + column);
  header.setSectionHidden(1, true);
  fixLastColumnWidth(header, 300, 3);
  // 300 - (50 + 3) - (52 + 3): the hidden column counts neither width nor spacing.
  EXPECT_EQ(header.sectionSize(3), 192);
}

}  // namespace
}  // namespace kavrell
