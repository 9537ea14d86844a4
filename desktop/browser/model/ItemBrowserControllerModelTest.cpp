// The item browser controller and the view controllers over a real archive made by the
// built program (three captures: docs/edit.txt edited then deleted, turn/ turned into a
// file, Thing.pkg/Contents/info), with stand-in views.
#include "desktop/browser/model/ItemBrowserControllerModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using NodeRef = std::shared_ptr<ItemBrowserNode>;
using Nodes = std::vector<NodeRef>;
using testing::ProgramRun;
using testing::SampleHistoryArchive;

// The loaded children of a node, waiting for the loader however long it takes.
Nodes loadedChildren(const NodeRef& node) {
  // A node that is no container counts as having no children, so callers can walk down without
  // checking for leaves first.
  auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node);
  if (!container) return {};
  container->loadChildrenWaiting(std::chrono::minutes(5));
  // The wait above may come back before the state is kLoaded. The loop therefore runs the main
  // queue on this thread until it is, and has no time limit of its own.
  while (container->childLoadState() != ItemBrowserContainer::kLoaded) {
    drainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return container->childNodes();
}

// Loads the children first, so a child is found even in a container nobody has opened yet. A leaf,
// or a name that matches nothing, gives nullptr.
NodeRef childNamed(const NodeRef& node, const std::string& name) {
  for (const auto& child : loadedChildren(node))
    if (child->name() == name) return child;
  return nullptr;
}

// A null node is written as "(null)", so a missing item shows up as a readable mismatch in the
// expectation instead of a crash.
std::vector<std::string> namesOf(const Nodes& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node ? node->name() : "(null)");
  return names;
}

// One list shared by the three controllers and the window. Because they all append to it, a test
// can check the order of calls across objects, not just within one.
class Log {
 public:
  void add(std::string event) { events.push_back(std::move(event)); }
  std::vector<std::string> events;
};

// A flat view of the root's children (the icon view).
class ArrayView : public ItemViewing {
 public:
  explicit ArrayView(std::shared_ptr<BrowserDataModel> model) : model_(std::move(model)) {}
  Nodes selectedObjects() const override { return selection; }
  void setSelectedObjects(const Nodes& items) override {
    // An array controller selects only what it arranges.
    Nodes contents = model_->itemBrowserRoot() ? model_->itemBrowserRoot()->childNodes() : Nodes{};
    // The result keeps the order of the items passed in, not that of the contents. Tests compare
    // ordered name lists and depend on this.
    selection.clear();
    for (const auto& item : items)
      if (std::find(contents.begin(), contents.end(), item) != contents.end()) selection.push_back(item);
    // Announced even when the selection ends up the same as before.
    // ASelectionIdenticalToTheMirroredOneIsNotSetAgain needs that, since it checks what the
    // browser does with a repeated announcement.
    if (controller) controller->dataControllerSelectionDidChange();
  }
  NodeRef itemAtEventLocation() const override { return underMouse; }
  TimelineMap timelineMap() const override { return {}; }

  // Set by attach() and not owned. While it is null, selection changes stay unannounced.
  ItemViewController* controller = nullptr;
  // Public so that tests can write it directly: that changes the selection without telling the
  // controller, whereas setSelectedObjects tells it.
  Nodes selection;
  // Stands in for the mouse position of an event; nullptr means empty space.
  NodeRef underMouse;

 private:
  std::shared_ptr<BrowserDataModel> model_;
};

// An outline of the tree below the root (the list and column views): an expanded
// container shows its children in the rows below it.
class OutlineView : public ItemOutlineViewing {
 public:
  explicit OutlineView(std::shared_ptr<BrowserDataModel> model) : model_(std::move(model)) {}

  // The path holds child indexes counted from the root's children: {1, 0} is the first child of
  // the root's second child.
  struct Row {
    NodeRef node;
    IndexPath path;
  };
  // Built anew on every call from the current tree and the expanded set. Row numbers therefore
  // shift as soon as a container above them is expanded, and a caller that expands while it walks
  // must ask for the count again.
  std::vector<Row> rows() const {
    std::vector<Row> rows;
    if (auto root = model_->itemBrowserRoot()) addRows(root->childNodes(), {}, rows);
    return rows;
  }

  Nodes selectedObjects() const override { return selection; }
  // Items without a visible row are dropped. An item inside a collapsed container cannot be
  // selected this way, so tests expand the containers above it first.
  void setSelectedObjects(const Nodes& items) override {
    auto all = rows();
    selection.clear();
    for (const auto& item : items)
      if (std::any_of(all.begin(), all.end(), [&](const Row& r) { return r.node == item; })) selection.push_back(item);
    changed();
  }
  NodeRef itemAtEventLocation() const override { return underMouse; }
  TimelineMap timelineMap() const override { return {}; }

