/*
 * Carries out what the window asks of an item view by passing it on to the attached view, so the
 * selection itself stays in the view. The base class does the shared work through the virtual
 * selectedItems, setSelectedItems and newSnapshot, which the subclasses fill in. With no view
 * attached, the selection reads as empty and setting it does nothing. Selection changes are
 * reported only from willShowView until willHideView. The registries link each class to its
 * parent, and snapshots are stamped with the class name taken from them.
 */
#include "desktop/browser/model/ItemViewController.h"

#include <algorithm>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {
namespace {

// Compares addresses, so another node object for the same item does not count as held.
bool holds(const ItemViewController::Nodes& nodes, const ItemBrowserNode* node) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.get() == node; });
}

}  // namespace

ItemViewController::ItemViewController(std::weak_ptr<BrowserDataModel> dataModel) : dataModel_(std::move(dataModel)) {}

ItemViewController::~ItemViewController() = default;

// Empty when the data model is gone or has no root yet; the locked pointer keeps the model alive
// during the call.
ItemViewController::Nodes ItemViewController::allItems() const {
  auto model = dataModel();
  auto root = model ? model->itemBrowserRoot() : nullptr;
  return root ? root->childNodes() : Nodes{};
}

void ItemViewController::selectExistingItems() {
  selectExistingItems([](const FullyQualifiedIdentifierRef& identifier) {
    // A missing info counts as an item that does not exist.
    WBFileInfo::Ref info = fileInfo(*identifier);
    return info && info->exists();
  });
}

void ItemViewController::selectExistingItems(const LiveItemTest& existsOnDisk) {
  Nodes existing;
  for (const auto& item : allItems()) {
    auto layerNode = item ? item->layerNode() : nullptr;
    auto identifier = layerNode ? layerNode->fullyQualifiedIdentifier() : nullptr;
    // Items without a layer node or identifier are skipped before the test runs, so existsOnDisk
    // never receives null.
    if (identifier && existsOnDisk(identifier)) existing.push_back(item);
  }
  setSelectedItems(existing);
}

void ItemViewController::setSnapshot(ItemBrowserSnapshotRef snapshot) {
  // The parameter is a copy of the reference, so passing in the snapshot already held survives
  // this reset.
  snapshot_.reset();
  if (snapshot && snapshot->compatibleWithViewController(*this)) snapshot_ = std::move(snapshot);
}

void ItemViewController::takeSnapshot() {
  // Replaces the old snapshot even when newSnapshot gives null, as it does in the base; the
  // controller then has none.
  snapshot_ = newSnapshot();
  if (snapshot_) snapshot_->snapViewController(*this);
}

void ItemViewController::restoreSnapshot() {
  // The snapshot is not dropped here, so it can be restored again.
  if (snapshot_) snapshot_->restoreViewController(*this);
}

void ItemViewController::doubleClick() {
  // Nothing is filtered here: over empty space, or with no view, setRootItem is called with null.
  if (browserController_) browserController_->setRootItem(itemAtEventLocation());
}

ItemViewController::NodeRef ItemViewController::itemAtEventLocation() const {
  return view_ ? view_->itemAtEventLocation() : nullptr;
}

void ItemViewController::selectAtMouseEvent() {
  NodeRef item = itemAtEventLocation();
  // With x and y selected, a click on y keeps both so that the menu acts on both, a click on z
  // selects z alone, and a click on empty space changes nothing.
  if (item && !holds(selectedItems(), item.get())) setSelectedItems({item});
}

void ItemViewController::dataControllerSelectionDidChange() {
  if (!observingDataController_) return;
  // The view has already changed its selection by now, so the two calls come as a pair with
  // nothing between them.
  willChangeValueForKey("selectedItems");
  didChangeValueForKey("selectedItems");
}

// The registries chain the class names: a snapshot names its author's class and is
// taken back by that class or one derived from it.
const KeyPathRegistry& ItemViewController::baseRegistry() {
  // Static because the derived registries keep a pointer to it as their parent.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemViewController");
    // The view's own state keys ("view.iconSize"...) are reached through "view".
    r.child<ItemViewController>("view", [](const ItemViewController& c) -> KeyValueObservable* {
      // A cross-cast: it gives null unless the widget's class also derives from
      // KeyValueObservable, and then no "view." key can be reached.
      return dynamic_cast<KeyValueObservable*>(c.view());
    });
    return r;
  }();
  return registry;
}

