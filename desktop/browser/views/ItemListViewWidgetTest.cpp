// The list view over the sample archive: header clicks sort through the view criteria,
// "name" stays the first column, the header menu shows and hides columns, the outline
// answers its controller (rows, expansion, selection as items and as index paths), a
// loading folder shows an unselectable full-width row, and narrow date columns get
// shorter dates.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMenu>
#include <QTest>

#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/ItemListView.h"
#include "desktop/browser/views/testing/BrowsedSample.h"

namespace kavrell {
namespace {

using testing::drainUntilLoaded;

// These functions need no widget, so tables cover them. Tags 5 and -1 lie just outside the valid
// range on either side.
TEST(ItemListViewColumns, MenuTagsMovesAndSortCodesFollowTheirTables) {
  struct TagCase {
    int tag;
    int column;
  };
  for (const TagCase& c : std::vector<TagCase>{{0, BrowserItemModel::kCaptureColumn},
                                               {1, BrowserItemModel::kCreateColumn},
                                               {2, BrowserItemModel::kModColumn},
                                               {3, BrowserItemModel::kKindColumn},
                                               {4, BrowserItemModel::kSizeColumn},
                                               {5, -1},
                                               {-1, -1}})
    EXPECT_EQ(listColumnForToggleTag(c.tag), c.column) << c.tag;

  struct MoveCase {
    int from, to;
    bool allowed;
  };
  // Covers a move to position 0, a move from it, and one pair of other positions in both
  // directions.
  for (const MoveCase& c : std::vector<MoveCase>{{1, 0, false}, {0, 3, false}, {4, 5, true}, {5, 4, true}})
    EXPECT_EQ(listColumnMoveAllowed(c.from, c.to), c.allowed) << c.from << "->" << c.to;

  EXPECT_EQ(listSortCodeForColumn(BrowserItemModel::kCreateColumn), 2);
  EXPECT_EQ(listSortCodeForColumn(BrowserItemModel::kSizeColumn), 5);
  // Column 6 is one past the last, since the size column is 5.
  EXPECT_EQ(listSortCodeForColumn(6), std::nullopt);
  EXPECT_STREQ(BrowserItemModel::columnIdentifier(BrowserItemModel::kCaptureColumn), "capture");
}

class ItemListViewWidgetTest : public testing::BrowsedSample {
 protected:
  void SetUp() override {
    BrowsedSample::SetUp();
    // The height leaves room for the seven rows that the timeline test expects to see at once.
    view.resize(900, 400);
    view.setModel(&model);
    view.setViewCriteria(opened.model->viewCriteria());
    view.setController(controller.get());
    view.show();
    fetch();
  }
  // Reaches only columns that are in view: the initial widths add up to 980 while the view is 900
  // wide, so the size column starts at 900 and is out of reach. The create column starts at 420
  // and is clicked at 510. The middle of a section is clear of the resize handles at its edges.
  void clickHeader(int column) {
    QHeaderView* head = view.header();
    QPoint at(head->sectionViewportPosition(column) + head->sectionSize(column) / 2, head->height() / 2);
    QTest::mouseClick(head->viewport(), Qt::LeftButton, {}, at);
  }