  // Paths follow the order of the selection, not of the rows, and a selected item that has no row
  // at the moment contributes none.
  std::vector<IndexPath> selectionIndexPaths() const override {
    std::vector<IndexPath> paths;
    auto all = rows();
    for (const auto& item : selection)
      for (const auto& row : all)
        if (row.node == item) paths.push_back(row.path);
    return paths;
  }
  // Looks the paths up in the tree rather than in the rows, so unlike setSelectedObjects it also
  // accepts an item inside a collapsed container. Paths that lead nowhere are skipped.
  void setSelectionIndexPaths(const std::vector<IndexPath>& paths) override {
    selection.clear();
    for (const auto& path : paths)
      if (auto node = nodeAt(path)) selection.push_back(node);
    changed();
  }
  size_t countOfArrangedChildren(const IndexPath& path) const override {
    // The empty path stands for the root itself, which nodeAt would answer with nullptr. A browser
    // root must be set here.
    if (path.empty()) return model_->itemBrowserRoot()->childNodes().size();
    auto node = nodeAt(path);
    return node ? node->childNodes().size() : 0;
  }
  void selectAll() override {
    // Counted so that the inversion test can tell a selection made by the view's own selectAll
    // from an equal one set item by item.
    selectAllCalls++;
    selection.clear();
    for (const auto& row : rows()) selection.push_back(row.node);
    changed();
  }

  size_t numberOfRows() const override { return rows().size(); }
  NodeRef itemAtRow(size_t row) const override {
    auto all = rows();
    return row < all.size() ? all[row].node : nullptr;
  }
  bool isRowExpanded(size_t row) const override {
    auto node = itemAtRow(row);
    return node && expanded.count(node.get());
  }
  void expandRow(size_t row) override {
    if (auto node = itemAtRow(row)) expanded.insert(node.get());
  }
  // An item without a row is ignored, so nested containers have to be expanded from the outside
  // in: Thing.pkg first, then Contents.
  void expandItem(const NodeRef& item) override {
    auto all = rows();
    if (std::any_of(all.begin(), all.end(), [&](const Row& r) { return r.node == item; })) expanded.insert(item.get());
  }

  ItemViewController* controller = nullptr;
  Nodes selection;
  NodeRef underMouse;
  // Plain pointers that keep no node alive. They must be cleared when the tree is replaced,
  // because entries of the old tree match no new node and may dangle.
  std::set<const ItemBrowserNode*> expanded;
  int selectAllCalls = 0;

 private:
  void changed() {
    if (controller) controller->dataControllerSelectionDidChange();
  }
  // Walks one level per index: for {1, 0} it takes the root's second child, then that node's first
  // child. An index past the end of its level gives nullptr, and so does the empty path.
  NodeRef nodeAt(const IndexPath& path) const {
    Nodes level = model_->itemBrowserRoot()->childNodes();
    NodeRef node;
    for (size_t index : path) {
      if (index >= level.size()) return nullptr;
      node = level[index];
      level = node->childNodes();
    }
    return node;
  }
  // Depth first, a parent before its children. With A and B at the top and A expanded over C, the
  // rows are A {0}, C {0, 0}, B {1}.
  void addRows(const Nodes& nodes, const IndexPath& parent, std::vector<Row>& rows) const {
    for (size_t i = 0; i < nodes.size(); ++i) {
      IndexPath path = parent;
      path.push_back(i);
      rows.push_back({nodes[i], path});
      // The children of a collapsed container are not visited, yet their own marks stay in the
      // set. Expanding the container again brings back the expansion below it.
      if (expanded.count(nodes[i].get())) addRows(nodes[i]->childNodes(), path, rows);
    }
  }
  std::shared_ptr<BrowserDataModel> model_;
};

// View controllers that log their show and hide hooks.
template <class Base>
class Logged : public Base {
 public:
  // The log is held by reference and must outlive the controller; the fixture declares it first
  // for that reason.
  Logged(std::weak_ptr<BrowserDataModel> model, Log& log, std::string name)
      : Base(std::move(model)), log_(log), name_(std::move(name)) {}
  void willShowView() override {
    // Logged before the base hook runs, so whatever that hook sets off is listed after it. The
    // other three hooks keep the same order.
    log_.add(name_ + " will show");
    Base::willShowView();
  }
  void didShowView() override {
    log_.add(name_ + " did show");
    Base::didShowView();
  }
  void willHideView() override {
    log_.add(name_ + " will hide");
    Base::willHideView();
  }
  void didHideView() override {
    log_.add(name_ + " did hide");
    Base::didHideView();
  }

 private:
  Log& log_;
  std::string name_;
};

