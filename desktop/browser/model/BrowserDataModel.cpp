/*
 * Turns an open repository package into the item trees and layer rows a browser view shows, for
 * one chosen range of layers. The range and the view criteria yield a composite layer root, and
 * both browser roots are built from that composite, so it has to be renewed before they are.
 * Opening publishes the package, then the open state, then the derived data; closing stops the
 * scanners, waits for the open locks and only then drops the data. Separate locks cover the
 * package, the composite, the criteria and the roots. Search results flow back into the item tree
 * through a coalesced queue drained on the main queue.
 */
#include "desktop/browser/model/BrowserDataModel.h"

#include "foundation/NameComparison.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "desktop/browser/model/DataModelChangeNotification.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/LayerMembershipScanner.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchScanner.h"
#include "desktop/shell/model/IdleNotificationQueue.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// The first 16 bytes of a collation key as two big-endian words, padded with zeros (which
// keys never hold): most comparisons of two names end on these, without reaching the keys.
using KeyHead = std::array<uint64_t, 2>;

// Byte n goes to word n / 8, the earliest byte highest, so comparing the words as numbers orders
// them as comparing the bytes would. The key "AB" gives 0x4142000000000000 and 0. The cast to
// uint8_t keeps bytes above 0x7F from being sign-extended over the others.
KeyHead headOfKey(std::string_view key) {
  KeyHead head{0, 0};
  for (size_t n = 0; n < std::min<size_t>(key.size(), 16); ++n)
    head[n / 8] |= uint64_t(uint8_t(key[n])) << (8 * (7 - n % 8));
  return head;
}


constexpr const char* kItemBrowserRootKey = "itemBrowserRoot";
constexpr const char* kVolsBrowserRootKey = "volsBrowserRoot";
constexpr const char* kLayerItemsKey = "layerItems";

// The range (first, last) brought within a layer count: first within the layers (0
// when there are none, so that no composite names a layer that does not exist), and a
// last that reaches the newest layer stored as -1.
std::pair<int64_t, int64_t> clampedRange(int64_t first, int64_t last, int64_t count) {
  // With five layers, (7, 9) becomes (4, -1), (1, 3) stays as it is, (1, 4) becomes (1, -1) and
  // (3, 1) becomes (3, 3). With no layers every request ends as (0, -1).
  first = std::max<int64_t>(first, 0);
  if (first >= count) first = std::max<int64_t>(count - 1, 0);
  if (last != -1) {
    int64_t m = std::max(last, first);
    last = m < count - 1 ? m : -1;
  }
  return {first, last};
}

}  // namespace

// The model has to live in a shared_ptr, because its locks, roots and scanners are made with
// shared_from_this(). Null criteria are replaced by default ones, and the sort is set here so that
// sortItems() works before a repository is opened.
std::shared_ptr<BrowserDataModel> BrowserDataModel::make(std::shared_ptr<RepositoryViewCriteria> criteria) {
  auto model = std::make_shared<BrowserDataModel>();
  model->viewCriteria_ = criteria ? std::move(criteria) : std::make_shared<RepositoryViewCriteria>();
  model->setItemSortForViewCriteria(model->viewCriteria_.get());
  return model;
}

BrowserDataModel::BrowserDataModel()
    : ownCenter_(std::make_unique<NotificationCenter>()),
      lazyItemsOperationQueue_(DispatchQueue::serial("BrowserDataModel.lazyItems")),
      lazyGeneration_(std::make_shared<std::atomic<uint64_t>>(0)) {
  notificationCenter_ = ownCenter_.get();
  // The idle queue is bound to the private center itself, not to notificationCenter_, so clearing
  // that pointer during opening does not reach it.
  activeItemsNotificationQueue_ = std::make_unique<IdleNotificationQueue>(*ownCenter_);
}

