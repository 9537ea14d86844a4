// The item browser widget over a real archive made by the built program (three
// captures of a tree with docs/, turn, Thing.pkg/), on the offscreen platform: the three
// views over one container, switching, entering folders, history, the path buttons,
// header sorting through the criteria, the search state and a close and reopen.
#include "desktop/browser/views/ItemBrowserView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColumnView>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/HangGuard.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/ItemNameMarking.h"
#include "desktop/browser/views/RootItemPathBar.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;
using NodeRef = std::shared_ptr<ItemBrowserNode>;
using Nodes = std::vector<NodeRef>;

// Each round first drains the main queue and then handles Qt events, because work of one kind can
// post work of the other. Three rounds carry a short chain of such steps to its end. Background
// work is not waited for, so a test that depends on it loads with a wait or pumps in a loop.
void pump() {
  for (int i = 0; i < 3; ++i) {
    drainMainQueue();
    QCoreApplication::processEvents();
  }
}

std::vector<std::string> namesOf(const Nodes& nodes) {
  std::vector<std::string> names;
  // A null node becomes "(null)", so an unexpected null shows up as a readable mismatch in the
  // comparison and does not crash the test.
  for (const auto& node : nodes) names.push_back(node ? node->displayName() : "(null)");
  return names;
}
// The icon view answers its selection in row order.
std::vector<std::string> sortedNamesOf(const Nodes& nodes) {
  // The order is plain byte order, not the file manager's: "file 10.txt" would come before "file
  // 2.txt" here. Expected lists compared with this result have to be written in that order.
  auto names = namesOf(nodes);
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the rows a view shows below its root index.
std::vector<std::string> rowNames(const QAbstractItemView& view, const QModelIndex& parent = QModelIndex()) {
  // The names come from the model, so they prove which rows exist and in which order, not that the
  // view has painted them. The default invalid parent means the model's top level, where the
  // children of the browser root stand.
  std::vector<std::string> names;
  const QAbstractItemModel* model = view.model();
  for (int row = 0; row < model->rowCount(parent); ++row)
    names.push_back(model->index(row, 0, parent).data(BrowserItemModel::NameRole).toString().toStdString());
  return names;
}

// Fixture that gives each test its own opened model, controller and shown widget over the one
// shared sample archive. Tests change the view through real widget input or the controller, call
// pump() to let the change spread, and then read the controller's root and mirrored selection.
class ItemBrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opened = std::make_unique<OpenedBrowserModel>(testing::sharedSampleHistory().archive());
    // What the window does: the model follows its criteria.
    criteriaObserver = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria().get()),
        [model = opened->model](const Notification& n) { model->viewCriteriaDidChangeNotification(n); });
    controller = ItemBrowserView::makeController(opened->model);
    // The widget is built and shown before didOpenRepository, so its views are already attached to
    // the controller when the opening fills them. Showing it also matters for the tests:
    // visibility checks and mouse positions need a laid-out window.
    view = std::make_unique<ItemBrowserView>(controller);
    view->resize(900, 600);
    view->show();
    controller->didOpenRepository();
    pump();
  }
  void TearDown() override {
    // Closing comes first, while the views are still attached. The widget goes next, since it
    // detaches its views from the controller as it is destroyed, and the model underneath
    // everything is released last.
    controller->willCloseRepository();
    view.reset();
    controller.reset();
    NotificationCenter::defaultCenter().removeObserver(criteriaObserver);
    opened.reset();
  }

  std::shared_ptr<RepositoryViewCriteria> criteria() const { return opened->model->viewCriteria(); }
  std::string tree() const { return testing::sharedSampleHistory().tree(); }
  std::shared_ptr<ItemBrowserContainer> container(const std::string& below) const {
    // An empty argument means the tree folder itself, while "docs" means the docs folder inside
    // it. A failed lookup is recorded and null is returned, which rootIs answers with false.
    auto found = opened->containerAt(below.empty() ? tree() : tree() + "/" + below);
    EXPECT_TRUE(found) << below;
    if (found) found->loadChildrenWaiting(testing::kPatientWait);
    return found;
  }
  // Browses a container and waits until the views show its rows.
  void browse(const std::shared_ptr<ItemBrowserContainer>& target) {
    // The children are loaded again here although container() has loaded them on the target: the
    // browser root is a different node with children of its own. The first pump lets the root
    // change through, the second brings the loaded rows into the views.
    controller->setRootItem(target);
    pump();
    ASSERT_TRUE(rootIs(target));
    root()->loadChildrenWaiting(testing::kPatientWait);
    pump();
  }
  // The browser root is a node of its own; it names the same item.
  bool rootIs(const std::shared_ptr<ItemBrowserContainer>& expected) const {
    // Identifiers are compared, not pointers, because two nodes can stand for one item. If either
    // side is null the answer is false.
    auto current = root();
    return current && expected && current->likeItemIdentifier()->isEqual(*expected->likeItemIdentifier());
  }
  std::shared_ptr<ItemBrowserContainer> root() const { return opened->model->itemBrowserRoot(); }
  // Searches only the direct children of the parent, so a nested row needs its folder's index
  // passed in. When nothing matches, the failure is recorded and an invalid index returned, and
  // the test runs on.
  QModelIndex rowNamed(const QAbstractItemView& v, const std::string& name, const QModelIndex& parent = {}) const {
    const QAbstractItemModel* model = v.model();
    for (int row = 0; row < model->rowCount(parent); ++row) {
      QModelIndex index = model->index(row, 0, parent);
      if (index.data(BrowserItemModel::NameRole).toString().toStdString() == name) return index;
    }
    ADD_FAILURE() << "no row " << name;
    return {};
  }
  void selectRows(QAbstractItemView& v, const std::vector<std::string>& names) {
    // The rows are gathered into one selection and applied in a single call, so the selection
    // model replaces its old content once and not row by row. The Rows flag widens each index to
    // its whole row, which matters in the list with its several columns.
    QItemSelection selection;
    for (const auto& name : names) {
      QModelIndex index = rowNamed(v, name);
      selection.select(index, index);
    }
    v.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  void clickHeader(int section) {
    QHeaderView* header = static_cast<QTreeView*>(view->listView())->header();
    // Aims at the middle of the section, since a press near its edge could start a resize and not
    // a sort. A section 100 wide that starts at 200 is clicked at x = 250; the viewport position
    // already accounts for horizontal scrolling.
    const int x = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    pump();
  }

  // Members are destroyed in reverse order, so the widget goes before the controller and the
  // controller before the opened model, the same order TearDown uses.
  std::unique_ptr<OpenedBrowserModel> opened;
  NotificationCenter::Observer criteriaObserver = 0;
  std::shared_ptr<ItemBrowserControllerModel> controller;
  std::unique_ptr<ItemBrowserView> view;
};