// Calls whose order matters go into the shared log. The two timeline hooks are merely counted, so
// they can come any number of times without upsetting the exact event lists the tests compare.
class Window : public ItemBrowserControllerModel::Window {
 public:
  explicit Window(Log& log) : log_(log) {}
  void setViewSwitchSegment(int index) override { log_.add("segment " + std::to_string(index)); }
  void enableSearch(bool enabled) override { log_.add(enabled ? "search on" : "search off"); }
  void timelinePositionsChanged() override { ++positionChanges; }
  void timelineHistoryChanged() override { ++historyChanges; }
  int positionChanges = 0;
  int historyChanges = 0;

 private:
  Log& log_;
};

class ItemBrowserControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  void SetUp() override {
    archive = testing::openArchiveForBrowsing(testing::sharedSampleHistory().archive());
    model = BrowserDataModel::make();
    icon = std::make_shared<Logged<IconViewController>>(model, log, "icon");
    list = std::make_shared<Logged<ListViewController>>(model, log, "list");
    column = std::make_shared<Logged<ColumnViewController>>(model, log, "column");
    iconView = std::make_unique<ArrayView>(model);
    listView = std::make_unique<OutlineView>(model);
    columnView = std::make_unique<OutlineView>(model);
    // Views are connected before the browser exists, since opening the archive activates one of
    // them and its controller then needs a view to work on.
    attach(*icon, *iconView);
    attach(*list, *listView);
    attach(*column, *columnView);
    browser = std::make_unique<ItemBrowserControllerModel>(model, icon, list, column, &window);
    open();
  }

  void TearDown() override {
    // Some tests close the archive themselves, and closing it twice is avoided by asking the
    // browser whether it is still live.
    if (browser->tabViewLive()) close();
    // The browser goes first, while the window, the controllers and the model it uses still exist.
    // Draining afterwards runs blocks still queued before the fixture's members are destroyed.
    browser.reset();
    drainMainQueue();
  }

  template <class View>
  static void attach(ItemViewController& controller, View& view) {
    // Links both ways with plain pointers: the controller drives the view, and the view reports
    // its selection changes back. Neither owns the other; the fixture owns both.
    controller.setView(&view);
    view.controller = &controller;
  }

  // Tests that check a restored snapshot do not use this helper. They make the two calls
  // themselves so that they can set the root in between.
  void open() {
    model->didOpenRepository(archive);
    browser->didOpenRepository();
  }
  void close() {
    // The reverse of open(): the browser lets go of its active view, and the view takes its
    // snapshot, while the model still has its tree.
    browser->willCloseRepository();
    model->willCloseRepository();
    drainMainQueue();
  }

  // The browser node of the captured folder, found down from the top (the root).
  NodeRef treeFolder() {
    // Works only while the archive top is the root, because the first two levels are taken to be
    // owner and volume. Tests that need it again set the root to nullptr beforehand.
    NodeRef node = model->itemBrowserRoot();
    node = loadedChildren(node).at(0);  // the owner
    node = loadedChildren(node).at(0);  // the volume
    std::string mount = WBVolumeInfo::volumeInfoForPath(testing::sharedSampleHistory().tree())->path();
    // The volume node already stands for the mount point, so just the rest of the path is walked.
    // With mount "/" and tree "/tmp/x" the components are "tmp" and "x".
    std::filesystem::path below = std::filesystem::path(testing::sharedSampleHistory().tree()).lexically_relative(mount);
    for (const auto& component : below) {
      // The relative path is "." when the captured folder is the mount point itself; the volume
      // node is then the answer.
      if (component == ".") continue;
      node = childNamed(node, component.string());
      if (!node) return nullptr;
    }
    return node;
  }
  void enterTree() {
    auto tree = treeFolder();
    ASSERT_TRUE(tree);
    // Because the root is a different node object from the one passed in, roots are compared by
    // identifier here and not by pointer.
    browser->setRootItem(tree);
    // The model makes a root node of its own for the folder.
    ASSERT_TRUE(sameIdentifier(model->itemBrowserRoot()->likeItemIdentifier(), tree->likeItemIdentifier()));
  }
  NodeRef rootChild(const std::string& name) { return childNamed(model->itemBrowserRoot(), name); }
  // The archive top is recognised by its missing identifier. "top" is also the answer when there
  // is no root at all.
  std::string rootName() {
    auto root = model->itemBrowserRoot();
    return root && root->likeItemIdentifier() ? root->name() : "top";
  }

  // Members are destroyed in reverse order, so the order here matters: the log outlives the window
  // and the controllers that refer to it, and the browser goes before everything it uses.
  Log log;
  Window window{log};
  RepositoryPackage::Ref archive;
  std::shared_ptr<BrowserDataModel> model;
  std::shared_ptr<ItemViewController> icon, list, column;
  std::unique_ptr<ArrayView> iconView;
  std::unique_ptr<OutlineView> listView, columnView;
  std::unique_ptr<ItemBrowserControllerModel> browser;
};