// The scanners stop first, and an exception from them is logged because a destructor must not let
// it out. Then waiting lazy operations are cancelled and the running one is awaited.
BrowserDataModel::~BrowserDataModel() {
  try {
    if (searchScanner_) searchScanner_->stopSearch();
    if (layerMembershipScanner_) layerMembershipScanner_->stop();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  cancelLazyItemOperations();
  // The last reference may be released by an operation on the lazy queue itself; a sync from there
  // would wait for the very block it runs in, so the wait is skipped.
  if (!lazyItemsOperationQueue_.isCurrent()) waitForLazyItemOperations();
}

// ---- Opening and closing ----

void BrowserDataModel::didOpenRepository(const std::shared_ptr<RepositoryPackage>& repository) {
  {
    // The package is stored before the state turns to kOpen, so a thread that sees the open state
    // also finds the repository.
    std::lock_guard guard(repositoryGuard_);
    repository_ = repository;
  }
  stateLock_.lock();
  stateLock_.unlockWithCondition(kOpen);
  // Observers of the private center hear nothing of the initial build.
  notificationCenter_ = nullptr;
  // Puts the center back even when one of the build steps throws. The assignment further down does
  // the same earlier, so that observers of the open notification already find the center in place.
  struct Reattach {
    BrowserDataModel& model;
    ~Reattach() { model.notificationCenter_ = model.ownCenter_.get(); }
  } reattach{*this};
  // The order matters: the range must fit this archive before layers are composited from it, the
  // roots need the composite, and setting the item root updates the inclusion marks of the layer
  // rows, which must exist by then. The null identifier selects the composite itself as root.
  clampStoredRange();
  recompositeLayers();
  buildLayerItems();
  setItemBrowserRootToNodeID(nullptr);
  reloadVolsRoot();
  setLayerFilterForViewCriteria(viewCriteria_.get());
  setItemSortForViewCriteria(viewCriteria_.get());
  notificationCenter_ = ownCenter_.get();
  NotificationCenter::defaultCenter().post(kOpenNotification, notificationObject());
}

// Fits the stored range to the layers of the repository just set, without a change notification. A
// stored (3, 6) becomes (3, -1) in an archive of five layers.
void BrowserDataModel::clampStoredRange() {
  auto [first, last] = clampedRange(firstLayer_, lastLayer_, maxLayer() + 1);
  firstLayer_ = first;
  lastLayer_ = last;
}

// Blocks while any open lock is held, so it must not be called by code that holds one itself.
// Until the wait ends, the repository, the roots and the composite stay in place for the lock
// holders. The stored layer range is kept and is clamped again at the next opening.
void BrowserDataModel::willCloseRepository() {
  shutdownScanner();
  if (layerMembershipScanner_) {
    layerMembershipScanner_->stop();
    layerMembershipScanner_.reset();
  }
  transitionToClosedState();
  {
    std::lock_guard guard(repositoryGuard_);
    repository_.reset();
  }
  setItemBrowserRoot(nullptr);
  setVolsBrowserRoot(nullptr);
  willChangeValueForKey(kLayerItemsKey);
  layerItems_.clear();
  didChangeValueForKey(kLayerItemsKey);
  {
    std::lock_guard guard(compositeNodeGuard_);
    compositeNode_.reset();
  }
  NotificationCenter::defaultCenter().post(kCloseNotification, notificationObject());
}

std::shared_ptr<RepositoryPackage> BrowserDataModel::repository() const {
  std::lock_guard guard(repositoryGuard_);
  return repository_;
}

// Asks both the model's state and the package. While the model is kClosing this is already false,
// though lock holders may still be finishing with the repository.
bool BrowserDataModel::isOpen() const {
  if (stateLock_.condition() != kOpen) return false;
  auto archive = repository();
  return archive && archive->isOpen();
}

bool BrowserDataModel::hasItems() const {
  auto archive = repository();
  auto layers = archive && archive->isOpen() ? archive->layerSet() : nullptr;
  return layers && layers->count() > 0;
}

// ---- Criteria ----

void BrowserDataModel::setViewCriteria(std::shared_ptr<RepositoryViewCriteria> criteria) {
  // Ends a running search, then swaps the criteria under the creation lock, so they cannot change
  // while recompositeLayers() builds. That method takes the two locks in the same order. Filter,
  // sort and roots are not touched here; viewCriteriaDidChange() brings them up to date.
  shutdownScanner();
  std::lock_guard guard(itemCreationCriteriaLock_);
  std::lock_guard criteriaGuard(criteriaGuard_);
  viewCriteria_ = std::move(criteria);
}

// Uses a small guard of its own rather than the creation lock, since recompositeLayers() calls
// this while it holds the creation lock.
std::shared_ptr<RepositoryViewCriteria> BrowserDataModel::viewCriteria() const {
  std::lock_guard guard(criteriaGuard_);
  return viewCriteria_;
}

void BrowserDataModel::viewCriteriaDidChangeNotification(const Notification& notification) {
  auto criteria = viewCriteria();
  if (!criteria) return;
  auto old = RepositoryViewCriteria::oldCriteriaOf(notification);
  viewCriteriaDidChange(*criteria, old.get());
}

// The composite comes first because both reloads read it. Nothing happens unless the model is
// open, as recompositeLayers() throws without an open repository.
void BrowserDataModel::reloadRoots() {
  if (!isOpen()) return;
  recompositeLayers();
  reloadBrowserRoot();
  reloadVolsRoot();
}

void BrowserDataModel::applyVisibilityToRoots() {
  if (auto root = itemBrowserRoot()) root->applyVisibility();
  if (auto root = volsBrowserRoot()) root->applyVisibility();
}

// Does the least work the change allows. Without old criteria everything is reloaded. With them,
// only a change of showDeletedItems needs a new composite, since that flag goes into building it;
// other filter changes just hide or show items already loaded.
void BrowserDataModel::viewCriteriaDidChange(const RepositoryViewCriteria& criteria, const RepositoryViewCriteria* old) {
  if (!old) {
    setLayerFilterForViewCriteria(&criteria);
    reloadRoots();
  } else {
    if (criteria.showAllLayers() != old->showAllLayers()) setLayerFilterForViewCriteria(&criteria);
    if (criteria.showDeletedItems() != old->showDeletedItems())
      reloadRoots();
    else if (!criteria.isItemFilteringEqualToCriteria(old))
      applyVisibilityToRoots();
  }
  if (!criteria.isSortOrderEqualToCriteria(old)) setItemSortForViewCriteria(&criteria);
  // While searching, a new search or a switch of showOnlyHot changes which items are to be seen
  // even where the item filter stayed equal, so visibility is applied once more.
  if (criteria.isSearching() &&
      (!criteria.isSearchEqualToCriteria(old) || (old && criteria.showOnlyHot() != old->showOnlyHot())))
    applyVisibilityToRoots();
}

// ---- Open locks ----

std::unique_ptr<DataModelOpenLock> BrowserDataModel::aquireLock() {
  // The lock is granted in any state and does not open anything; it only holds up a later close.
  // The plain unlock leaves the condition as it was.
  stateLock_.lock();
  ++lockCount_;
  stateLock_.unlock();
  return std::make_unique<DataModelOpenLock>(shared_from_this());
}

// The last release during a close moves the condition to kClosed, which wakes
// transitionToClosedState(). With two locks held, the first release goes from 2 to 1 and keeps
// kClosing, the second reaches 0 and sets kClosed. A release at count 0 changes nothing.
void BrowserDataModel::releaseLock() {
  stateLock_.lock();
  long condition = stateLock_.condition();
  if (lockCount_ > 0) {
    --lockCount_;
    if (lockCount_ == 0 && condition == kClosing) condition = kClosed;
  }
  stateLock_.unlockWithCondition(condition);
}

uint64_t BrowserDataModel::lockCount() const {
  stateLock_.lock();
  uint64_t count = lockCount_;
  stateLock_.unlock();
  return count;
}

long BrowserDataModel::state() const { return stateLock_.condition(); }

// With no locks held the state goes straight from kOpen to kClosed. Otherwise it passes through
// kClosing, and the calling thread sleeps until releaseLock() brings the count to 0.
void BrowserDataModel::transitionToClosedState() {
  stateLock_.lock();
  if (stateLock_.condition() != kOpen) {
    stateLock_.unlock();  // a model that was not open keeps its state
    return;
  }
  if (lockCount_ > 0) {
    stateLock_.unlockWithCondition(kClosing);
    // Returns with the state lock held again, which is why the unlock below serves both paths.
    stateLock_.lockWhenCondition(kClosed);  // the last freed lock sets it
  }
  stateLock_.unlockWithCondition(kClosed);
}

// ---- Layer range ----

int64_t BrowserDataModel::firstLayer() const { return repository() ? firstLayer_ : 0; }

// A stored -1 means the newest layer, whatever its number is now, so the range keeps reaching the
// end when layers are added. Callers get the real number, or 0 without a repository.
int64_t BrowserDataModel::lastLayer() const {
  if (!repository()) return 0;
  return lastLayer_ == -1 ? maxLayer() : lastLayer_;
}

// The index of the newest layer, or -1 when there is no layer at all; adding 1 therefore gives the
// layer count in either case.
int64_t BrowserDataModel::maxLayer() const {
  auto archive = repository();
  auto layers = archive ? archive->layerSet() : nullptr;
  return layers ? int64_t(layers->count()) - 1 : -1;
}

// Returns false when the clamped range equals the stored one, so asking for layers past the end
// twice notifies once at most. In a model that is not open only the numbers are stored.
bool BrowserDataModel::setFirstLayer(int64_t first, int64_t last) {
  auto [f, l] = clampedRange(first, last, maxLayer() + 1);
  if (f == firstLayer_ && l == lastLayer_) return false;
  // The notification is given the old range, so this must come before the fields are overwritten.
  beginChangeNotification().changingLayersRangeFromFirst(firstLayer_, lastLayer_);
  firstLayer_ = f;
  lastLayer_ = l;
  try {
    if (isOpen()) {
      recompositeLayers();
      reloadBrowserRoot();
      reloadVolsRoot();
    }
  } catch (...) {
    // Every begin needs its conclude, or the shared change notification would stay active for
    // later changes. The new range stays stored although the reload failed.
    concludeChangeNotification();
    throw;
  }
  concludeChangeNotification();
  return true;
}

bool BrowserDataModel::isFirstLayerFirst() const { return firstLayer() == 0; }

bool BrowserDataModel::isLastLayerLast() const {
  if (!repository()) return lastLayer() == 0;
  return lastLayer_ == -1 || lastLayer_ + 1 == maxLayer() + 1;
}

bool BrowserDataModel::isAllLayers() const { return isFirstLayerFirst() && isLastLayerLast(); }

// Gives no date for an index outside the layers, which covers the -1 that maxLayer() returns for
// an empty archive, and none when reading the layer throws.
std::optional<PlistDate> BrowserDataModel::dateOfLayerAtIndex(int64_t index) const {
  auto archive = repository();
  auto layers = archive ? archive->layerSet() : nullptr;
  if (!layers || index < 0 || index >= int64_t(layers->count())) return std::nullopt;
  try {
    return layers->layerAtIndex(size_t(index))->sessionDate();
  } catch (const std::exception& e) {
    Logr::log(kLogCurious, e);
    return std::nullopt;
  }
}

std::optional<PlistDate> BrowserDataModel::minLayerDate() const { return dateOfLayerAtIndex(0); }
std::optional<PlistDate> BrowserDataModel::maxLayerDate() const { return dateOfLayerAtIndex(maxLayer()); }

// Needs an open repository and throws a Bug exception otherwise. If compositing fails, the model
// is left with no composite, and compositeNode() returns null until a later call succeeds.
void BrowserDataModel::recompositeLayers() {
  auto archive = repository();
  if (!archive) throw KLException(KLException::Bug, "cannot recomposite a nil repository");
  auto layers = archive->layerSet();
  if (!layers || !archive->isOpen()) throw KLException(KLException::Bug, "cannot set layers in a closed layer set");
  // Held for the whole build, so code between lockComposite() and unlockComposite() never has the
  // composite replaced under it. The creation lock is taken second and keeps the criteria fixed
  // meanwhile.
  std::lock_guard composite(compositeLock_);
  std::lock_guard criteria(itemCreationCriteriaLock_);
  {
    // This guard covers only the change of the pointer, so compositeNode() does not wait for a
    // long build; it returns null in the meantime. Dropping the old composite first also lets it
    // go before the new one is built, unless someone else still holds it.
    std::lock_guard guard(compositeNodeGuard_);
    compositeNode_.reset();
  }
  int64_t first = isAllLayers() ? 0 : firstLayer();
  int64_t last = isAllLayers() ? maxLayer() : lastLayer();
  auto current = viewCriteria();
  auto root = layers->compositeLayersFrom(first, last, current && current->showDeletedItems());
  std::lock_guard guard(compositeNodeGuard_);
  compositeNode_ = std::move(root);
}

void BrowserDataModel::lockComposite() { compositeLock_.lock(); }
void BrowserDataModel::unlockComposite() { compositeLock_.unlock(); }

std::shared_ptr<LayerRoot> BrowserDataModel::compositeNode() const {
  std::lock_guard guard(compositeNodeGuard_);
  return compositeNode_;
}

// ---- Layer rows ----

void BrowserDataModel::buildLayerItems() {
  // The rows are complete before the change is announced. A row's number is its layer's index in
  // the set, which the row and layer lookups below rely on: numbers rise along the list.
  std::vector<std::shared_ptr<LayerRowItem>> rows;
  auto archive = repository();
  auto layers = archive ? archive->layerSet() : nullptr;
  if (layers) {
    auto sessions = layers->layers();
    rows.reserve(sessions.size());
    for (size_t k = 0; k < sessions.size(); ++k) rows.push_back(LayerRowItem::make(sessions[k], int64_t(k)));
  }
  willChangeValueForKey(kLayerItemsKey);
  layerItems_ = std::move(rows);
  didChangeValueForKey(kLayerItemsKey);
}

std::vector<std::shared_ptr<LayerRowItem>> BrowserDataModel::layerItems() const { return layerItems_; }

// With the filter on, only rows whose layer holds the current root item are returned, as last
// marked by updateLayerInclusion(). Row indexes then differ from layer numbers.
std::vector<std::shared_ptr<LayerRowItem>> BrowserDataModel::visibleLayerItems() const {
  if (!filterIncludedRows_) return layerItems_;
  std::vector<std::shared_ptr<LayerRowItem>> rows;
  for (const auto& row : layerItems_)
    if (row->includesRootItem()) rows.push_back(row);
  return rows;
}

// Marks each layer row by whether its layer holds the browser root's item, and announces just the
// rows whose mark changed. It reads the current root, so it has to run after the root is set.
void BrowserDataModel::updateLayerInclusion() {
  auto root = itemBrowserRoot();
  auto identifier = root ? root->likeItemIdentifier() : nullptr;
  std::vector<size_t> changed;
  for (size_t k = layerItems_.size(); k-- > 0;) {
    bool included = layerItems_[k]->containsNodeIdentifiedBy(identifier);
    if (included != layerItems_[k]->includesRootItem()) {
      layerItems_[k]->setIncludesRootItem(included);
      changed.push_back(k);
    }
  }
  if (changed.empty()) return;
  // The loop above ran from the highest index down; the indexes are announced in rising order.
  std::sort(changed.begin(), changed.end());
  // The filtered rows follow the inclusion when the filter is on.
  if (filterIncludedRows_) willChangeValueForKey("visibleLayerItems");
  willChange(KeyValueChangeKind::Replacement, changed, kLayerItemsKey);
  didChange(KeyValueChangeKind::Replacement, changed, kLayerItemsKey);
  if (filterIncludedRows_) didChangeValueForKey("visibleLayerItems");
}

// The flag is the reverse of showAllLayers, and null criteria show all rows. An unchanged flag
// returns early, so observers are not told for nothing.
void BrowserDataModel::setLayerFilterForViewCriteria(const RepositoryViewCriteria* criteria) {
  bool included = criteria && !criteria->showAllLayers();
  if (included == filterIncludedRows_) return;
  willChangeValueForKey("visibleLayerItems");
  filterIncludedRows_ = included;
  didChangeValueForKey("visibleLayerItems");
}

// A start and a length, not two ends: layers 2 to 4 give {2, 3}. In an archive without layers the
// last layer is -1 and the length comes out as 0.
IndexRange BrowserDataModel::unshadedRange() const {
  int64_t first = firstLayer();
  int64_t last = lastLayer();
  return {uint64_t(first), uint64_t(std::max<int64_t>(last - first + 1, 0))};
}

// The layer range as a start and a length in visible rows. With rows for layers 0, 2, 5 and 7 and
// a range of 2 to 5, the first loop stops at row 1 and the second at row 2, giving {1, 2}.
std::pair<int64_t, int64_t> BrowserDataModel::visibleUnshadedRange() const {
  auto rows = visibleLayerItems();
  int64_t first = firstLayer();
  int64_t last = lastLayer();
  int64_t count = int64_t(rows.size());
  int64_t location = first;
  int64_t start = count;
  for (int64_t r = 0; r < count; ++r) {
    if (rows[size_t(r)]->number() >= first) {
      location = r;
      start = r;
      break;
    }
  }
  int64_t end = last;
  for (int64_t r = start; r < count; ++r) {
    if (rows[size_t(r)]->number() >= last) {
      end = r;
      break;
    }
  }
  // When no row reaches the last layer, end still holds a layer number, which is never below the
  // last row's index, so the minimum picks the last row. Rows for layers 0 and 2 with the range 2
  // to 5 give min(5, 1) - 1 + 1, a length of 1.
  return {location, std::min(end, count - 1) - location + 1};
}

// Positions outside the rows map to values just outside the layers: -1 above the first row, the
// layer count below the last. With rows for layers 0, 2 and 5 of six, row 1 gives 2 and row 3
// gives 6.
int64_t BrowserDataModel::layerOfRow(int64_t row) const {
  if (row < 0) return -1;
  auto rows = visibleLayerItems();
  if (row < int64_t(rows.size())) return rows[size_t(row)]->number();
  return maxLayer() + 1;
}

// A layer without a visible row maps to the closest visible row before it, or to -1 if there is
// none. With rows for layers 0, 2 and 5, layer 3 gives row 1 and layer 9 gives row 2.
int64_t BrowserDataModel::rowOfLayer(int64_t layer) const {
  auto rows = visibleLayerItems();
  if (rows.empty()) return -1;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r]->number() == layer) return int64_t(r);
    if (rows[r]->number() > layer) return int64_t(r) - 1;
  }
  return int64_t(rows.size()) - 1;
}

