// BrowsedSampleWindow: the parts of an archive window that its commands act on, over the
// shared sample archive (three captures made by the built program): a browser data model
// with its criteria, the item browser with stand-in icon, list and column views (flat:
// each shows the root's children), and a stand-in window that records what the
// commands ask of the toolbar, the search field and the sidebars. Test support; the
// test's thread stands for the main thread (it drains the main queue by hand).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/model/RepositoryWindowActions.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"

namespace kavrell::testing {

using BrowserNodes = std::vector<std::shared_ptr<ItemBrowserNode>>;

// A view showing the root's children in one flat list; it selects only what it shows.
class FlatItemView : public ItemOutlineViewing {
 public:
  explicit FlatItemView(std::shared_ptr<BrowserDataModel> model) : model_(std::move(model)) {}

  BrowserNodes rows() const {
    // There may be no root, for instance before an archive is open; the view then has no rows.
    // Children are read as they stand and not loaded here.
    auto root = model_->itemBrowserRoot();
    return root ? root->childNodes() : BrowserNodes{};
  }
  BrowserNodes selectedObjects() const override { return selection; }
  // Nodes are matched by pointer against the current rows, and those not shown are dropped without
  // complaint. The order given is kept. The controller is told each time, even if the selection
  // ends up empty or the same.
  void setSelectedObjects(const BrowserNodes& items) override {
    const auto all = rows();
    selection.clear();
    for (const auto& item : items)
      if (std::find(all.begin(), all.end(), item) != all.end()) selection.push_back(item);
    if (controller) controller->dataControllerSelectionDidChange();
  }
  std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const override { return nullptr; }
  TimelineMap timelineMap() const override { return {}; }

  // Each path has a single index because the list is flat: the third row gives {2}. Paths follow
  // the order of selection, not of rows, and a selected node that has since left the rows is left
  // out.
  std::vector<IndexPath> selectionIndexPaths() const override {
    const auto all = rows();
    std::vector<IndexPath> paths;
    for (const auto& item : selection)
      if (auto it = std::find(all.begin(), all.end(), item); it != all.end()) paths.push_back({size_t(it - all.begin())});
    return paths;
  }
  // With three rows, {1} selects the second, while {3} is past the end and {0, 1} is too deep, so
  // both are ignored. Going through setSelectedObjects makes sure the controller hears of it.
  void setSelectionIndexPaths(const std::vector<IndexPath>& paths) override {
    const auto all = rows();
    BrowserNodes items;
    for (const auto& path : paths)
      if (path.size() == 1 && path[0] < all.size()) items.push_back(all[path[0]]);
    setSelectedObjects(items);
  }
  // The empty path stands for the root; any other path names a row, and rows have no children in
  // this flat view.
  size_t countOfArrangedChildren(const IndexPath& path) const override { return path.empty() ? rows().size() : 0; }
  void selectAll() override { setSelectedObjects(rows()); }
  size_t numberOfRows() const override { return rows().size(); }
  std::shared_ptr<ItemBrowserNode> itemAtRow(size_t row) const override {
    const auto all = rows();
    return row < all.size() ? all[row] : nullptr;
  }
  bool isRowExpanded(size_t) const override { return false; }
  void expandRow(size_t) override {}
  void expandItem(const std::shared_ptr<ItemBrowserNode>&) override {}

  // Not owned, and null until the fixture attaches the view; selection changes before that notify
  // nobody.
  ItemViewController* controller = nullptr;
  BrowserNodes selection;

 private:
  std::shared_ptr<BrowserDataModel> model_;
};

// The window as the commands see it, recording their requests.
class StandInActionsWindow : public RepositoryActionsWindow {
 public:
  // Keeps references only, so the browser, criteria and model must outlive this window.
  StandInActionsWindow(ItemBrowserControllerModel& browser, RepositoryViewCriteria& criteria,
                       BrowserDataModel& model)
      : browser_(browser), criteria_(criteria), model_(model) {}

  ItemBrowserControllerModel& itemBrowserController() override { return browser_; }
  RepositoryViewCriteria& viewCriteria() override { return criteria_; }
  BrowserDataModel& dataModel() override { return model_; }