TEST_F(ItemBrowserControllerTest, SwitchingViewsHidesOneShowsTheOtherAndMirrorsItsSelection) {
  enterTree();
  EXPECT_EQ(browser->activeViewController(), icon);
  listView->selection = {rootChild("docs")};  // the list's own selection, not announced
  int activeChanges = 0;
  auto token = browser->observe("activeViewController", [&](const KeyValueChange&) { ++activeChanges; });
  // Opening the archive has already logged the activation of the icon view; those events are
  // dropped so the list below holds the switch alone.
  log.events.clear();
  const int positionsBefore = window.positionChanges;

  browser->changeView(1);
  // Both "will" hooks come before the toolbar follows and both "did" hooks after it, with search
  // enabled last. A change in this order is a change in what the controllers can rely on.
  EXPECT_EQ(log.events, (std::vector<std::string>{"icon will hide", "list will show", "segment 1", "icon did hide",
                                                  "list did show", "search on"}));
  // Observers see one change from icon to list, with no step through nullptr in between.
  EXPECT_EQ(activeChanges, 1);
  EXPECT_EQ(browser->activeViewController(), list);
  EXPECT_EQ(browser->viewIndex(), 1);
  // The list's selection was set without an announcement, so the browser must have read it from
  // the view during the switch.
  EXPECT_EQ(namesOf(browser->selectedItems()), std::vector<std::string>{"docs"});
  EXPECT_GT(window.positionChanges, positionsBefore);
  EXPECT_EQ(browser->inactiveViewControllers(), (std::vector<std::shared_ptr<ItemViewController>>{icon, column}));

  // Only the active view reports its selection.
  iconView->setSelectedObjects({rootChild("Thing.pkg")});
  // The icon view did announce this change to its controller, but that controller is no longer the
  // observed one.
  EXPECT_EQ(namesOf(browser->selectedItems()), std::vector<std::string>{"docs"});
  listView->setSelectedObjects({rootChild("Thing.pkg"), rootChild("docs")});
  EXPECT_EQ(namesOf(browser->selectedItems()), (std::vector<std::string>{"Thing.pkg", "docs"}));

  // Selecting the tab already shown changes nothing.
  log.events.clear();
  // With no segment given the tag decides. It names the view already shown, so there are no hooks
  // and not even a toolbar call.
  browser->changeView(std::nullopt, 1);
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ItemBrowserControllerTest, ASelectionIdenticalToTheMirroredOneIsNotSetAgain) {
  enterTree();
  iconView->setSelectedObjects({rootChild("docs")});
  int sets = 0;
  auto token = browser->observe("selectedItems", [&](const KeyValueChange&) { ++sets; });
  int realSets = 0;
  auto realToken = browser->observe("selectedRealItems", [&](const KeyValueChange&) { ++realSets; });
  const int positionsBefore = window.positionChanges;
  iconView->setSelectedObjects({rootChild("docs")});
  EXPECT_EQ(sets, 0);
  // The timelines are told once even though the selection is the same, while the "selectedItems"
  // key stays silent.
  EXPECT_EQ(window.positionChanges, positionsBefore + 1);
  iconView->setSelectedObjects({rootChild("docs"), rootChild("turn")});
  EXPECT_EQ(sets, 1);
  // "selectedRealItems" is derived from the selection and has to announce itself along with it.
  EXPECT_EQ(realSets, 1);
  EXPECT_EQ(namesOf(browser->selectedRealItems()), (std::vector<std::string>{"docs", "turn"}));
}

TEST_F(ItemBrowserControllerTest, ATabChosenWhileClosedIsActivatedAtOpenWithItsSnapshot) {
  enterTree();
  browser->changeView(2);
  columnView->setSelectedObjects({rootChild("docs")});
  close();
  EXPECT_EQ(browser->activeViewController(), nullptr);
  // Closing is what made this snapshot; the test does not ask for one.
  ASSERT_TRUE(column->snapshot());
  EXPECT_EQ(column->snapshot()->className(), "ColumnViewSnapshot");
  EXPECT_EQ(column->snapshot()->controllerClassName(), "ColumnViewController");

  log.events.clear();
  browser->setViewIndex(1);  // no archive: only the toolbar follows
  EXPECT_EQ(log.events, std::vector<std::string>{"segment 1"});
  EXPECT_EQ(browser->activeViewController(), nullptr);
  browser->setViewIndex(2);

  model->didOpenRepository(archive);
  // The root is set between the two open calls because the snapshot's item, docs, lies in the
  // captured folder. Activating the view restores the snapshot, and by then the root should be
  // that folder.
  browser->setRootItemID(treeFolder()->likeItemIdentifier());
  browser->didOpenRepository();
  EXPECT_EQ(browser->activeViewController(), column);
  EXPECT_EQ(namesOf(columnView->selection), std::vector<std::string>{"docs"});
  EXPECT_EQ(namesOf(browser->selectedItems()), std::vector<std::string>{"docs"});
}