// ---- Browser roots ----

std::shared_ptr<ItemBrowserContainer> BrowserDataModel::itemBrowserRoot() const {
  std::lock_guard guard(rootsLock_);
  return itemBrowserRoot_;
}

void BrowserDataModel::setItemBrowserRoot(std::shared_ptr<ItemBrowserContainer> root) {
  // Both change calls stand outside rootsLock_, because reading the key, by the getter or through
  // the key-path registry, takes that lock.
  willChangeValueForKey(kItemBrowserRootKey);
  {
    std::lock_guard guard(rootsLock_);
    itemBrowserRoot_ = std::move(root);
  }
  didChangeValueForKey(kItemBrowserRootKey);
}

std::shared_ptr<ItemBrowserRoot> BrowserDataModel::volsBrowserRoot() const {
  std::lock_guard guard(rootsLock_);
  return volsBrowserRoot_;
}

void BrowserDataModel::setVolsBrowserRoot(std::shared_ptr<ItemBrowserRoot> root) {
  willChangeValueForKey(kVolsBrowserRootKey);
  {
    std::lock_guard guard(rootsLock_);
    volsBrowserRoot_ = std::move(root);
  }
  didChangeValueForKey(kVolsBrowserRootKey);
}

// The search state is evaluated before the root is published, so a root made in the middle of a
// search starts with a state of its own.
std::shared_ptr<ItemBrowserContainer> BrowserDataModel::makeRootForNode(const LayerNodeRef& node) {
  auto root = ItemBrowserNode::rootNodeForLayerNode(node, shared_from_this());
  if (root) root->evaluateSearchState();
  return root;
}