TEST_F(ItemBrowserViewTest, TheThreeViewsShowOneContainerAndTheTreeViewsShareTheirSelection) {
  auto docs = container("docs");
  browse(docs);
  // The visible children in the criteria's order (names as the file manager sorts them).
  const std::vector<std::string> expected = {"café.txt", "file 2.txt", "file 10.txt", "keep.txt"};
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    view->showView(index);
    pump();
    QAbstractItemView* shown = view->currentItemView();
    // currentItemView is checked against itemView with the same index, which ties the shown page
    // of the stack to the tab numbers.
    EXPECT_EQ(shown, view->itemView(index));
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(rowNames(*shown, shown->rootIndex()), expected);
    // The rows are laid out where the view can draw them.
    EXPECT_FALSE(shown->visualRect(shown->model()->index(0, 0, shown->rootIndex())).isEmpty());
  }
  // These compare addresses: list and columns hold the very same selection model object, so a
  // selection made in one needs no copying to the other. The icon view must hold a different
  // object, or switching could not bring back a selection of its own.
  EXPECT_EQ(view->listView()->selectionModel(), view->columnView()->selectionModel());
  EXPECT_EQ(view->treeSelectionModel(), view->listView()->selectionModel());
  EXPECT_NE(view->iconView()->selectionModel(), view->listView()->selectionModel());
}