// Each view kind, closed and opened again: the selection (and the list's expanded rows,
// nested ones included) come back on the new tree's nodes.
TEST_F(ItemBrowserControllerTest, SnapshotsBringSelectionAndExpansionBackAfterReopening) {
  struct Case {
    int view;
    std::string snapshotClass;
  } cases[] = {{0, "IconViewSnapshot"}, {1, "ListViewSnapshot"}, {2, "ColumnViewSnapshot"}};
  // The three cases run one after another on the same fixture, so each must leave the archive open
  // and the root at the top for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshotClass);
    enterTree();
    browser->changeView(c.view);
    auto controller = browser->activeViewController();
    const NodeRef docs = rootChild("docs"), thing = rootChild("Thing.pkg");
    if (c.view == 1) {
      // From the outside in, since a container without a row cannot be expanded: Contents gets its
      // row once Thing.pkg is open.
      listView->expandItem(thing);
      listView->expandItem(childNamed(thing, "Contents"));
      listView->expandItem(docs);
    }
    controller->setSelectedItems({thing, docs});
    close();
    ASSERT_TRUE(controller->snapshot());
    EXPECT_EQ(controller->snapshot()->className(), c.snapshotClass);
    EXPECT_EQ(controller->snapshot()->selectedItemIDs().size(), 2u);

    // A new tree: nothing expanded, nothing loaded.
    listView->expanded.clear();
    model->didOpenRepository(archive);
    browser->setRootItemID(treeFolder()->likeItemIdentifier());
    browser->didOpenRepository();
    // The old node is still held by docs, so its address cannot have been reused and the
    // inequality really shows a new tree.
    EXPECT_NE(rootChild("docs"), docs);
    EXPECT_EQ(namesOf(controller->selectedItems()), (std::vector<std::string>{"Thing.pkg", "docs"}));
    // A name alone could come from a stale node; comparing pointers shows that the restored
    // selection lies on the new tree.
    EXPECT_EQ(controller->selectedItems()[0], rootChild("Thing.pkg"));
    if (c.view == 1) {
      std::set<std::string> expandedNames;
      for (const auto* node : listView->expanded) expandedNames.insert(node->name());
      EXPECT_EQ(expandedNames, (std::set<std::string>{"Thing.pkg", "Contents", "docs"}));
    }
    // Back to the top, where the next round's treeFolder() has to start.
    browser->setRootItemID(nullptr);
  }
}

TEST_F(ItemBrowserControllerTest, ListRestoreOpensTheWayDownToARootBelowTheCurrentOne) {
  enterTree();
  browser->changeView(1);
  auto thing = rootChild("Thing.pkg");
  auto contents = childNamed(thing, "Contents");
  // Made by hand, with Contents as its root while the browser is at the captured folder two levels
  // above. The restore must therefore bridge Thing.pkg and Contents.
  ListViewSnapshot snapshot("ListViewController");
  snapshot.setRootNodeID(contents->likeItemIdentifier());
  snapshot.setSelectedItemIDs({childNamed(contents, "info")->likeItemIdentifier()});
  list->setSnapshot(std::make_shared<ListViewSnapshot>(snapshot));
  list->restoreSnapshot();
  EXPECT_TRUE(listView->expanded.count(thing.get()));
  EXPECT_TRUE(listView->expanded.count(contents.get()));
  // In the outline, info has a row only when both containers above it are expanded.
  EXPECT_EQ(namesOf(listView->selection), std::vector<std::string>{"info"});
}

TEST_F(ItemBrowserControllerTest, ASnapshotOfAnotherViewIsRefusedAndUnmatchedItemsAreSkipped) {
  enterTree();
  icon->setSnapshot(std::make_shared<ListViewSnapshot>("ListViewController"));
  // No snapshot was kept before, so a refused one leaves the controller with none.
  EXPECT_FALSE(icon->snapshot());
  list->setSnapshot(std::make_shared<IconViewSnapshot>("IconViewController"));
  EXPECT_FALSE(list->snapshot());
  // A snapshot by the tree views' common class fits both of them.
  column->setSnapshot(std::make_shared<ColumnViewSnapshot>("ItemTreeViewController"));
  EXPECT_TRUE(column->snapshot());

  auto snapshot = std::make_shared<IconViewSnapshot>("IconViewController");
  auto docs = rootChild("docs");
  // The first identifier names nothing below docs, the second is docs itself. One miss must not
  // stop the restore from reaching the items after it.
  snapshot->setSelectedItemIDs({docs->likeItemIdentifier()->fullyQualifiedIdentifierByAppendingIdentifier("gone"),
                                docs->likeItemIdentifier()});
  icon->setSnapshot(snapshot);
  icon->restoreSnapshot();
  EXPECT_EQ(namesOf(iconView->selection), std::vector<std::string>{"docs"});
}