// Falls back upwards: for an item B in A that the chosen layers do not hold, B is looked up in
// vain and then A is returned. A null identifier, or one with no ancestor in the composite, gives
// the composite itself. The result is null only when there is no composite.
LayerContainerNodeRef BrowserDataModel::nearestContainerInComposite(FullyQualifiedIdentifierRef identifier) const {
  auto composite = compositeNode();
  if (!composite) return nullptr;
  // The item itself, else the closest of its ancestors that the composite holds.
  for (; identifier; identifier = identifier->fullyQualifiedIdentifierOfParent()) {
    LayerNodeRef node;
    try {
      node = composite->nodeIdentifiedBy(identifier);
    } catch (const std::exception& e) {
      // A lookup that throws counts as not found, and the search goes on with the parent.
      Logr::log(kLogCurious, e);
    }
    if (node) {
      if (auto container = node->containerNode()) return container;
    }
  }
  return composite;
}

void BrowserDataModel::setItemBrowserRootToNodeID(const FullyQualifiedIdentifierRef& identifier) {
  auto node = nearestContainerInComposite(identifier);
  auto current = itemBrowserRoot();
  // Compares the nodes themselves, not their identifiers, so the same item from a newer composite
  // still gets a new root.
  if (current && node == current->layerNode()) return;
  setItemBrowserRoot(node ? makeRootForNode(node) : nullptr);
  updateLayerInclusion();
}

