/*
 * Keeps one window's active item view, selection, root folder and history in step with the data
 * model of its archive. Opening activates the view at viewIndex_, restores its snapshot and then
 * starts watching the model's root; closing undoes these steps in reverse. Changes of root and
 * layer range are passed to the data model and come back as its announcements, and there the state
 * being left is pushed to history_. Selection flows from the active view into selectedItems_. A
 * view switch runs in two halves, with outgoingViewController_ carrying the old view from the
 * first to the second.
 */
#include "desktop/browser/model/ItemBrowserControllerModel.h"

#include <algorithm>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/KLException.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

constexpr const char* kItemBrowserRootKey = "itemBrowserRoot";
// Serves for the key observed on the views and for this object's own key of the same name;
// selectedRealItems is registered as depending on it.
constexpr const char* kSelectedItemsKey = "selectedItems";

// Same objects in the same order.
bool identicalArrays(const ItemBrowserControllerModel::Nodes& a, const ItemBrowserControllerModel::Nodes& b) {
  // Elements are compared as pointers, so two nodes for the same item count as different. The
  // sizes are compared first, because std::equal with three iterators would read past the end of a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

FullyQualifiedIdentifierRef containerIdentifierOf(const std::shared_ptr<ItemBrowserNode>& node) {
  // A null node, a node that is not a container and a container without a layer node all give a
  // null identifier.
  auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node);
  auto layerNode = container ? container->layerContainerNode() : nullptr;
  return layerNode ? layerNode->fullyQualifiedIdentifier() : nullptr;
}

RootItemPathComponent componentForLayerNode(const LayerNodeRef& node, const std::shared_ptr<RepositoryPackage>& archive) {
  RootItemPathComponent component;
  if (std::dynamic_pointer_cast<LayerRoot>(node)) {
    // The archive's own row is named after the archive, and its representedObject stays unset, so
    // a click on it hands setRootItemID() a null identifier.
    component.name = component.title = archive ? archive->displayName() : std::string();
    component.isArchiveTop = true;
    return component;
  }
  component.name = node->name().value_or(std::string());
  // The title falls back to the name, and the name to an empty string, so a nameless node still
  // gets a component.
  component.title = node->displayName().value_or(component.name);
  component.representedObject = node->fullyQualifiedIdentifier();
  if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(node))
    if (auto details = container->resolvedDetails()) component.iconPackageNumber = details->iconPackageNumber();
  return component;
}

}  // namespace

ItemBrowserControllerModel::ItemBrowserControllerModel(std::shared_ptr<BrowserDataModel> dataModel,
                                                       std::shared_ptr<ItemViewController> iconViewController,
                                                       std::shared_ptr<ItemViewController> listViewController,
                                                       std::shared_ptr<ItemViewController> columnViewController,
                                                       Window* window)
    : dataModel_(std::move(dataModel)),
      controllers_{std::move(iconViewController), std::move(listViewController), std::move(columnViewController)},
      window_(window) {
  // The views keep a plain pointer back to this object, which the destructor clears again.
  for (const auto& controller : controllers_)
    if (controller) controller->setBrowserController(this);
  // The history's flags are this controller's too.
  historyObservation_ = history_.observe(
      "history",
      [this](const KeyValueChange& change) {
        // With prior set, the callback runs before and after each change. Mapping the two calls to
        // will and did gives observers of this object a proper pair around the real change.
        change.isPrior ? willChangeValueForKey("history") : didChangeValueForKey("history");
      },
      {.prior = true});
  historyRedoObservation_ = history_.observe(
      "historyRedo",
      [this](const KeyValueChange& change) {
        change.isPrior ? willChangeValueForKey("historyRedo") : didChangeValueForKey("historyRedo");
      },
      {.prior = true});
  // Does nothing if the model has no notification center yet; didOpenRepository() tries again.
  observeLayerChanges();
}

// Called by the constructor and again at each open. The first call that finds a center registers
// the observer, and later calls return at once, so a range change is not pushed to the history
// twice.
void ItemBrowserControllerModel::observeLayerChanges() {
  // The model's private center lives as long as the model; it is detached only while an
  // open builds the model, when no range change is posted.
  if (layerCenter_ || !dataModel_) return;
  // Kept, so that the destructor removes the observer from the very center it was added to.
  layerCenter_ = dataModel_->notificationCenter();
  if (layerCenter_)
    layerObserver_ = layerCenter_->addObserver(BrowserDataModel::kDidChangeLayersNotification,
                                               dataModel_->notificationObject(),
                                               [this](const Notification& n) { didChangeLayers(n); });
}