TEST_F(ItemBrowserControllerTest, HistoryFollowsRootsAndRangesThroughTheModel) {
  enterTree();
  const auto treeID = model->itemBrowserRoot()->likeItemIdentifier();
  browser->setRootItem(rootChild("docs"));
  EXPECT_EQ(rootName(), "docs");
  browser->setRootItemID(model->itemBrowserRoot()->likeItemIdentifier());  // the root itself
  browser->setRootItem(childNamed(model->itemBrowserRoot(), "keep.txt"));   // a leaf
  // Entering the captured folder recorded the top, and entering docs recorded that folder.
  // Choosing the current root again and choosing a leaf added nothing, hence two entries.
  EXPECT_EQ(browser->browserHistory().backList().size(), 2u);               // top, tree

  browser->rootItemPreviousHistory();
  EXPECT_EQ(rootName(), std::filesystem::path(testing::sharedSampleHistory().tree()).filename().string());
  EXPECT_TRUE(browser->historyRedo());
  browser->rootItemNextFuture();
  EXPECT_EQ(rootName(), "docs");
  EXPECT_FALSE(browser->historyRedo());
  // The persistent root follows moves through the history too, not just roots set directly.
  EXPECT_TRUE(sameIdentifier(browser->persistentRootID(), model->itemBrowserRoot()->likeItemIdentifier()));

  // A range change is recorded with the range left.
  const int historyChanges = window.historyChanges;
  // Narrows the three captures, layers 0 to 2, to the first two. Going back must restore the full
  // range, and going forward must set last layer 1 again.
  ASSERT_TRUE(model->setFirstLayer(0, 1));
  EXPECT_EQ(window.historyChanges, historyChanges + 1);
  ASSERT_EQ(browser->browserHistory().backList().back().kind, ItemBrowserHistoryEntry::Kind::Layers);
  browser->rootItemPreviousHistory();
  EXPECT_EQ(model->firstLayer(), 0);
  EXPECT_TRUE(model->isLastLayerLast());
  browser->rootItemNextFuture();
  EXPECT_EQ(model->storedLastLayer(), 1);

  // A range in which the browsed folder is gone drops the root and records both.
  browser->setRootItemID(treeID);
  ASSERT_TRUE(model->setFirstLayer(0, 0));
  browser->setRootItem(rootChild("turn"));  // a folder in the first capture only
  ASSERT_EQ(rootName(), "turn");
  ASSERT_TRUE(model->setFirstLayer(1, -1));  // there turn is a file
  EXPECT_EQ(rootName(), std::filesystem::path(testing::sharedSampleHistory().tree()).filename().string());
  const auto& back = browser->browserHistory().backList();
  ASSERT_GE(back.size(), 2u);
  // The folder is recorded first and the range last. Going back therefore restores the range
  // first, which is needed because turn is a folder only in that range and could not be entered
  // before.
  EXPECT_EQ(back[back.size() - 2].kind, ItemBrowserHistoryEntry::Kind::Root);
  EXPECT_EQ(back.back().kind, ItemBrowserHistoryEntry::Kind::Layers);
  browser->rootItemPreviousHistory();  // the range
  browser->rootItemPreviousHistory();  // the folder
  EXPECT_EQ(model->storedLastLayer(), 0);
  EXPECT_EQ(rootName(), "turn");

  // An entry naming an item that is gone leads where the model resolves it: a container
  // above it.
  const auto gone = treeID->fullyQualifiedIdentifierByAppendingIdentifier("gone");
  browser->browserHistory().pushHistoryForRoot(gone);
  browser->rootItemPreviousHistory();
  const auto landed = model->itemBrowserRoot()->likeItemIdentifier();
  // Which container above the missing item is chosen is left to the model: the top, which has no
  // identifier, or any other container of it is accepted.
  EXPECT_TRUE(!landed || landed->contains(*gone)) << rootName();
  ASSERT_FALSE(browser->browserHistory().forwardList().empty());
  // Even though the entry led elsewhere, the root that was left, turn, is what going forward
  // returns to.
  EXPECT_EQ(browser->browserHistory().forwardList().back().rootID->nameOfLeafIdentifier(), "turn");
}