  // This flag and the two set below are raised but never lowered here, so a test that checks a
  // second command must reset them itself.
  void addSearchItemToToolbar() override { searchItemInToolbar = true; }
  void showToolbar() override { toolbarShown = true; }
  void makeSearchFieldFirstResponder() override { searchFieldFocused = true; }
  std::string searchFieldString() const override { return searchField; }
  void setSearchFieldString(const std::string& text) override { searchField = text; }
  void setSearchFieldEnabled(bool enabled) override { searchFieldEnabled = enabled; }
  void setSearchItemLabel(const std::string& label) override { searchLabel = label; }

  long leftSidebarViewSelection() const override { return left; }
  long rightSidebarViewSelection() const override { return right; }
  void setLeftSidebarViewSelection(long tag) override { left = tag; }
  void setRightSidebarViewSelection(long tag) override { right = tag; }

  bool quickLookPanelVisible() const override { return quickLookVisible; }
  void toggleQuickLookPanel() override { quickLookVisible = !quickLookVisible; }

  // The archive commands: "name:item,item" of each call, by display name.
  void captureToRepository() override { commands.push_back("capture:"); }
  // Nothing is done to the archive; the call leaves only its text in commands, where tests can
  // check both the items and the order of calls.
  void recaptureItems(const Nodes& items) override { note("recapture", items); }
  void combineItems(const Nodes& items) override { note("combine", items); }
  void deleteItems(const Nodes& items) override { note("delete", items); }
  void verifyRepository() override { commands.push_back("verify:"); }
  void compactRepository() override { commands.push_back("compact:"); }
  std::vector<std::string> commands;
  // Answers true for any action, so callers see each encryption command as accepted.
  bool runEncryptionCommand(const std::string& action) override {
    encryptionCommands.push_back(action);
    return true;
  }
  bool performLayerListCommand(const std::string& action) override {
    layerCommands.push_back(action);
    return true;
  }
  std::vector<std::string> layerCommands;
  void editRepositorySettings() override { ++settingsSheets; }
  // Facts set by a test replace the base class's answer as a whole; they are not merged with the
  // real archive's.
  ArchiveValidation archiveValidation() override {
    return archiveFacts ? *archiveFacts : RepositoryActionsWindow::archiveValidation();
  }
  // The callback answers true for an empty pane, hence the negation. Without a callback each pane
  // counts as having content.
  bool sidebarViewHasContent(const std::string& action, long tag) const override {
    return !emptySidebarView || !emptySidebarView(action, tag);
  }

  bool searchItemInToolbar = false;
  bool toolbarShown = false;
  bool searchFieldFocused = false;
  std::string searchField;
  bool searchFieldEnabled = true;
  std::string searchLabel;
  long left = 1;
  long right = 1;
  bool quickLookVisible = false;
  std::vector<std::string> encryptionCommands;
  int settingsSheets = 0;
  // The archive's facts as validation sees them; the sample archive's when unset.
  std::optional<ArchiveValidation> archiveFacts;
  // Which sidebar panes have nothing to show; none when unset.
  std::function<bool(const std::string& action, long tag)> emptySidebarView;

 private:
  // Two items shown as "a" and "b" under "delete" give "delete:a,b"; an empty list gives
  // "delete:", the same form as the commands that take no items.
  void note(const std::string& name, const Nodes& items) {
    std::string text = name + ":";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i]->displayName();
    commands.push_back(text);
  }

  ItemBrowserControllerModel& browser_;
  RepositoryViewCriteria& criteria_;
  BrowserDataModel& model_;
};