ItemBrowserControllerModel::~ItemBrowserControllerModel() {
  // The observers go first, so that nothing the views do while they are being hidden can still add
  // to the history.
  if (layerCenter_) layerCenter_->removeObserver(layerObserver_);
  stopObservingBrowserRoot();
  if (activeViewController_) activateItemViewController(nullptr);
  // Comes after the active view has been hidden, so that view still has its browser controller
  // during the hide calls. A view that has meanwhile been given to another controller is left
  // alone.
  for (const auto& controller : controllers_)
    if (controller && controller->browserController() == this) controller->setBrowserController(nullptr);
}

// ---- Views ----

std::vector<std::shared_ptr<ItemViewController>> ItemBrowserControllerModel::viewControllers() const {
  return {controllers_.begin(), controllers_.end()};
}

std::vector<std::shared_ptr<ItemViewController>> ItemBrowserControllerModel::inactiveViewControllers() const {
  // While no view is active, as before opening and after closing, each non-null controller is
  // returned.
  std::vector<std::shared_ptr<ItemViewController>> inactive;
  for (const auto& controller : controllers_)
    if (controller != activeViewController_) inactive.push_back(controller);
  return inactive;
}

void ItemBrowserControllerModel::setViewIndex(int index) {
  // An index outside 0 to 2, or equal to the current one, is ignored without any announcement.
  // With 1 current, the values -1, 1 and 3 all do nothing.
  if (index < 0 || index >= int(controllers_.size()) || index == viewIndex_) return;
  // As a tab view tells its delegate: will-select, the change, did-select.
  if (tabViewLive_) willActivateItemViewController(controllers_[size_t(index)]);
  if (window_) window_->setViewSwitchSegment(index);
  willChangeValueForKey("viewIndex");
  viewIndex_ = index;
  didChangeValueForKey("viewIndex");
  if (tabViewLive_) didActivateItemViewController();
}

void ItemBrowserControllerModel::changeView(std::optional<int> selectedSegment, std::optional<int> tag) {
  // The segment wins over the tag, and with neither the first view is chosen: segment 2 with tag 1
  // gives 2, no segment with tag 1 gives 1.
  setViewIndex(selectedSegment ? *selectedSegment : tag ? *tag : 0);
}

void ItemBrowserControllerModel::activateItemViewController(const std::shared_ptr<ItemViewController>& controller) {
  // Runs both halves of a switch at once and leaves viewIndex_ as it is, which lets closing
  // deactivate the view and still remember which one to show next time.
  willActivateItemViewController(controller);
  didActivateItemViewController();
}

void ItemBrowserControllerModel::willActivateItemViewController(const std::shared_ptr<ItemViewController>& controller) {
  if (controller == activeViewController_) {
    // Setting the outgoing view equal to the active one tells didActivateItemViewController() that
    // nothing changed, so it makes no hide or show calls and leaves the selection alone.
    outgoingViewController_ = controller;
    return;
  }
  if (activeViewController_) activeViewController_->willHideView();
  // Ended before the switch, because activeSelectionDidChange() reads whichever view is active: a
  // late change in the old view would otherwise be taken for one in the new view.
  activeSelectionObservation_.invalidate();
  if (controller) {
    // The new view prepares itself before it is observed, so selection changes made in
    // willShowView() are not reported one by one. The second half takes over its selection as a
    // whole.
    controller->willShowView();
    activeSelectionObservation_ =
        controller->observe(kSelectedItemsKey, [this](const KeyValueChange&) { activeSelectionDidChange(); });
  }
  // Holds a reference to the old view, so it is still there for didHideView() in the second half.
  outgoingViewController_ = activeViewController_;
  willChangeValueForKey("activeViewController");
  activeViewController_ = controller;
  didChangeValueForKey("activeViewController");
}