// Keeps the view on the same item after a new composite, or on its closest ancestor if the item is
// no longer there.
void BrowserDataModel::reloadBrowserRoot() {
  auto current = itemBrowserRoot();
  auto identifier = current ? current->likeItemIdentifier() : nullptr;
  auto node = nearestContainerInComposite(identifier);
  if (!node) {
    setItemBrowserRoot(nullptr);
    return;
  }
  auto found = node->fullyQualifiedIdentifier();
  bool sameItem = identifier && found && found->isEqual(*identifier);
  // Replacing the node in place keeps the root object, so no change of the root key is announced
  // from here. It is done only for a plain container showing the same item; owner and archive
  // roots are made anew.
  if (current && sameItem && !std::dynamic_pointer_cast<ItemBrowserOwner>(current) &&
      !std::dynamic_pointer_cast<ItemBrowserRoot>(current)) {
    current->replaceLayerNode(node);  // loaded children are merged, not rebuilt
    return;
  }
  setItemBrowserRoot(makeRootForNode(node));
}

void BrowserDataModel::reloadVolsRoot() {
  auto root = std::dynamic_pointer_cast<ItemBrowserRoot>(
      ItemBrowserNode::browserNodeForLayerNode(compositeNode(), nullptr, shared_from_this()));
  // Set before the root is published, so observers never meet it without this setting. If the
  // composite yields no ItemBrowserRoot, the key becomes null.
  if (root) root->setStumpsOnly(true);
  setVolsBrowserRoot(std::move(root));
}