TEST_F(ItemBrowserViewTest, SwitchingKeepsTheRootAndRereadsTheSelectionOfTheViewShown) {
  auto docs = container("docs");
  browse(docs);
  // The spy starts after browse, so it counts just the three switches below: to 1, to 2 and back
  // to 0.
  QSignalSpy segments(view.get(), &ItemBrowserView::viewSwitchSegmentChanged);

  selectRows(*view->iconView(), {"keep.txt", "file 2.txt"});
  pump();
  EXPECT_EQ(sortedNamesOf(controller->selectedItems()), (std::vector<std::string>{"file 2.txt", "keep.txt"}));

  view->showView(ItemBrowserControllerModel::kListView);
  pump();
  EXPECT_TRUE(rootIs(docs));
  EXPECT_EQ(view->currentItemView(), view->listView());
  EXPECT_TRUE(controller->selectedItems().empty());  // the list's own, still empty

  // This writes to the selection model shared with the columns, which is why the switch to the
  // column view further down finds café.txt selected without any selecting there.
  selectRows(*view->listView(), {"café.txt"});
  pump();
  EXPECT_EQ(namesOf(controller->selectedItems()), std::vector<std::string>{"café.txt"});

  view->showView(ItemBrowserControllerModel::kColumnView);
  pump();
  EXPECT_TRUE(rootIs(docs));
  // The columns show the list's selection.
  EXPECT_EQ(namesOf(controller->selectedItems()), std::vector<std::string>{"café.txt"});

  view->showView(ItemBrowserControllerModel::kIconView);
  pump();
  // The icon view's two rows were neither cleared nor replaced while the other views were shown;
  // switching back reads them into the mirror again.
  EXPECT_EQ(sortedNamesOf(controller->selectedItems()), (std::vector<std::string>{"file 2.txt", "keep.txt"}));
  ASSERT_EQ(segments.count(), 3);
  EXPECT_EQ(segments.at(0).at(0).toInt(), 1);
  EXPECT_EQ(segments.at(2).at(0).toInt(), 0);

  // Only the shown view reports: selecting in the hidden list leaves the mirror alone.
  selectRows(*view->listView(), {"keep.txt"});
  pump();
  EXPECT_EQ(sortedNamesOf(controller->selectedItems()), (std::vector<std::string>{"file 2.txt", "keep.txt"}));
}

TEST_F(ItemBrowserViewTest, DoubleClickAndEnterEnterFoldersAndBackAndForwardRetraceThem) {
  auto top = container("");
  browse(top);
  view->showView(ItemBrowserControllerModel::kListView);
  pump();

  // A double click on the docs row enters docs.
  auto* list = view->listView();
  // visualRect answers in viewport coordinates, so the double click has to go to the viewport and
  // not to the list widget itself.
  const QRect docsRow = list->visualRect(rowNamed(*list, "docs"));
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, docsRow.center());
  pump();
  EXPECT_TRUE(rootIs(container("docs")));
  EXPECT_TRUE(view->backButton()->isEnabled());
  EXPECT_FALSE(view->forwardButton()->isEnabled());

  // A double click on a file changes nothing.
  const QRect keepRow = list->visualRect(rowNamed(*list, "keep.txt"));
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, keepRow.center());
  pump();
  EXPECT_TRUE(rootIs(container("docs")));

  view->backButton()->click();
  pump();
  EXPECT_TRUE(rootIs(top));
  EXPECT_TRUE(view->forwardButton()->isEnabled());

  // Enter in the list enters the current folder too; back again.
  list->setFocus();
  // Enter acts on the current row, not on the mouse position, so the row is made current first.
  // The key goes to the view itself, which holds the focus, unlike the mouse events sent to its
  // viewport.
  list->setCurrentIndex(rowNamed(*list, "docs"));
  QTest::keyClick(list, Qt::Key_Return);
  pump();
  EXPECT_TRUE(rootIs(container("docs")));
  view->backButton()->click();
  pump();
  EXPECT_TRUE(rootIs(top));

  // Enter in the icon view enters the current folder.
  view->showView(ItemBrowserControllerModel::kIconView);
  pump();
  auto* icons = view->iconView();
  icons->setFocus();
  icons->setCurrentIndex(rowNamed(*icons, "Thing.pkg"));
  QTest::keyClick(icons, Qt::Key_Return);
  pump();
  EXPECT_TRUE(rootIs(container("Thing.pkg")));
  // Entering a new folder after going back forgets the way forward.
  EXPECT_FALSE(view->forwardButton()->isEnabled());

  // By now the root has gone top, docs, top, docs, top, Thing.pkg. Going back and then forward
  // must end at Thing.pkg: had the old forward entry survived, this would lead to docs.
  view->backButton()->click();
  pump();
  EXPECT_TRUE(rootIs(top));
  view->forwardButton()->click();
  pump();
  EXPECT_TRUE(rootIs(container("Thing.pkg")));
}