TEST_F(ItemBrowserControllerTest, PathComponentsRunFromTheArchiveTopToTheRoot) {
  enterTree();
  browser->setRootItem(rootChild("docs"));
  const auto& components = browser->rootItemPathComponents();
  // Top, owner, volume and docs already make four; folders on the way to docs only add to that.
  ASSERT_GE(components.size(), 4u);
  EXPECT_TRUE(components.front().isArchiveTop);
  EXPECT_EQ(components.front().representedObject, nullptr);
  EXPECT_EQ(components.front().title, archive->displayName());
  EXPECT_EQ(components.back().name, "docs");
  EXPECT_TRUE(sameIdentifier(components.back().representedObject, model->itemBrowserRoot()->likeItemIdentifier()));

  // Docs is the last component, at size - 1, so size - 2 is the folder around it. The index is
  // worked out before the click changes the components.
  browser->rootItemControlClick(components.size() - 2);  // the captured folder
  EXPECT_EQ(rootName(), std::filesystem::path(testing::sharedSampleHistory().tree()).filename().string());
  browser->rootItemControlClick(0);  // the top
  EXPECT_EQ(rootName(), "top");
  EXPECT_EQ(browser->rootItemPathComponents().size(), 1u);
  // With the top as root there is a single component, index 0, so 7 is past the end and the click
  // is ignored.
  browser->rootItemControlClick(7);  // no such component
  EXPECT_EQ(rootName(), "top");
}