// Comparator and descriptors are replaced together, since sortItems() wants both. Null criteria
// leave the present sort alone. Lists already sorted are not reordered here; observers of the key
// can do that.
void BrowserDataModel::setItemSortForViewCriteria(const RepositoryViewCriteria* criteria) {
  if (!criteria) return;
  willChangeValueForKey("itemSortComparator");
  itemSortComparator_ = criteria->sortComparator();
  itemSortDescriptors_ = std::make_shared<const std::vector<ItemSortDescriptor>>(criteria->sortDescriptors());
  didChangeValueForKey("itemSortComparator");
}

BrowserDataModel::ItemComparator BrowserDataModel::itemSortComparator() const { return itemSortComparator_; }

// Sorts the nodes in place and returns true, or leaves them alone and returns false when no sort
// has been set.
bool BrowserDataModel::sortItems(std::vector<std::shared_ptr<ItemBrowserNode>>& nodes) const {
  if (!itemSortComparator_ || !itemSortDescriptors_) return false;
  // Each node's values for the descriptors, and the collation keys of its names, made
  // once: a big folder's sort otherwise looks them up through the key-path registry and
  // collates the names again at every comparison.
  const auto& descriptors = *itemSortDescriptors_;
  const size_t width = descriptors.size();
  std::vector<bool> byName(width);
  for (size_t k = 0; k < width; ++k) byName[k] = descriptors[k].comparesNames();
  std::vector<PlistValue> values(nodes.size() * width);
  std::vector<std::string> nameKeys(nodes.size() * width);
  std::vector<KeyHead> nameHeads(nodes.size() * width);
  for (size_t n = 0; n < nodes.size(); ++n) {
    for (size_t k = 0; k < width; ++k) {
      // The tables are laid out node by node: with three descriptors, descriptor 1 of node 2 is at
      // 2 * 3 + 1 = 7. A key the node's registry does not know leaves a null value there.
      const size_t at = n * width + k;
      const KeyPathRegistry::Entry* entry = nodes[n]->keyPathRegistry().find(descriptors[k].key);
      if (entry && entry->get) values[at] = entry->get(*nodes[n]);
      if (!byName[k] || !values[at].string()) continue;
      nameKeys[at] = finderLikeSortKey(*values[at].string());
      nameHeads[at] = headOfKey(nameKeys[at]);
    }
  }
  auto compareAt = [&](size_t a, size_t b, size_t k) {
    const size_t atA = a * width + k, atB = b * width + k;
    const PlistValue& valueOfA = values[atA];
    const PlistValue& valueOfB = values[atB];
    // Collation keys exist only for string values under a name descriptor; any other pair goes to
    // the descriptor's general comparison.
    if (!byName[k] || !valueOfA.string() || !valueOfB.string()) return descriptors[k].compare(valueOfA, valueOfB);
    // Differing heads settle the order without touching the strings. Equal heads prove nothing, as
    // longer keys may differ after byte 16, so the full keys are compared then. The direction is
    // applied by hand here, while the results of compare and compareNames are used as they come.
    if (nameHeads[atA] != nameHeads[atB]) {
      int order = nameHeads[atA] < nameHeads[atB] ? -1 : 1;
      return descriptors[k].ascending ? order : -order;
    }
    return descriptors[k].compareNames(*valueOfA.string(), nameKeys[atA], *valueOfB.string(), nameKeys[atB]);
  };
  // Indexes are sorted instead of nodes because the tables are addressed by a node's original
  // position, which must not move during the sort. The sort is stable, so nodes equal under all
  // descriptors keep their order.
  std::vector<size_t> order(nodes.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      int compared = compareAt(a, b, k);
      if (compared != 0) return compared < 0;
    }
    return false;
  });
  std::vector<std::shared_ptr<ItemBrowserNode>> sorted;
  sorted.reserve(nodes.size());
  // Each index occurs once, so every pointer is moved out exactly once before the emptied list is
  // replaced.
  for (size_t n : order) sorted.push_back(std::move(nodes[n]));
  nodes = std::move(sorted);
  return true;
}

// ---- Search and membership ----

std::shared_ptr<SearchScanner> BrowserDataModel::searchScanner() {
  // Made on first use and again after shutdownScanner(), which drops the old one.
  if (!searchScanner_) searchScanner_ = std::make_shared<SearchScanner>(shared_from_this());
  return searchScanner_;
}