TEST_F(ItemBrowserViewTest, ColumnsEnterOnDoubleClickAndAContextMenuSelectsTheItemUnderIt) {
  auto top = container("");
  browse(top);
  view->showView(ItemBrowserControllerModel::kColumnView);
  pump();
  // The column showing the root's rows (the column view makes one view per column).
  auto firstColumn = [&]() -> QAbstractItemView* {
    // The columns are direct children of the column view's viewport. The one wanted has a model,
    // is visible and has an invalid root index, because the browser root's children are the
    // model's top-level rows; columns for deeper folders have a valid root index.
    for (auto* column : view->columnView()->viewport()->findChildren<QAbstractItemView*>(QString(), Qt::FindDirectChildrenOnly))
      if (column->model() && column->isVisible() && !column->rootIndex().isValid()) return column;
    return nullptr;
  };
  QAbstractItemView* first = firstColumn();
  ASSERT_TRUE(first);
  const QModelIndex docsRow = rowNamed(*first, "docs", first->rootIndex());
  QTest::mouseDClick(first->viewport(), Qt::LeftButton, {}, first->visualRect(docsRow).center());
  pump();
  EXPECT_TRUE(rootIs(container("docs")));

  // The column is looked up again because entering a folder can replace the column widgets. The
  // lambda below captures this variable by reference and so uses the new one.
  first = firstColumn();
  ASSERT_TRUE(first);
  selectRows(*view->columnView(), {"café.txt", "file 2.txt"});
  pump();
  auto contextMenuAt = [&](const std::string& name) {
    const QPoint at = first->visualRect(rowNamed(*first, name, first->rootIndex())).center();
    // The event is built by hand with both the local and the global position and sent straight to
    // the column's viewport, where a right click would arrive. It needs the global position too,
    // as a menu is placed on the screen.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, first->viewport()->mapToGlobal(at));
    QApplication::sendEvent(first->viewport(), &event);
    pump();
  };
  // On a selected item the selection stays; on another the item alone is selected.
  contextMenuAt("file 2.txt");
  EXPECT_EQ(sortedNamesOf(controller->selectedItems()), (std::vector<std::string>{"café.txt", "file 2.txt"}));
  contextMenuAt("keep.txt");
  EXPECT_EQ(namesOf(controller->selectedItems()), std::vector<std::string>{"keep.txt"});
}

TEST_F(ItemBrowserViewTest, PathButtonsRunFromTheArchiveTopToTheRootAndEnterWhatIsClicked) {
  auto docs = container("docs");
  browse(docs);
  const auto& buttons = view->pathBar()->buttons();
  // At least three buttons are expected: the archive, the tree folder and docs, with room for
  // levels between the first two. Counting from the back, docs is last and its parent stands at
  // size() - 2, however many levels come before.
  ASSERT_GE(buttons.size(), 3u);
  EXPECT_EQ(buttons.back()->text(), "docs");
  EXPECT_EQ(buttons[buttons.size() - 2]->text().toStdString(), std::filesystem::path(tree()).filename().string());
  EXPECT_EQ(buttons.front()->text().toStdString(), opened->archive->displayName());

  buttons[buttons.size() - 2]->click();
  pump();
  EXPECT_TRUE(rootIs(container("")));
  EXPECT_EQ(view->pathBar()->buttons().back()->text().toStdString(),
            std::filesystem::path(tree()).filename().string());

  // The top goes back to the archive's top.
  view->pathBar()->buttons().front()->click();
  pump();
  EXPECT_EQ(view->pathBar()->buttons().size(), 1u);
  // At the archive's top there is no root identifier to keep, so null stands for the top itself.
  EXPECT_EQ(controller->persistentRootID(), nullptr);
}