const KeyPathRegistry& ItemViewController::keyPathRegistry() const { return baseRegistry(); }

// ---- Array ----

ItemViewController::Nodes ItemArrayViewController::selectedItems() const {
  return view() ? view()->selectedObjects() : Nodes{};
}

void ItemArrayViewController::setSelectedItems(const Nodes& items) {
  if (view()) view()->setSelectedObjects(items);
}

TimelineMap ItemArrayViewController::timelineMap() const { return view() ? view()->timelineMap() : TimelineMap{}; }

void ItemArrayViewController::invertSelection() {
  Nodes all = allItems();
  Nodes selected = selectedItems();
  // With children x, y, z and y selected, x and z remain; when all are selected, the new selection
  // is empty.
  std::erase_if(all, [&](const NodeRef& item) { return holds(selected, item.get()); });
  setSelectedItems(all);
}

ItemBrowserSnapshotRef ItemArrayViewController::newSnapshot() const {
  // className goes through the virtual keyPathRegistry, so an IconViewController records its own
  // name although it inherits this method.
  return std::make_shared<IconViewSnapshot>(className());
}

void ItemArrayViewController::willShowView() {
  ItemViewController::willShowView();
  observingDataController_ = true;
}

void ItemArrayViewController::willHideView() {
  // Cleared before the base hook, the reverse of showing, so changes made while the view is going
  // away are not reported.
  observingDataController_ = false;
  ItemViewController::willHideView();
}

const KeyPathRegistry& ItemArrayViewController::arrayRegistry() {
  // Evaluating the parent argument builds the base registry first, so the parent is complete
  // before the child and is destroyed after it.
  static const KeyPathRegistry registry("ItemArrayViewController", &baseRegistry());
  return registry;
}

const KeyPathRegistry& ItemArrayViewController::keyPathRegistry() const { return arrayRegistry(); }

const KeyPathRegistry& IconViewController::keyPathRegistry() const {
  static const KeyPathRegistry registry("IconViewController", &arrayRegistry());
  return registry;
}

// ---- Tree ----

ItemViewController::Nodes ItemTreeViewController::selectedItems() const {
  return view() ? view()->selectedObjects() : Nodes{};
}

void ItemTreeViewController::setSelectedItems(const Nodes& items) {
  if (view()) view()->setSelectedObjects(items);
}

TimelineMap ItemTreeViewController::timelineMap() const { return view() ? view()->timelineMap() : TimelineMap{}; }

void ItemTreeViewController::invertSelection() {
  ItemTreeViewing* tree = treeView();
  if (!tree) return;
  // The callback supplies the number of rows under a path, which the siblings are worked out from.
  // If row 1 of three under one parent is selected, rows 0 and 2 become the selection.
  auto inverted = invertedSiblingSelection(tree->selectionIndexPaths(), [tree](const IndexPath& path) {
    return tree->countOfArrangedChildren(path);
  });
  // Only a missing result selects everything; a result that is present but empty is still set as
  // the selection.
  if (inverted)
    tree->setSelectionIndexPaths(*inverted);
  else
    tree->selectAll();
}

void ItemTreeViewController::willShowView() {
  ItemViewController::willShowView();
  observingDataController_ = true;
}

void ItemTreeViewController::willHideView() {
  observingDataController_ = false;
  ItemViewController::willHideView();
}

const KeyPathRegistry& ItemTreeViewController::treeRegistry() {
  static const KeyPathRegistry registry("ItemTreeViewController", &baseRegistry());
  return registry;
}

const KeyPathRegistry& ItemTreeViewController::keyPathRegistry() const { return treeRegistry(); }

ItemBrowserSnapshotRef ListViewController::newSnapshot() const { return std::make_shared<ListViewSnapshot>(className()); }

const KeyPathRegistry& ListViewController::keyPathRegistry() const {
  static const KeyPathRegistry registry("ListViewController", &treeRegistry());
  return registry;
}

ItemBrowserSnapshotRef ColumnViewController::newSnapshot() const {
  return std::make_shared<ColumnViewSnapshot>(className());
}

const KeyPathRegistry& ColumnViewController::keyPathRegistry() const {
  // Hangs beside the list's registry, not below it, so a list snapshot names a class outside this
  // chain.
  static const KeyPathRegistry registry("ColumnViewController", &treeRegistry());
  return registry;
}

}  // namespace kavrell
