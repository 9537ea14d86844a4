// The pattern editor's widget: text dropped in and dragged out, the add menu's rows, and
// the problem shown at a field that does not validate.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMimeData>
#include <QTableView>

#include "desktop/actions/model/PatternTableViewController.h"
#include "desktop/actions/views/PatternTableView.h"
#include "desktop/shell/model/UndoManager.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

TEST(PatternTableWidgetTest, DropsDragsAndProblems) {
  auto controller = PatternTableViewController::make(std::make_shared<UndoManager>());
  PatternTableView view(controller);
  view.show();
  QAbstractItemModel& model = *view.tableView()->model();

  QMimeData dropped;
  dropped.setText(QStringLiteral("//*.o\na//\nLibrary//Caches"));
  ASSERT_TRUE(model.canDropMimeData(&dropped, Qt::CopyAction, 0, 0, {}));
  EXPECT_TRUE(model.dropMimeData(&dropped, Qt::CopyAction, 0, 0, {}));
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.index(1, PatternTableView::kPathColumn).data().toString(), QStringLiteral("Library"));
  EXPECT_EQ(model.index(1, PatternTableView::kTypeColumn).data().toString(), QStringLiteral("glob"));
  QMimeData noText;
  EXPECT_FALSE(model.dropMimeData(&noText, Qt::CopyAction, 0, 0, {}));

  // Dragging out: the valid rows' text; nothing at all for rows that are not valid.
  std::unique_ptr<QMimeData> dragged(model.mimeData({model.index(0, 0), model.index(1, 0)}));
  ASSERT_TRUE(dragged);
  EXPECT_EQ(dragged->text(), QStringLiteral("//*.o\nLibrary//Caches"));

  // An expert row from the add menu spans the row and shows its text as its tool tip.
  view.addMenu()->actions().at(2)->trigger();
  drainMainQueue();
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.index(2, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("path//pattern.*"));
  EXPECT_EQ(view.tableView()->columnSpan(2, 0), 4);
  EXPECT_FALSE(model.index(0, 0).data(Qt::ToolTipRole).isValid());

  // A name pattern that does not validate shows its problem; fixing it closes it.
  EXPECT_TRUE(model.setData(model.index(1, PatternTableView::kPatternColumn), QStringLiteral("a/b"), Qt::EditRole));
  EXPECT_EQ(view.problemDescription(), QStringLiteral("Pattern cannot contain /"));
  std::unique_ptr<QMimeData> none(model.mimeData({model.index(1, 0)}));
  EXPECT_FALSE(none);
  EXPECT_TRUE(model.setData(model.index(1, PatternTableView::kPatternColumn), QStringLiteral("Caches"), Qt::EditRole));
  EXPECT_TRUE(view.problemDescription().isEmpty());
}

}  // namespace
}  // namespace kavrell