TEST_F(ItemBrowserViewTest, HeaderClicksSortThroughTheCriteriaAndTheHeaderFollowsThem) {
  auto docs = container("docs");
  browse(docs);
  view->showView(ItemBrowserControllerModel::kListView);
  pump();
  auto* header = static_cast<QTreeView*>(view->listView())->header();

  clickHeader(BrowserItemModel::kCreateColumn);
  EXPECT_EQ(criteria()->sortOrder(), kSortByCreationDate);
  // The first direction for this column is left open; what counts is that the header's arrow and
  // the criteria agree, with reversed shown as descending.
  EXPECT_EQ(criteria()->reverseOrder(), header->sortIndicatorOrder() == Qt::DescendingOrder);

  // Name, then name again: descending, and the rows follow the criteria's order.
  clickHeader(BrowserItemModel::kNameColumn);
  // The first click on Name may give either direction. A second click follows only if the order
  // came out ascending, so both paths reach the descending state and the next click is known to
  // turn it round.
  if (!criteria()->reverseOrder()) clickHeader(BrowserItemModel::kNameColumn);
  EXPECT_EQ(criteria()->sortOrder(), kSortByName);
  EXPECT_TRUE(criteria()->reverseOrder());
  auto descending = rowNames(*view->listView());
  clickHeader(BrowserItemModel::kNameColumn);
  EXPECT_FALSE(criteria()->reverseOrder());
  auto ascending = rowNames(*view->listView());
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(ascending, descending);

  // A change made elsewhere (a menu command) moves the header's indicator.
  criteria()->setSortOrder(kSortBySize, false);
  pump();
  // Size is the odd one: its unreversed order is shown as descending, while for the creation date
  // above it is the reversed order that reads as descending. A mapping that treated both columns
  // alike would fail one of the two checks.
  EXPECT_EQ(header->sortIndicatorSection(), BrowserItemModel::kSizeColumn);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(ItemBrowserViewTest, SearchStateTextFollowsTheSearchAndMatchesAreMarked) {
  auto docs = container("docs");
  browse(docs);
  QSignalSpy texts(view.get(), &ItemBrowserView::searchStateTextChanged);
  EXPECT_EQ(view->searchStateText(), "Search");
  opened->model->searchScanner();  // as the window asks before it sets the string
  criteria()->setSearchString("keep");
  {
    testing::HangGuard guard("the search of \"keep\"", std::chrono::seconds(120));
    while (view->searchStateText() != "Search complete") {
      // The text changes through notifications handled on this thread, so the loop has to pump;
      // sleeping alone would never see the end of the search. The loop has no other exit, hence
      // the guard with its limit of 120 seconds.
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_GE(texts.count(), 2);
  EXPECT_EQ(texts.at(0).at(0).toString(), "Searching");

  // The matching row's name is underlined at the match, the others greyed.
  NodeRef keep, other;
  // The conditional picks which variable receives the node. Each non-matching child overwrites the
  // previous one, so other ends as the last child that is not keep.txt.
  for (const auto& node : root()->childNodes()) (node->displayName() == "keep.txt" ? keep : other) = node;
  ASSERT_TRUE(keep && other);
  pump();
  const auto keepFormats = itemNameFormats(*keep, criteria().get());
  ASSERT_EQ(keepFormats.size(), 1);
  EXPECT_TRUE(keepFormats[0].format.fontUnderline());
  // The single range starts at 0 and is 4 long: the "keep" of "keep.txt", without the extension. A
  // name without a match also gets one range, but that one carries no underline.
  EXPECT_EQ(keepFormats[0].start, 0);
  EXPECT_EQ(keepFormats[0].length, 4);
  const auto otherFormats = itemNameFormats(*other, criteria().get());
  ASSERT_EQ(otherFormats.size(), 1);
  EXPECT_FALSE(otherFormats[0].format.fontUnderline());

  criteria()->setSearchString("");
  {
    testing::HangGuard guard("the end of the search", std::chrono::seconds(120));
    while (view->searchStateText() != "Search") {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

TEST_F(ItemBrowserViewTest, ReopeningBringsBackTheViewTheRootTheExpandedRowsAndTheSelection) {
  auto top = container("");
  browse(top);
  view->showView(ItemBrowserControllerModel::kListView);
  pump();
  auto* list = static_cast<QTreeView*>(view->listView());
  const QModelIndex docsRow = rowNamed(*list, "docs");
  // The row is expanded so that keep.txt becomes a child row of docs. The reopened browser then
  // has to restore two levels: the expansion first, as the selected row lies inside it.
  list->expand(docsRow);
  pump();
  QModelIndex keepRow = rowNamed(*list, "keep.txt", docsRow);
  list->selectionModel()->select(keepRow, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  pump();
  ASSERT_EQ(namesOf(controller->selectedItems()), std::vector<std::string>{"keep.txt"});
  // The identifier is taken while the browser is still open, since the root it comes from goes
  // with the closing.
  const auto rootID = controller->persistentRootID();

  controller->willCloseRepository();
  opened->close();
  pump();
  // The list pointer stays usable because the widget lives through the close and only its rows go.
  // Indexes taken before do not survive this, so docs is looked up again after the reopening.
  EXPECT_EQ(list->model()->rowCount(), 0);

  // As the window reopens it: the archive, the saved root, then the browser.
  opened->archive = testing::openArchiveForBrowsing(testing::sharedSampleHistory().archive());
  opened->model->didOpenRepository(opened->archive);
  controller->setRootItemID(rootID);
  controller->didOpenRepository();
  pump();

  // No view is chosen after the reopening, so the list being shown comes from the restored state
  // alone.
  EXPECT_EQ(view->currentItemView(), view->listView());
  EXPECT_EQ(root()->likeItemIdentifier()->isEqual(*rootID), true);
  const QModelIndex docsAgain = rowNamed(*list, "docs");
  EXPECT_TRUE(list->isExpanded(docsAgain));
  EXPECT_EQ(namesOf(controller->selectedItems()), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace kavrell