void ItemBrowserControllerModel::didActivateItemViewController() {
  if (outgoingViewController_ != activeViewController_) {
    if (outgoingViewController_) outgoingViewController_->didHideView();
    if (activeViewController_) activeViewController_->didShowView();
    timelinePositionsChanged();
    if (window_) window_->enableSearch(true);
    // Taken over without comparing, so a switch announces the selection even if both views have
    // the same items selected. With no active view the selection becomes empty.
    setSelectedItems(activeViewController_ ? activeViewController_->selectedItems() : Nodes{});
  }
  outgoingViewController_.reset();
}

// ---- Opening and closing ----

void ItemBrowserControllerModel::didOpenRepository() {
  // A root restored from the window's saved state while the archive was closed is
  // entered now, before the root's history starts.
  if (persistentRootID_ && dataModel_ && dataModel_->isOpen()) dataModel_->setItemBrowserRootToNodeID(persistentRootID_);
  // Repeated here for a model that had no notification center when this object was built.
  observeLayerChanges();
  activateItemViewController(controllers_[size_t(viewIndex_)]);
  // From here on setViewIndex() switches the views as well. It is set after the first activation,
  // which was made directly from viewIndex_.
  tabViewLive_ = true;
  if (activeViewController_) activeViewController_->restoreSnapshot();
  // Comes last, so that a root entered while the view is being restored is not pushed to the
  // history.
  startObservingBrowserRoot();
}

void ItemBrowserControllerModel::willCloseRepository() {
  // Stopped first, so that a root given up during closing is not recorded as a step of navigation.
  stopObservingBrowserRoot();
  // Has to come before the deactivation, which leaves no active view to ask and empties the
  // selection.
  if (activeViewController_) activeViewController_->takeSnapshot();
  activateItemViewController(nullptr);
  tabViewLive_ = false;
}

// ---- Selection ----

void ItemBrowserControllerModel::activeSelectionDidChange() {
  Nodes items = activeViewController_ ? activeViewController_->selectedItems() : Nodes{};
  // A view that announces the same nodes again causes no announcement here. The timeline positions
  // are refreshed regardless.
  if (!identicalArrays(items, selectedItems_)) setSelectedItems(std::move(items));
  timelinePositionsChanged();
}

// Announces each call, even with unchanged items; the comparison is up to the caller.
void ItemBrowserControllerModel::setSelectedItems(Nodes items) {
  willChangeValueForKey(kSelectedItemsKey);
  selectedItems_ = std::move(items);
  didChangeValueForKey(kSelectedItemsKey);
}

ItemBrowserControllerModel::Nodes ItemBrowserControllerModel::selectedRealItems() const {
  Nodes real;
  // Leaves out null entries and excluded items. selectedTimelineIdentifiers() drops only the null
  // ones.
  for (const auto& item : selectedItems_)
    if (item && !item->isExcluded()) real.push_back(item);
  return real;
}

// ---- Root ----

void ItemBrowserControllerModel::setRootItemID(const FullyQualifiedIdentifierRef& identifier) {
  auto root = dataModel_ ? dataModel_->itemBrowserRoot() : nullptr;
  FullyQualifiedIdentifierRef current = root ? root->likeItemIdentifier() : nullptr;
  // Choosing the current root again changes nothing and so adds no history. Without a root there
  // is nothing to compare with, and even a null identifier goes on.
  if (root && sameIdentifier(identifier, current)) return;
  // A closed model has no tree to enter; the identifier is kept for the view state.
  if (dataModel_ && dataModel_->isOpen()) dataModel_->setItemBrowserRootToNodeID(identifier);
  willChangeValueForKey("persistentRootID");
  persistentRootID_ = identifier;
  didChangeValueForKey("persistentRootID");
}

void ItemBrowserControllerModel::setRootItem(const NodeRef& item) {
  // A leaf cannot be a root, so passing a file or null is simply ignored.
  if (!item || item->isLeaf()) return;
  setRootItemID(item->likeItemIdentifier());
}

void ItemBrowserControllerModel::startObservingBrowserRoot() {
  // A second call while already observing does nothing; two observations would push each root
  // change twice.
  if (browserRootObservation_ || !dataModel_) return;
  // The prior announcement tells which root is being left; the initial delivery only
  // builds the path control.
  browserRootObservation_ = dataModel_->observe(
      kItemBrowserRootKey,
      [this](const KeyValueChange& change) {
        if (change.isPrior)
          browserRootWillChange();
        else
          browserRootDidChange();
      },
      {.prior = true, .initial = true});
}