void BrowserDataModel::shutdownScanner() {
  if (!searchScanner_) return;
  searchScanner_->stopSearch();
  searchScanner_.reset();
}

bool BrowserDataModel::isSearching() const { return searchScanner_ && searchScanner_->isSearching(); }

// Resets every container under the root to an unknown state with zero counts before the start is
// announced, so nothing from an earlier search is shown as a result of this one.
void BrowserDataModel::searchStarted() {
  if (auto root = itemBrowserRoot()) {
    root->containersPerformBlock([](ItemBrowserContainer& container) {
      container.setContainerSearchState(ItemBrowserContainer::kNotKnownYet);
      container.setSearchProgress(0);
      container.setSearchHits(0);
      container.queueSearchProgressUpdate();
    });
  }
  postNotificationName(kSearchDidUpdateNotification, {{"started", PlistValue(true)}});
}

// Only announces the end of the scan; the items keep their search states, unlike after
// searchStopped().
void BrowserDataModel::searchExhausted() {
  postNotificationName(kSearchDidUpdateNotification, {{"exhausted", PlistValue(true)}});
}

void BrowserDataModel::searchStopped() {
  if (auto root = itemBrowserRoot()) {
    root->performBlock([](ItemBrowserNode& node) {
      node.setSearchState(ItemBrowserNode::kNotSearching);
      if (auto* container = dynamic_cast<ItemBrowserContainer*>(&node))
        container->setContainerSearchState(ItemBrowserContainer::kContainerNotSearching);
    });
    // With showOnlyHot on, what is visible depends on the search states just cleared, so the items
    // hidden by the search have to be brought back.
    auto criteria = viewCriteria();
    if (criteria && criteria->showOnlyHot()) root->applyVisibility();
  }
  postNotificationName(kSearchDidUpdateNotification, {{"stopped", PlistValue(true)}});
}

// The container itself is updated at once, its parent only queued: many updated children of one
// parent then cost a single update of it.
void BrowserDataModel::searchUpdatedNodes(const std::vector<LayerContainerNodeRef>& nodes) {
  for (const auto& node : nodes) {
    auto container = updateSearchForContainerNode(node);
    auto parent = container ? container->parent() : nullptr;
    if (parent) parent->queueSearchProgressUpdate();
  }
}

std::shared_ptr<ItemBrowserContainer> BrowserDataModel::updateSearchForContainerNode(const LayerContainerNodeRef& node) {
  auto root = itemBrowserRoot();
  if (!root || !node) return nullptr;
  auto container =
      std::dynamic_pointer_cast<ItemBrowserContainer>(root->itemMatchingIdentifier(node->fullyQualifiedIdentifier(), false, false));
  if (!container) return nullptr;
  container->evaluateSearchState();
  container->evaluateChildSearchStatesIncludingContainers(false);
  // A container known to hold no hit settles everything below it, so the subtree is marked without
  // evaluating each item.
  if (container->containerSearchState() == ItemBrowserContainer::kHoldsNone) {
    for (const auto& child : container->dirNodes()) {
      child->performBlock([](ItemBrowserNode& below) {
        below.setSearchState(ItemBrowserNode::kNameDoesNotMatch);
        if (auto* inner = dynamic_cast<ItemBrowserContainer*>(&below)) {
          // Containers already marked are not queued again, which spares needless progress
          // updates.
          if (inner->containerSearchState() != ItemBrowserContainer::kHoldsNone) {
            inner->setContainerSearchState(ItemBrowserContainer::kHoldsNone);
            inner->queueSearchProgressUpdate();
          }
        }
      });
    }
    for (const auto& child : container->fileNodes()) child->setSearchState(ItemBrowserNode::kNameDoesNotMatch);
  }
  return container;
}

// Collects containers and schedules one drain for all of them. An existing set means that a drain
// is pending or running, so only the call that creates the set dispatches. Containers queued
// during a drain join that drain.
void BrowserDataModel::queueSearchProgressForContainer(const std::shared_ptr<ItemBrowserContainer>& container) {
  if (!container) return;
  bool first = !searchUpdateSet_;
  if (first) searchUpdateSet_ = std::make_shared<std::vector<std::shared_ptr<ItemBrowserContainer>>>();
  if (std::find(searchUpdateSet_->begin(), searchUpdateSet_->end(), container) == searchUpdateSet_->end())
    searchUpdateSet_->push_back(container);
  if (!first) return;
  // A weak reference, so a waiting drain does not keep a discarded model alive.
  std::weak_ptr<BrowserDataModel> weakSelf = shared_from_this();
  DispatchQueue::main().async([weakSelf] {
    if (auto self = weakSelf.lock()) self->drainSearchProgress();
  });
}

