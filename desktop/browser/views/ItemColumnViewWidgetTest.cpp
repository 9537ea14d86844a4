// The column view: its width rule as a table, then the widget over the sample archive:
// columns open down to the selection and size themselves by their names, the view
// answers its controller (selection as items and index paths, the item under the
// mouse), and it shares one selection with the list view.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTest>
#include <cmath>
#include <map>

#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/ItemColumnView.h"
#include "desktop/browser/views/ItemListView.h"
#include "desktop/browser/views/testing/BrowsedSample.h"

namespace kavrell {
namespace {

using testing::drainUntilLoaded;

TEST(ItemColumnWidth, FollowsTheLongestMeasuredNameWithinItsLimits) {
  // Widths by name; names shorter than the bar are never measured (they would fail).
  std::map<std::string, double> widths = {
      {"long-name-300", 299.2}, {"name-100", 100}, {"longest-first", 50}, {"b4-name", 500}, {"abcde", 500}};
  auto measure = [&](const std::string& name) {
    auto found = widths.find(name);
    EXPECT_NE(found, widths.end()) << "measured " << name;
    return found == widths.end() ? 0.0 : found->second;
  };
  struct Case {
    std::vector<std::string> names;
    double proposed;
    double answer;
  };
  const std::vector<Case> cases = {
      {{"long-name-300", "a"}, 400, 280},  // W = 240 (capped)
      {{"long-name-300", "a"}, 300, 300},
      {{"long-name-300", "a"}, 200, 240},
      {{"a", "ab", "abcd"}, 200, 84},  // nothing measured: W = 44
      {{"a", "ab", "abcd"}, 100, 100},
      {{"a", "ab", "abcd"}, 30, 44},
      {{"name-100"}, 500, 184},  // W = 144
      {{"name-100"}, 150, 150},
      {{"name-100"}, 120, 144},
      // After a 13-character name only names of at least 9 characters are measured.
      {{"longest-first", "b4-name", "abcde"}, 300, 134},
      {{}, 77, 77},  // an empty column keeps the proposal
  };
  for (const Case& c : cases) EXPECT_EQ(itemColumnWidth(c.proposed, c.names, measure), c.answer) << c.proposed;
}

class ItemColumnViewWidgetTest : public testing::BrowsedSample {
 protected:
  void SetUp() override {
    BrowsedSample::SetUp();
    view.resize(900, 400);
    view.setModel(&model);
    view.setController(controller.get());
    view.show();
    fetch();
    QCoreApplication::processEvents();
  }
  // Selects an item and waits for its column to load.
  void open(const std::string& name, const QModelIndex& parent = {}) {
    QModelIndex index = rowNamed(name, parent);
    ASSERT_TRUE(index.isValid()) << name;
    view.setSelectedObjects({model.nodeForIndex(index)});
    fetch(index);
    // The column view slides the new column in before it shows it (a hang limit only).
    QPersistentModelIndex opened(index);
    auto shown = [&] {
      for (QAbstractItemView* column : view.itemColumns())
        if (column->rootIndex() == opened) return true;
      return false;
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shown() && std::chrono::steady_clock::now() < limit) QTest::qWait(5);
    QCoreApplication::processEvents();
  }

  std::shared_ptr<ColumnViewController> controller = std::make_shared<ColumnViewController>(opened.model);
  ItemColumnView view;
};

TEST_F(ItemColumnViewWidgetTest, SelectingAFolderOpensItsColumnSizedByItsNames) {
  ASSERT_EQ(view.itemColumns().size(), 1u);
  open("docs");
  auto columns = view.itemColumns();
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(model.nodeForIndex(columns[1]->rootIndex())->displayName(), "docs");

  // The top column: of "docs", "Thing.pkg" and "turn" only "Thing.pkg" is long enough to
  // be measured; the column view's first proposal is far wider, so it is cut back.
  QFontMetricsF metrics(columns[0]->font());
  double least = std::ceil(metrics.horizontalAdvance("Thing.pkg")) + 44;
  EXPECT_EQ(columns[0]->width(), static_cast<int>(least + 40));
}

TEST_F(ItemColumnViewWidgetTest, TheViewAnswersSelectionAndTheItemUnderTheMouse) {
  open("docs");
  ItemTreeViewing& tree = view;
  controller->willShowView();
  int reports = 0;
  auto token = controller->observe("selectedItems", [&](const KeyValueChange&) { ++reports; });
  tree.setSelectionIndexPaths({{0, 3}});
  EXPECT_GE(reports, 1);
  ASSERT_EQ(tree.selectedObjects().size(), 1u);
  EXPECT_EQ(tree.selectedObjects()[0]->displayName(), "keep.txt");
  EXPECT_EQ(tree.selectionIndexPaths(), (std::vector<IndexPath>{{0, 3}}));
  EXPECT_EQ(tree.countOfArrangedChildren({}), 3u);
  EXPECT_EQ(tree.countOfArrangedChildren({0}), 4u);
  EXPECT_EQ(tree.countOfArrangedChildren({7}), 0u);

  auto columns = view.itemColumns();
  ASSERT_GE(columns.size(), 2u);
  QModelIndex file10 = model.index(2, 0, columns[1]->rootIndex());
  QPoint center = columns[1]->viewport()->mapTo(view.viewport(), columns[1]->visualRect(file10).center());
  view.setEventLocation(center);
  ASSERT_NE(controller->itemAtEventLocation(), nullptr);
  EXPECT_EQ(controller->itemAtEventLocation()->displayName(), "file 10.txt");
  view.setEventLocation(QPoint(view.viewport()->width() - 2, view.viewport()->height() - 2));
  EXPECT_EQ(view.itemAtEventLocation(), nullptr);

  TimelineMap places = view.timelineMap();
  EXPECT_EQ(places.size(), 7u);  // three top rows, four in docs
}

TEST_F(ItemColumnViewWidgetTest, ListAndColumnViewsShareOneSelection) {
  ItemListView list;
  list.setModel(&model);
  view.setSelectionModel(list.selectionModel());
  open("docs");
  QModelIndex docs = rowNamed("docs");
  QModelIndex keep = rowNamed("keep.txt", docs);

  // A row selected in the list is the column view's selection...
  list.setSelectedObjects({model.nodeForIndex(keep)});
  ASSERT_EQ(view.selectedObjects().size(), 1u);
  EXPECT_EQ(view.selectedObjects()[0], model.nodeForIndex(keep));
  // ... and a single cell selected in a column is the list's, once.
  list.selectionModel()->select(rowNamed("file 2.txt", docs), QItemSelectionModel::ClearAndSelect);
  ASSERT_EQ(list.selectedObjects().size(), 1u);
  EXPECT_EQ(list.selectedObjects()[0]->displayName(), "file 2.txt");
  EXPECT_EQ(list.selectionIndexPaths(), (std::vector<IndexPath>{{0, 1}}));
}

}  // namespace
}  // namespace kavrell