void ItemBrowserControllerModel::stopObservingBrowserRoot() {
  browserRootObservation_.invalidate();
  browserRootObservation_ = ObservationToken();
  // Dropped, so that a change announced but not completed before the stop cannot be pushed after
  // the next start.
  rootBeingLeft_.reset();
}

// Runs on the prior announcement, while the model still returns the old root.
void ItemBrowserControllerModel::browserRootWillChange() { rootBeingLeft_ = dataModel_->itemBrowserRoot(); }

void ItemBrowserControllerModel::browserRootDidChange() {
  // The initial delivery has no prior call before it, so rootBeingLeft_ is null and nothing is
  // pushed. The same holds when the model had no root before the change.
  if (NodeRef left = std::move(rootBeingLeft_)) history_.pushHistoryForRoot(containerIdentifierOf(left));
  rootBeingLeft_.reset();
  updateRootItemPathControl();
}

void ItemBrowserControllerModel::updateRootItemPathControl() {
  std::vector<RootItemPathComponent> components;
  auto root = dataModel_ ? dataModel_->itemBrowserRoot() : nullptr;
  auto archive = dataModel_ ? dataModel_->repository() : nullptr;
  // Walks from the root up through its owners and puts each one in front, so the result runs from
  // the top down: for a root docs inside tree, docs goes in first, then tree before it, and so on
  // up to the last owner.
  for (LayerNodeRef node = root ? root->layerNode() : nullptr; node; node = node->owner())
    components.insert(components.begin(), componentForLayerNode(node, archive));
  willChangeValueForKey("rootItemPathComponents");
  rootItemPathComponents_ = std::move(components);
  didChangeValueForKey("rootItemPathComponents");
}

void ItemBrowserControllerModel::rootItemControlClick(size_t componentIndex) {
  // A click with an index past the current components is ignored.
  if (componentIndex >= rootItemPathComponents_.size()) return;
  // Copied: entering the root rebuilds the components.
  FullyQualifiedIdentifierRef identifier = rootItemPathComponents_[componentIndex].representedObject;
  setRootItemID(identifier);
}

bool ItemBrowserControllerModel::revealItemsAtPaths(const std::vector<std::string>& paths) {
  // Paths are resolved as items of this installation's own client; the other overload takes any
  // mapping.
  ClientIdentifierRef client = ClientIdentifier::installationClient();
  return revealItemsAtPaths(paths,
                            [&](const std::string& path) { return fullyQualifiedIdentifierWithPath(path, client); });
}

bool ItemBrowserControllerModel::revealItemsAtPaths(
    const std::vector<std::string>& paths,
    const std::function<FullyQualifiedIdentifierRef(const std::string&)>& identifierForPath) {
  // A snapshot needs an active view, so before opening and after closing the answer is false.
  ItemBrowserSnapshotRef snapshot = activeViewController_ ? activeViewController_->newSnapshot() : nullptr;
  if (!snapshot || !dataModel_ || !dataModel_->isOpen()) return false;
  try {
    snapshot->fabricateSelectedItems(paths, identifierForPath);
  } catch (const KLException& e) {
    // Only items without a common container are reported as false; any other exception is passed
    // on. Either way the root and the view are still untouched, as both are changed further down.
    if (e.reason() != ItemBrowserSnapshot::kNoCommonContainerReason) throw;
    return false;
  }
  // The root is entered before the view restores, because the fabricated selection belongs to that
  // root.
  dataModel_->setItemBrowserRootToNodeID(snapshot->rootNodeID());
  activeViewController_->setSnapshot(snapshot);
  activeViewController_->restoreSnapshot();
  return true;
}

// ---- History ----

void ItemBrowserControllerModel::applyRootItemID(const FullyQualifiedIdentifierRef& identifier) {
  // Goes the same way as a root chosen by hand, so the root being left reaches history_ here too.
  setRootItemID(identifier);
}

void ItemBrowserControllerModel::applyLayerRange(int64_t from, int64_t to) {
  // Nothing is pushed directly; the model's notification leads to didChangeLayers(), which records
  // the old range.
  if (dataModel_) dataModel_->setFirstLayer(from, to);
}