// The browser parts of one window over the sample archive, opened.
class BrowsedSampleWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerClientModelClasses(); }

  // Builds from the inside out: the criteria feed the model, the model the controllers and views,
  // and these the browser and window. Only then is the archive announced, so that the whole chain
  // is in place to receive it.
  void SetUp() override {
    archive = openArchiveForBrowsing(sharedSampleHistory().archive());
    criteria = std::make_shared<RepositoryViewCriteria>();
    model = BrowserDataModel::make(criteria);
    icon = std::make_shared<IconViewController>(model);
    list = std::make_shared<ListViewController>(model);
    column = std::make_shared<ColumnViewController>(model);
    // Links view and controller both ways, since the controller reads the view and the view
    // reports selection changes back.
    auto attach = [this](ItemViewController& controller, std::unique_ptr<FlatItemView>& view) {
      view = std::make_unique<FlatItemView>(model);
      controller.setView(view.get());
      view->controller = &controller;
    };
    attach(*icon, iconView);
    attach(*list, listView);
    attach(*column, columnView);
    browser = std::make_unique<ItemBrowserControllerModel>(model, icon, list, column);
    window = std::make_unique<StandInActionsWindow>(*browser, *criteria, *model);
    // The model goes first because it is the one handed the archive; the browser's call carries no
    // archive and relies on the model it was built with.
    model->didOpenRepository(archive);
    browser->didOpenRepository();
  }

  // Undoes SetUp in reverse, closing the archive only after browser and model have let go of it.
  // The first drain runs queued blocks while window and browser still exist. The window goes
  // before the browser it refers to, and the second drain runs whatever their destruction queued.
  void TearDown() override {
    browser->willCloseRepository();
    model->willCloseRepository();
    archive->close();
    drainMainQueue();
    window.reset();
    browser.reset();
    drainMainQueue();
  }

  // Answers an empty list for a null node or one that is no container.
  static BrowserNodes loadedChildren(const std::shared_ptr<ItemBrowserNode>& node) {
    auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node);
    if (!container) return {};
    container->loadChildrenWaiting(std::chrono::minutes(5));
    // Loading finishes through blocks on the main queue, and this thread is the one that runs
    // them. It therefore has to drain between short sleeps; merely sleeping would never see the
    // state change.
    while (container->childLoadState() != ItemBrowserContainer::kLoaded) {
      drainMainQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return container->childNodes();
  }
  // Loads the children first, so a folder not yet visited can be searched. The first match wins,
  // and a null node or an unknown name gives null.
  static std::shared_ptr<ItemBrowserNode> childNamed(const std::shared_ptr<ItemBrowserNode>& node,
                                                     const std::string& name) {
    for (const auto& child : loadedChildren(node))
      if (child->name() == name) return child;
    return nullptr;
  }

  // The archive top's first item (the owner).
  std::shared_ptr<ItemBrowserNode> owner() { return loadedChildren(model->itemBrowserRoot()).at(0); }

  // Makes the captured folder the browser's root.
  void enterTree() {
    std::shared_ptr<ItemBrowserNode> node = owner();
    node = loadedChildren(node).at(0);  // the volume
    const std::string tree = sharedSampleHistory().tree();
    const std::string mount = WBVolumeInfo::volumeInfoForPath(tree)->path();
    // Walks down one path component at a time from the volume: a tree at /mnt/a/b on a volume
    // mounted at /mnt takes two steps, a and then b. If the tree is the mount point itself, the
    // relative path is "." and no step is taken.
    for (const auto& component : std::filesystem::path(tree).lexically_relative(mount)) {
      if (component == ".") continue;
      node = childNamed(node, component.string());
      ASSERT_TRUE(node) << component;
    }
    browser->setRootItem(node);
    // The flat views list children without loading them, so the new root is loaded here to give
    // them rows.
    loadedChildren(model->itemBrowserRoot());
  }
  std::shared_ptr<ItemBrowserNode> rootChild(const std::string& name) {
    return childNamed(model->itemBrowserRoot(), name);
  }
  // Selects in the active view, as a click would.
  void select(const BrowserNodes& items) {
    auto* view = dynamic_cast<FlatItemView*>(browser->activeViewController()->view());
    ASSERT_TRUE(view);
    view->setSelectedObjects(items);
  }

  RepositoryPackage::Ref archive;
  std::shared_ptr<RepositoryViewCriteria> criteria;
  std::shared_ptr<BrowserDataModel> model;
  std::shared_ptr<ItemViewController> icon, list, column;
  // Owned here because each controller receives only a raw pointer to its view.
  std::unique_ptr<FlatItemView> iconView, listView, columnView;
  std::unique_ptr<ItemBrowserControllerModel> browser;
  std::unique_ptr<StandInActionsWindow> window;
};

}  // namespace kavrell::testing