  // Declared before the view and therefore destroyed after it, because the view's destructor still
  // calls the controller.
  std::shared_ptr<ListViewController> controller = std::make_shared<ListViewController>(opened.model);
  ItemListView view;
};

TEST_F(ItemListViewWidgetTest, HeaderClicksSetTheCriteriasSortOrderAndTheRowsFollow) {
  clickHeader(BrowserItemModel::kCreateColumn);
  EXPECT_EQ(criteria().sortOrder(), kSortByCreationDate);
  // Which direction a first click gives is left to the header; the test only asks that the
  // criteria and the indicator agree.
  EXPECT_EQ(criteria().reverseOrder(), view.header()->sortIndicatorOrder() == Qt::DescendingOrder);

  clickHeader(BrowserItemModel::kNameColumn);
  EXPECT_EQ(criteria().sortOrder(), kSortByName);
  bool descending = view.header()->sortIndicatorOrder() == Qt::DescendingOrder;
  EXPECT_EQ(criteria().reverseOrder(), descending);
  clickHeader(BrowserItemModel::kNameColumn);  // the same header again turns the order
  EXPECT_EQ(criteria().reverseOrder(), !descending);
  // The variable holds the direction before the second click, so the rows now run the opposite
  // way. The order ignores case: otherwise "Thing.pkg" would come before "docs".
  EXPECT_EQ(rowNames(), descending ? (Names{"docs", "Thing.pkg", "turn"}) : (Names{"turn", "Thing.pkg", "docs"}));
}

TEST_F(ItemListViewWidgetTest, NameStaysTheFirstColumnWhileOtherColumnsMove) {
  QHeaderView* head = view.header();
  // The header emits sectionMoved while moveSection runs, so the view has already put the column
  // back when the next line checks it.
  head->moveSection(head->visualIndex(BrowserItemModel::kModColumn), 0);
  EXPECT_EQ(head->logicalIndex(0), BrowserItemModel::kNameColumn);
  // The other barred direction, with the name column itself being moved away.
  head->moveSection(head->visualIndex(BrowserItemModel::kNameColumn), 3);
  EXPECT_EQ(head->logicalIndex(0), BrowserItemModel::kNameColumn);
  int kind = head->visualIndex(BrowserItemModel::kKindColumn);
  int size = head->visualIndex(BrowserItemModel::kSizeColumn);
  // Neither position is 0, so this move has to stand.
  head->moveSection(kind, size);
  EXPECT_EQ(head->visualIndex(BrowserItemModel::kKindColumn), size);
}

TEST_F(ItemListViewWidgetTest, TheColumnMenuChecksTheShownColumnsAndTogglesThem) {
  // One hidden column makes the check marks differ, so a menu that checked everything would not
  // pass.
  view.setColumnHidden(BrowserItemModel::kCreateColumn, true);
  // Made without a parent, so the unique_ptr is its only owner.
  std::unique_ptr<QMenu> menu(view.makeColumnMenu(nullptr));
  ASSERT_EQ(menu->actions().size(), 5);
  // Tag 1 is the create column hidden above; the other four must be checked.
  for (QAction* action : menu->actions())
    EXPECT_EQ(action->isChecked(), action->data().toInt() != 1) << action->text().toStdString();

  QAction* size = menu->actions().at(4);
  // Emits triggered as a user's click would, which runs the toggle connected in makeColumnMenu.
  size->trigger();
  EXPECT_TRUE(view.isColumnHidden(BrowserItemModel::kSizeColumn));
  EXPECT_FALSE(view.isColumnShownForTag(4));
  view.toggleColumn(4);
  EXPECT_FALSE(view.isColumnHidden(BrowserItemModel::kSizeColumn));
  view.toggleColumn(7);  // no such column: nothing changes
  for (int column = 0; column < BrowserItemModel::kColumnCount; ++column)
    EXPECT_EQ(view.isColumnHidden(column), column == BrowserItemModel::kCreateColumn) << column;
}

TEST_F(ItemListViewWidgetTest, TheOutlineAnswersRowsExpansionAndSelectionToItsController) {
  // Called through the interface, as a controller does, and not through the widget's own type.
  ItemOutlineViewing& outline = view;
  ASSERT_EQ(outline.numberOfRows(), 3u);
  EXPECT_EQ(outline.itemAtRow(0)->displayName(), "docs");
  EXPECT_EQ(outline.itemAtRow(3), nullptr);
  EXPECT_FALSE(outline.isRowExpanded(0));

  outline.expandRow(0);  // loads docs
  // Loading finishes later than the expand call, so the rows can be counted only after this.
  drainUntilLoaded(*std::dynamic_pointer_cast<ItemBrowserContainer>(outline.itemAtRow(0)));
  EXPECT_TRUE(outline.isRowExpanded(0));
  // The 3 top-level rows and the 4 files inside docs.
  ASSERT_EQ(outline.numberOfRows(), 7u);
  EXPECT_EQ(outline.itemAtRow(1)->displayName(), "café.txt");
  EXPECT_EQ(outline.itemAtRow(5)->displayName(), "Thing.pkg");
  EXPECT_EQ(outline.countOfArrangedChildren({}), 3u);
  EXPECT_EQ(outline.countOfArrangedChildren({0}), 4u);
  // Docs exists but has only 4 children, so the path leads nowhere and must not fall back to the 3
  // top-level rows.
  EXPECT_EQ(outline.countOfArrangedChildren({0, 9}), 0u);

  controller->willShowView();
  int reports = 0;
  auto token = controller->observe("selectedItems", [&](const KeyValueChange&) { ++reports; });
  // Row 4 is the fourth file in docs and has the path {0, 3}. Row 6 is the third top-level row,
  // {2}, since the files of docs push it down by four.
  auto keep = outline.itemAtRow(4);
  auto turn = outline.itemAtRow(6);
  outline.setSelectedObjects({keep, turn});
  // At least one report is asked for; how many changes a selection is split into does not matter
  // here.
  EXPECT_GE(reports, 1);
  EXPECT_EQ(controller->selectedItems(), (std::vector<std::shared_ptr<ItemBrowserNode>>{keep, turn}));
  EXPECT_EQ(outline.selectionIndexPaths(), (std::vector<IndexPath>{{0, 3}, {2}}));

  controller->invertSelection();  // the siblings of keep.txt
  // Only the three other files in docs are selected: turn loses its selection, and no top-level
  // row gains one.
  EXPECT_EQ(outline.selectionIndexPaths(), (std::vector<IndexPath>{{0, 0}, {0, 1}, {0, 2}}));

  view.collapse(model.index(0, 0));
  EXPECT_EQ(outline.numberOfRows(), 3u);
  // The files stay loaded while docs is collapsed, so all 7 rows are back without waiting.
  outline.expandItem(outline.itemAtRow(0));
  EXPECT_EQ(outline.numberOfRows(), 7u);
}

// Counts the indexes asked of it, the unit of work of listing the outline's rows.
class CountingItemModel : public BrowserItemModel {
 public:
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override {
    ++indexes;
    return BrowserItemModel::index(row, column, parent);
  }
  // Mutable because index() is const.
  mutable size_t indexes = 0;
};

TEST_F(ItemListViewWidgetTest, WalkingTheRowsOneByOneListsThemOnceUntilTheyChange) {
  CountingItemModel counting;
  counting.setRootContainer(root);
  ItemListView list;
  list.setModel(&counting);
  list.expand(counting.index(0, 0));  // docs
  // Fetches only if expanding has not already started the load.
  if (counting.canFetchMore(counting.index(0, 0))) counting.fetchMore(counting.index(0, 0));
  drainUntilLoaded(*std::dynamic_pointer_cast<ItemBrowserContainer>(counting.nodeForIndex(counting.index(0, 0))));
  ItemOutlineViewing& outline = list;
  // This call builds the row list. The count is set to zero afterwards, so the loop shows whether
  // later questions reuse it.
  const size_t rows = outline.numberOfRows();
  ASSERT_EQ(rows, 7u);

  // What a snapshot does: every row's expansion and item, bottom up.
  counting.indexes = 0;
  std::vector<std::string> names;
  // The test comes before the decrement takes effect in the body, so the unsigned counter gives
  // rows 6 down to 0 and stops without wrapping round.
  for (size_t row = rows; row-- > 0;) {
    if (outline.isRowExpanded(row)) names.push_back("+");
    names.push_back(outline.itemAtRow(row)->displayName());
  }
  EXPECT_EQ(counting.indexes, 0u);  // listed when numberOfRows asked
  EXPECT_EQ(names.back(), "docs");
  // Going bottom up, docs is the last row visited, and its expansion mark is pushed just before
  // its name.
  EXPECT_EQ(names[names.size() - 2], "+");

  // A new sort order moves the rows: the list follows.
  const std::string first = outline.itemAtRow(0)->displayName();
  // The second argument means ascending, so passing the current reverseOrder() turns the
  // direction.
  criteria().setSortOrder(kSortByName, criteria().reverseOrder());  // the other way
  EXPECT_NE(outline.itemAtRow(0)->displayName(), first);
  // Compares with a fresh index from the model, which a stale row list would not match.
  EXPECT_EQ(outline.itemAtRow(0)->displayName(), counting.data(counting.index(0, 0)).toString().toStdString());
  EXPECT_EQ(outline.isRowExpanded(0), list.isExpanded(counting.index(0, 0)));
}

TEST_F(ItemListViewWidgetTest, TheItemUnderTheMouseIsTheRowThere) {
  QRect docs = view.visualRect(model.index(0, 0));
  view.setEventLocation(docs.center());
  ASSERT_NE(view.itemAtEventLocation(), nullptr);
  EXPECT_EQ(view.itemAtEventLocation()->displayName(), "docs");
  // The three collapsed rows end well above the bottom edge, so this point hits no row.
  view.setEventLocation(QPoint(10, view.viewport()->height() - 2));  // below the rows
  EXPECT_EQ(view.itemAtEventLocation(), nullptr);
  EXPECT_EQ(controller->itemAtEventLocation(), nullptr);
}

TEST_F(ItemListViewWidgetTest, TimelinesHearOfNewVisibleRowsOnlyWhenTheRowsChange) {
  int announcements = 0;
  view.setTimelinePositionsChanged([&] { ++announcements; });
  // repaint() paints at once, so the comparison in paintEvent has run by the next line; update()
  // would only schedule it.
  view.viewport()->repaint();
  EXPECT_EQ(announcements, 0);  // the rows drawn when the view was shown
  view.expandRow(0);
  drainUntilLoaded(*std::dynamic_pointer_cast<ItemBrowserContainer>(view.itemAtRow(0)));
  view.viewport()->repaint();
  // The files of docs have joined the visible rows, so the identifiers differ from those last
  // drawn.
  EXPECT_EQ(announcements, 1);
  view.viewport()->repaint();
  EXPECT_EQ(announcements, 1);  // the same rows again

  TimelineMap places = view.timelineMap();
  ASSERT_EQ(places.size(), 7u);
  QRect first = view.visualRect(model.index(0, 0));
  // The inset is 20 and the width is 24 less than the viewport's; top and height are those of the
  // row.
  EXPECT_EQ(places[0].rect,
            (ItemViewRect{20, double(first.top()), view.viewport()->width() - 24.0, double(first.height())}));
  EXPECT_TRUE(places[0].identifier->isEqual(*view.itemAtRow(0)->likeItemIdentifier()));
}

TEST_F(ItemListViewWidgetTest, ALoadingFolderShowsAFullWidthRowThatCannotBeSelected) {
  QModelIndex docs = rowNamed("docs");
  opened.model->lockComposite();  // the loader waits for it: the folder's wait runs out
  view.expand(docs);
  if (model.canFetchMore(docs)) model.fetchMore(docs);
  // While the folder loads, the placeholder is its only child.
  ASSERT_EQ(model.rowCount(docs), 1);
  EXPECT_TRUE(view.isFirstColumnSpanned(0, docs));
  view.selectAll();
  // Makes sure that the loop below has something to check, as it would also pass on an empty
  // selection.
  EXPECT_FALSE(view.selectedObjects().empty());
  for (const auto& node : view.selectedObjects()) EXPECT_FALSE(node->isPlaceholder());
  // Must come before the drain, because the loader cannot finish while the lock is held.
  opened.model->unlockComposite();
  drainUntilLoaded(*std::dynamic_pointer_cast<ItemBrowserContainer>(model.nodeForIndex(docs)));
  EXPECT_EQ(rowNames(docs), (Names{"caf\u00e9.txt", "file 2.txt", "file 10.txt", "keep.txt"}));
  // The first file now has the placeholder's row number, but must not take over its span.
  EXPECT_FALSE(view.isFirstColumnSpanned(0, docs));
}

TEST_F(ItemListViewWidgetTest, NarrowingADateColumnShortensItsDates) {
  QDateTime date = model.data(rowNamed("docs"), BrowserItemModel::ModifyDateRole).toDateTime();
  ASSERT_TRUE(date.isValid());
  // Resizing emits sectionResized, which passes the width to the formatter before dateText is
  // asked.
  view.header()->resizeSection(BrowserItemModel::kModColumn, 600);
  QString wide = view.dateText(BrowserItemModel::kModColumn, date);
  view.header()->resizeSection(BrowserItemModel::kModColumn, 60);
  QString narrow = view.dateText(BrowserItemModel::kModColumn, date);
  // Only the lengths are compared, so the test does not depend on the exact date formats.
  EXPECT_LT(narrow.size(), wide.size()) << narrow.toStdString() << " / " << wide.toStdString();
  // The other date columns keep their own width's style.
  EXPECT_EQ(view.dateText(BrowserItemModel::kCreateColumn, date).isEmpty(), false);
  // The kind column has no formatter, so even a valid date gives empty text.
  EXPECT_TRUE(view.dateText(BrowserItemModel::kKindColumn, date).isEmpty());
}

}  // namespace
}  // namespace kavrell