void ItemBrowserControllerModel::didChangeLayers(const Notification& notification) {
  // A key missing from userInfo gives the fallback, so a notification without the old range pushes
  // 0 and -1.
  auto value = [&](const char* key, int64_t fallback) {
    auto found = notification.userInfo.find(key);
    return found == notification.userInfo.end() ? fallback : found->second.intValue(fallback);
  };
  history_.pushHistoryForLayers(value(BrowserDataModel::kOldFromKey, 0), value(BrowserDataModel::kOldToKey, -1));
  if (window_) window_->timelineHistoryChanged();
}

// ---- Timelines ----

void ItemBrowserControllerModel::timelinePositionsChanged() {
  if (window_) window_->timelinePositionsChanged();
}

TimelineMap ItemBrowserControllerModel::timelineMapToPresent(bool showingTimelines, bool layerBrowserVisible) const {
  // An empty map stands for nothing to draw, and the view is not asked for its timelines unless
  // they would be seen.
  if (!activeViewController_ || !showingTimelines || !layerBrowserVisible) return {};
  return activeViewController_->timelineMap();
}

FullyQualifiedIdentifierList ItemBrowserControllerModel::selectedTimelineIdentifiers() const {
  FullyQualifiedIdentifierList identifiers;
  for (const auto& item : selectedItems_)
    if (item) identifiers.push_back(item->likeItemIdentifier());
  return identifiers;
}

void ItemBrowserControllerModel::didChangeViewCriteria(const RepositoryViewCriteria& criteria,
                                                       const RepositoryViewCriteria* old) {
  // Missing old criteria count as timelines hidden: first criteria that show timelines cause a
  // refresh, first criteria that hide them do not.
  const bool before = old ? old->showingTimeslines() : false;
  if (before != criteria.showingTimeslines()) timelinePositionsChanged();
}

// ---- View state ----

std::optional<std::vector<std::string>> ItemBrowserControllerModel::persistantStateKeyPaths() const {
  // Each name has to match a key registered in keyPathRegistry(). The history is not listed and so
  // is not part of the saved state.
  return std::vector<std::string>{"viewIndex", "iconViewController", "listViewController", "columnViewController",
                                  "persistentRootID"};
}

const KeyPathRegistry& ItemBrowserControllerModel::keyPathRegistry() const {
  using Self = ItemBrowserControllerModel;
  // Built once, on the first call, and shared by all instances. The accessors therefore take the
  // controller as an argument and must not capture this.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemBrowserController");
    r.value<Self>(
        "viewIndex", [](const Self& c) { return int64_t(c.viewIndex()); },
        [](Self& c, const PlistValue& v) {
          if (v.isNumber()) c.setViewIndex(int(v.intValue()));
        });
    r.value<Self>(
        "persistentRootID",
        [](const Self& c) {
          // A null identifier is written as an empty value, which the setter below accepts as a
          // request to clear it.
          return c.persistentRootID() ? PlistValue(PlistObjectRef(c.persistentRootID())) : PlistValue();
        },
        [](Self& c, const PlistValue& v) {
          // A stored value of another kind leaves the root alone.
          const PlistObjectRef* object = v.object();
          auto identifier = object ? std::dynamic_pointer_cast<const FullyQualifiedIdentifier>(*object) : nullptr;
          if (identifier || v.isNone()) c.setPersistentRootID(identifier);
        });
    // Registered without a setter, so both history flags can be read and observed by key but not
    // set.
    r.value<Self>("history", [](const Self& c) { return c.history(); });
    r.value<Self>("historyRedo", [](const Self& c) { return c.historyRedo(); });
    // The names have to stand in the same order as controllers_, since the index alone ties a name
    // to its view.
    const char* controllerKeys[] = {"iconViewController", "listViewController", "columnViewController"};
    for (size_t i = 0; i < 3; ++i)
      r.child<Self>(controllerKeys[i], [i](const Self& c) -> KeyValueObservable* { return c.controllers_[i].get(); });
    // selectedRealItems is computed from selectedItems_ and never announced by itself; this makes
    // a change of selectedItems count as a change of it too.
    r.affecting("selectedRealItems", {kSelectedItemsKey});
    return r;
  }();
  return registry;
}

}  // namespace kavrell