TEST_F(ItemBrowserControllerTest, ClickBeforeAMenuSelectsTheClickedItemUnlessItIsSelected) {
  enterTree();
  const Nodes two = {rootChild("docs"), rootChild("Thing.pkg")};
  struct Case {
    std::string name;
    NodeRef underMouse;
    std::vector<std::string> selection;
  } cases[] = {
      {"an item of the selection", two[1], {"docs", "Thing.pkg"}},
      {"an unselected item", rootChild("turn"), {"turn"}},
      {"empty space", nullptr, {"docs", "Thing.pkg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before every case, because the case of the unselected item replaces the selection.
    iconView->setSelectedObjects(two);
    iconView->underMouse = c.underMouse;
    icon->selectAtMouseEvent();
    EXPECT_EQ(namesOf(iconView->selection), c.selection);
  }
}

TEST_F(ItemBrowserControllerTest, DoubleClickEntersContainersOnly) {
  enterTree();
  // Nothing is selected here: a double click goes by the item under the mouse.
  iconView->underMouse = rootChild("turn");  // a file in the full range
  icon->doubleClick();
  EXPECT_EQ(rootName(), std::filesystem::path(testing::sharedSampleHistory().tree()).filename().string());
  iconView->underMouse = rootChild("docs");
  icon->doubleClick();
  EXPECT_EQ(rootName(), "docs");
}

TEST_F(ItemBrowserControllerTest, InversionInTheIconViewAndInTheList) {
  enterTree();
  const Nodes all = model->itemBrowserRoot()->childNodes();
  ASSERT_GE(all.size(), 3u);
  icon->invertSelection();  // nothing selected: everything
  EXPECT_EQ(iconView->selection, all);
  iconView->setSelectedObjects({all[0], all[2]});
  icon->invertSelection();
  Nodes rest = all;
  // The higher index goes first, so that removing index 0 does not shift it. Of four children a,
  // b, c, d with a and c selected, b and d remain.
  rest.erase(rest.begin() + 2);
  rest.erase(rest.begin());
  EXPECT_EQ(iconView->selection, rest);

  browser->changeView(1);
  list->invertSelection();  // nothing selected: the view selects all its rows
  EXPECT_EQ(listView->selectAllCalls, 1);
  // One item at depth 2 selected: its siblings; a second one at depth 3 drops out.
  auto thing = rootChild("Thing.pkg");
  auto docs = rootChild("docs");
  listView->expandItem(docs);
  listView->expandItem(thing);
  listView->expandItem(childNamed(thing, "Contents"));
  // Loaded explicitly, since rows for the files of docs exist only once its children are there.
  const Nodes docsFiles = loadedChildren(docs);
  ASSERT_GE(docsFiles.size(), 3u);
  listView->setSelectedObjects({docsFiles[1], childNamed(childNamed(thing, "Contents"), "info")});
  list->invertSelection();
  Nodes siblings = docsFiles;
  siblings.erase(siblings.begin() + 1);
  // For files a, b, c in docs with b selected, the result is a and c. Neither info nor its own
  // siblings appear.
  EXPECT_EQ(listView->selection, siblings);
  EXPECT_EQ(browser->selectedItems(), siblings);
}

TEST_F(ItemBrowserControllerTest, SelectExistingItemsKeepsTheRootsChildrenStillOnDisk) {
  enterTree();
  browser->setRootItem(rootChild("docs"));
  const std::string docsOnDisk = testing::sharedSampleHistory().tree() + "/docs";
  // The archive still lists keep.txt while the disk does not, which is the one difference
  // selectExistingItems should notice.
  std::filesystem::rename(docsOnDisk + "/keep.txt", docsOnDisk + "/moved-away");
  icon->selectExistingItems();
  // Renamed back before any expectation is checked, since the sample tree is shared with the other
  // tests.
  std::filesystem::rename(docsOnDisk + "/moved-away", docsOnDisk + "/keep.txt");
  std::vector<std::string> expected;
  for (const auto& item : model->itemBrowserRoot()->childNodes())
    if (item->name() != "keep.txt") expected.push_back(item->name());
  EXPECT_EQ(namesOf(iconView->selection), expected);
  EXPECT_GE(expected.size(), 3u);
}

TEST_F(ItemBrowserControllerTest, RevealingPathsOpensTheirCommonFolderOnThoseDirectlyInIt) {
  const std::string tree = testing::sharedSampleHistory().tree();
  const std::string treeName = std::filesystem::path(tree).filename().string();
  // The selection holds the given items that lie directly in the common folder. In the second case
  // both files sit deeper, so the view moves to the captured folder with nothing selected and
  // still answers true; in the third, Thing.pkg is selected and the file inside it is not.
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool revealed;
    std::string root;
    std::vector<std::string> selection;
  } cases[] = {
      {"two files of one folder", {tree + "/docs/keep.txt", tree + "/docs/file 2.txt"}, true, "docs",
       {"keep.txt", "file 2.txt"}},
      {"items in sibling folders", {tree + "/docs/keep.txt", tree + "/Thing.pkg/Contents/info"}, true, treeName, {}},
      {"a folder and a file inside it", {tree + "/Thing.pkg", tree + "/Thing.pkg/Contents/info"}, true, treeName,
       {"Thing.pkg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the top with an empty selection, so neither result can be left over
    // from the case before.
    browser->setRootItemID(nullptr);
    iconView->selection.clear();
    EXPECT_EQ(browser->revealItemsAtPaths(c.paths), c.revealed);
    EXPECT_EQ(rootName(), c.root);
    EXPECT_EQ(namesOf(iconView->selection), c.selection);
  }
  // Items of two owners share no container: the view stays as it was.
  browser->setRootItemID(nullptr);
  enterTree();
  iconView->setSelectedObjects({rootChild("docs")});
  // Builds owner, volume "Data" and path as an identifier. The owner is made from the path itself
  // and its length, 2 for "/a" and 3 for "/bb", so the two items differ from the first level on.
  auto ownerOf = [](const std::string& path) {
    auto owner = FullyQualifiedIdentifier::make(PlistObjectRef(ClientIdentifier::make(path, uint32_t(path.size()))));
    return owner->fullyQualifiedIdentifierByAppendingIdentifier("Data")->fullyQualifiedIdentifierByAppendingIdentifier(path);
  };
  EXPECT_FALSE(browser->revealItemsAtPaths({"/a", "/bb"}, ownerOf));
  EXPECT_EQ(rootName(), treeName);
  EXPECT_EQ(namesOf(iconView->selection), std::vector<std::string>{"docs"});
}

TEST_F(ItemBrowserControllerTest, ViewStateRecordsTheViewAndTheRootAndRestoresThem) {
  enterTree();
  browser->setRootItem(rootChild("docs"));
  browser->changeView(2);
  EXPECT_EQ(browser->valueForKeyPath("viewIndex"), PlistValue(2));
  // Taken while docs is the root and held across the moves below, the way a saved window state
  // would be.
  PlistValue root = browser->valueForKeyPath("persistentRootID");
  ASSERT_TRUE(root.object());

  browser->setRootItemID(nullptr);
  browser->changeView(0);
  EXPECT_TRUE(browser->setValueForKeyPath(root, "persistentRootID"));
  EXPECT_TRUE(browser->setValueForKeyPath(PlistValue(1), "viewIndex"));
  EXPECT_EQ(rootName(), "docs");
  // Setting the index by key path activates the view as setViewIndex does, rather than storing
  // just a number.
  EXPECT_EQ(browser->activeViewController(), list);
  // Values of another kind change nothing.
  browser->setValueForKeyPath(PlistValue("docs"), "persistentRootID");
  // Valid indexes end at 2, so 7 is ignored and the list stays the view.
  browser->setValueForKeyPath(PlistValue(7), "viewIndex");
  EXPECT_EQ(rootName(), "docs");
  EXPECT_EQ(browser->viewIndex(), 1);
  EXPECT_EQ(browser->objectForKeyPath("iconViewController"), icon.get());
}

}  // namespace
}  // namespace kavrell
