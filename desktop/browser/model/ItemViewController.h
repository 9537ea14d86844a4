// ItemViewController: the controller of one item view (icons, list or columns) of an
// archive window, without widgets: what the item browser controller and the window
// may ask of any view (its selection, inverting it, selecting the items that still
// exist on disk, the item under the mouse, a double click, the timelines' places, show
// and hide hooks) and a snapshot of the view's state kept across a close and reopen.
// The view is an ItemViewing the widget implements; the controller points at it.
//
// Family (class names as view states and snapshots record them):
//   ItemViewController
//     ItemArrayViewController  (the root's children as a flat array)
//       IconViewController
//     ItemTreeViewController   (the tree below the root)
//       ListViewController, ColumnViewController
//
// Only a shown controller reports selection changes ("selectedItems"). Main thread
// only. The data model is held weakly, the view and the browser controller are not
// owned (they detach before they go).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/browser/model/ItemBrowserSnapshot.h"
#include "desktop/browser/model/ItemViewing.h"
#include "desktop/shell/model/VisualStatePreserving.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserControllerModel;
class ItemBrowserNode;

class ItemViewController : public KeyValueObservable, public WBVisualStatePreserving {
 public:
  using NodeRef = std::shared_ptr<ItemBrowserNode>;
  using Nodes = std::vector<NodeRef>;
  // Whether the item an identifier names exists on this machine now.
  using LiveItemTest = std::function<bool(const FullyQualifiedIdentifierRef&)>;

  explicit ItemViewController(std::weak_ptr<BrowserDataModel> dataModel);
  ~ItemViewController() override;

  std::shared_ptr<BrowserDataModel> dataModel() const { return dataModel_.lock(); }
  ItemViewing* view() const { return view_; }
  virtual void setView(ItemViewing* view) { view_ = view; }
  ItemBrowserControllerModel* browserController() const { return browserController_; }
  void setBrowserController(ItemBrowserControllerModel* controller) { browserController_ = controller; }

  // The children of the data model's browser root.
  Nodes allItems() const;
  // The view's selection; empty in the base.
  virtual Nodes selectedItems() const { return {}; }
  virtual void setSelectedItems(const Nodes& /*items*/) {}
  // What the info sidebar shows for this view.
  Nodes infoSelection() const { return selectedItems(); }
  virtual TimelineMap timelineMap() const { return {}; }

  virtual void invertSelection() {}
  // Selects the root's children whose item still exists on disk, in order (by default
  // looked up through the identifier's live path on this machine).
  void selectExistingItems();
  void selectExistingItems(const LiveItemTest& existsOnDisk);

  // ---- Snapshots ----
  // A new, empty snapshot of the class this view takes; nullptr in the base.
  virtual ItemBrowserSnapshotRef newSnapshot() const { return nullptr; }
  const ItemBrowserSnapshotRef& snapshot() const { return snapshot_; }
  // Keeps the snapshot only when this controller may take it (see
  // ItemBrowserSnapshot::compatibleWithViewController); drops the old one either way.
  void setSnapshot(ItemBrowserSnapshotRef snapshot);
  void takeSnapshot();
  void restoreSnapshot();

  // ---- Show and hide (the browser controller calls them around a switch) ----
  virtual void willShowView() {}
  virtual void didShowView() {}
  virtual void willHideView() {}
  virtual void didHideView() {}

  // ---- Mouse ----
  // Enters the item under the mouse (folders, packages, volumes, owners).
  virtual void doubleClick();
  NodeRef itemAtEventLocation() const;
  // Before a context menu: a click on an unselected item selects it alone.
  void selectAtMouseEvent();

  // The view tells its controller that the data controller's selection changed.
  void dataControllerSelectionDidChange();

  const std::string& className() const { return keyPathRegistry().className(); }
  const KeyPathRegistry& keyPathRegistry() const override;
  static const KeyPathRegistry& baseRegistry();

 protected:
  // Set while shown: selection changes of the view are reported.
  bool observingDataController_ = false;

 private:
  std::weak_ptr<BrowserDataModel> dataModel_;
  ItemViewing* view_ = nullptr;
  ItemBrowserControllerModel* browserController_ = nullptr;
  ItemBrowserSnapshotRef snapshot_;
};

// The views of the root's children as one array.
class ItemArrayViewController : public ItemViewController {
 public:
  using ItemViewController::ItemViewController;
  Nodes selectedItems() const override;
  void setSelectedItems(const Nodes& items) override;
  TimelineMap timelineMap() const override;
  // Every item of the root not selected now.
  void invertSelection() override;
  ItemBrowserSnapshotRef newSnapshot() const override;
  void willShowView() override;
  void willHideView() override;
  const KeyPathRegistry& keyPathRegistry() const override;
  static const KeyPathRegistry& arrayRegistry();
};

// The views of the tree below the root.
class ItemTreeViewController : public ItemViewController {
 public:
  using ItemViewController::ItemViewController;
  ItemTreeViewing* treeView() const { return dynamic_cast<ItemTreeViewing*>(view()); }
  Nodes selectedItems() const override;
  void setSelectedItems(const Nodes& items) override;
  TimelineMap timelineMap() const override;
  // Every sibling of the first selected row that is not selected; all rows when none is.
  void invertSelection() override;
  void willShowView() override;
  void willHideView() override;
  const KeyPathRegistry& keyPathRegistry() const override;
  static const KeyPathRegistry& treeRegistry();
};

class IconViewController : public ItemArrayViewController {
 public:
  using ItemArrayViewController::ItemArrayViewController;
  // The icon size and extra line, kept with the window's view state.
  std::optional<std::vector<std::string>> persistantStateKeyPaths() const override {
    return std::vector<std::string>{"view.iconSize", "view.iconExtra"};
  }
  const KeyPathRegistry& keyPathRegistry() const override;
};

class ListViewController : public ItemTreeViewController {
 public:
  using ItemTreeViewController::ItemTreeViewController;
  ItemOutlineViewing* outlineView() const { return dynamic_cast<ItemOutlineViewing*>(view()); }
  ItemBrowserSnapshotRef newSnapshot() const override;
  const KeyPathRegistry& keyPathRegistry() const override;
};

class ColumnViewController : public ItemTreeViewController {
 public:
  using ItemTreeViewController::ItemTreeViewController;
  ItemBrowserSnapshotRef newSnapshot() const override;
  const KeyPathRegistry& keyPathRegistry() const override;
};

}  // namespace kavrell