void BrowserDataModel::drainSearchProgress() {
  // The search ended before the drain ran, so its queued progress is dropped.
  if (!isSearching()) {
    searchUpdateSet_.reset();
    return;
  }
  // One container at a time, the deepest first: updating a container may queue its
  // parent, which is shallower and so still waits its turn. Every container is updated
  // once, after all of its queued descendants, so its count includes theirs.
  using Queued = std::pair<uint64_t, std::shared_ptr<ItemBrowserContainer>>;
  // Equal depths are told apart by address; otherwise the set would take two containers of one
  // depth for the same entry and lose one. With depths 4 and 2 queued, updating the first may add
  // its parent at depth 3, and the order is 4, 3, 2.
  auto deeperFirst = [](const Queued& a, const Queued& b) {
    return a.first != b.first ? a.first > b.first : a.second.get() < b.second.get();
  };
  std::set<Queued, decltype(deeperFirst)> pending(deeperFirst);
  std::unordered_set<const ItemBrowserContainer*> taken;
  auto takeQueued = [&] {
    if (!searchUpdateSet_) return;
    for (const auto& container : *searchUpdateSet_) {
      if (!taken.insert(container.get()).second) continue;
      auto identifier = container->likeItemIdentifier();
      pending.emplace(identifier ? identifier->length() : 0, container);
    }
    // Cleared, not reset: the set must go on existing while the drain runs, or a container queued
    // by an update would schedule a second drain.
    searchUpdateSet_->clear();
  };
  takeQueued();
  std::shared_ptr<ItemBrowserContainer> shallowest;
  while (!pending.empty()) {
    auto container = pending.begin()->second;
    pending.erase(pending.begin());
    container->updateContainerSearchProgress();
    shallowest = container;  // the order is deepest first
    takeQueued();
  }
  // From here on a new request schedules a drain of its own.
  searchUpdateSet_.reset();
  if (shallowest) {
    // Visibility is applied once, after all counts are final, from the parent of the last and
    // shallowest container, since that container may itself have to appear or vanish there.
    auto parent = shallowest->parent();
    (parent ? parent : shallowest)->applyVisibility();
  }
}

// Made and started on first request. Closing the repository stops and drops it, so a later request
// starts a new scan.
std::shared_ptr<LayerMembershipScanner> BrowserDataModel::layerMembershipScanner() {
  if (!layerMembershipScanner_) {
    layerMembershipScanner_ = std::make_shared<LayerMembershipScanner>(shared_from_this());
    layerMembershipScanner_->start();
  }
  return layerMembershipScanner_;
}

// ---- Notifications and lazy work ----

NotificationCenter* BrowserDataModel::notificationCenter() const { return notificationCenter_.load(); }

// While didOpenRepository() builds, the center is null and the notification is dropped, not kept
// for later.
void BrowserDataModel::postNotificationName(const std::string& name, const PlistDictionary& userInfo) {
  if (auto* center = notificationCenter()) center->post(name, notificationObject(), userInfo);
}

void BrowserDataModel::enqueueItemNotificationWithName(const std::string& name, const NotificationObject& object,
                                                       const PlistDictionary& userInfo) {
  activeItemsNotificationQueue_->enqueueIdleNotificationWithName(name, object, userInfo);
}

// An operation runs only if no cancel came after it was queued: queued at generation 4, it is
// skipped once the counter reads 5. The block holds the counter, not the model, so the check works
// even after the model is gone. A standard exception is logged and does not stop later operations.
void BrowserDataModel::addLazyItemOperation(DispatchBlock operation) {
  auto generation = lazyGeneration_;
  uint64_t queuedAt = generation->load();
  lazyItemsOperationQueue_.async([generation, queuedAt, operation = std::move(operation)] {
    if (generation->load() != queuedAt) return;  // cancelled before it started
    try {
      operation();
    } catch (const std::exception& e) {
      Logr::log(kLogCurious, e);
    }
  });
}

// Affects only operations that have not started; one already running goes on to its end, so code
// that needs quiet must also wait.
void BrowserDataModel::cancelLazyItemOperations() { lazyGeneration_->fetch_add(1); }

// The queue is serial, so an empty block run in sync returns after everything queued before it.
// Calling this from the queue itself would never return.
void BrowserDataModel::waitForLazyItemOperations() { lazyItemsOperationQueue_.sync([] {}); }

// Nested changes share one notification object, so each call must be matched by
// concludeChangeNotification(), also when an exception is thrown. The object is dropped once its
// conclude reports true.
DataModelChangeNotification& BrowserDataModel::beginChangeNotification() {
  if (!activeChangeNotification_) activeChangeNotification_ = std::make_unique<DataModelChangeNotification>(weak_from_this());
  activeChangeNotification_->beginNotification();
  return *activeChangeNotification_;
}

void BrowserDataModel::concludeChangeNotification() {
  if (!activeChangeNotification_) return;
  if (activeChangeNotification_->concludeNotification()) activeChangeNotification_.reset();
}

const KeyPathRegistry& BrowserDataModel::keyPathRegistry() const {
  // Built once and shared by all models, which is why the accessors are handed the model instead
  // of capturing one. The layer keys go through the methods, so a stored -1 is read as the number
  // of the newest layer.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("BrowserDataModel");
    r.child<BrowserDataModel>(kItemBrowserRootKey, [](const BrowserDataModel& m) -> KeyValueObservable* {
      std::lock_guard guard(m.rootsLock_);
      return m.itemBrowserRoot_.get();
    });
    r.child<BrowserDataModel>(kVolsBrowserRootKey, [](const BrowserDataModel& m) -> KeyValueObservable* {
      std::lock_guard guard(m.rootsLock_);
      return m.volsBrowserRoot_.get();
    });
    r.value<BrowserDataModel>("firstLayer", [](const BrowserDataModel& m) { return m.firstLayer(); });
    r.value<BrowserDataModel>("lastLayer", [](const BrowserDataModel& m) { return m.lastLayer(); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
