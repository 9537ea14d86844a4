// BrowserDataModel: one open archive as one archive window sees it: the composite of
// the layers in the visible range (newest first) as a tree of browser nodes that load
// lazily, the layer rows, the window's view criteria, the search and membership
// scanners, a private notification center and a serial queue for lazy item work.
//
// Ownership: the window holds the model by shared_ptr; nodes, scanners and open locks
// refer back to it (nodes weakly). The model holds the archive while it is open.
// Threads: opening, closing, range and criteria changes, roots, rows and notifications
// belong to the main thread. aquireLock/releaseLock, isOpen, the composite lock, the
// root accessors and addLazyItemOperation may be used from any thread; background
// readers hold a DataModelOpenLock while they read and must not wait for the main
// thread meanwhile (closing waits for them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerNode.h"
#include "foundation/KeyValueObserving.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class DataModelChangeNotification;
class DataModelOpenLock;
class IdleNotificationQueue;
class ItemBrowserContainer;
class ItemBrowserNode;
class ItemBrowserRoot;
struct ItemSortDescriptor;
class LayerMembershipScanner;
class LayerRoot;
class LayerRowItem;
class RepositoryPackage;
class RepositoryViewCriteria;
class SearchScanner;

class BrowserDataModel : public KeyValueObservable, public std::enable_shared_from_this<BrowserDataModel> {
 public:
  // Notification names and the user-information keys the model uses.
  static constexpr const char* kOpenNotification = "BDMOpen";                      // default center
  static constexpr const char* kCloseNotification = "BDMClose";                    // default center
  static constexpr const char* kDidChangeLayersNotification = "BDMDidChangeLayers";  // private center
  static constexpr const char* kSearchDidUpdateNotification = "BDMSearchDidUpdate";  // private center
  static constexpr const char* kLayersKey = "layers";
  static constexpr const char* kOldFromKey = "oldFrom";
  static constexpr const char* kOldToKey = "oldTo";

  // Conditions of the state lock.
  enum State : long { kClosed = 0, kClosing = 1, kOpen = 2 };

  // A closed model with the criteria (default criteria when none are given).
  static std::shared_ptr<BrowserDataModel> make(std::shared_ptr<RepositoryViewCriteria> criteria = nullptr);
  // Use make; public for std::make_shared.
  BrowserDataModel();
  // Stops both scanners, cancels the lazy work and waits for the operation that runs.
  ~BrowserDataModel() override;

  // ---- Opening and closing (main thread) ----
  // Builds the model over an open archive and posts "BDMOpen" on the default center.
  void didOpenRepository(const std::shared_ptr<RepositoryPackage>& repository);
  // Stops the scanners, waits for every open lock, drops the archive, the roots and the
  // rows, and posts "BDMClose" on the default center.
  void willCloseRepository();
  std::shared_ptr<RepositoryPackage> repository() const;
  // Open state and the archive open (any thread).
  bool isOpen() const;
  // Archive open with at least one layer.
  bool hasItems() const;

  // ---- Criteria (main thread) ----
  void setViewCriteria(std::shared_ptr<RepositoryViewCriteria> criteria);
  std::shared_ptr<RepositoryViewCriteria> viewCriteria() const;
  // What a "RepositoryViewCriteriaDidChange" asks of the model: new criteria and the
  // state before the change ("Old"; nullptr when not known).
  void viewCriteriaDidChange(const RepositoryViewCriteria& newCriteria, const RepositoryViewCriteria* oldCriteria);
  // The observer of "RepositoryViewCriteriaDidChange" that the window registers with its
  // criteria as object.
  void viewCriteriaDidChangeNotification(const Notification& notification);

  // ---- Open locks (any thread) ----
  // A new lock, counted; its holder asks open() before reading.
  std::unique_ptr<DataModelOpenLock> aquireLock();
  // Called by a lock when it is freed.
  void releaseLock();
  uint64_t lockCount() const;
  // The state lock's condition (State).
  long state() const;

  // ---- Layer range (main thread) ----
  int64_t firstLayer() const;
  // The stored last layer, or maxLayer() when it is -1; 0 while closed.
  int64_t lastLayer() const;
  // The stored value (-1: through the newest layer).
  int64_t storedLastLayer() const { return lastLayer_; }
  // Layer count - 1; -1 while closed.
  int64_t maxLayer() const;
  // Clamps and stores the range; answers whether it changed (then recomposites,
  // reloads both roots and posts "BDMDidChangeLayers").
  bool setFirstLayer(int64_t first, int64_t last);
  bool isFirstLayerFirst() const;
  bool isLastLayerLast() const;
  bool isAllLayers() const;
  std::optional<PlistDate> dateOfLayerAtIndex(int64_t index) const;
  std::optional<PlistDate> minLayerDate() const;
  std::optional<PlistDate> maxLayerDate() const;
  // Rebuilds the composite of the visible range; raises "Bug" without an open archive.
  void recompositeLayers();
  // The composite lock, held while the composite is rebuilt or walked (any thread).
  void lockComposite();
  void unlockComposite();
  std::shared_ptr<LayerRoot> compositeNode() const;

  // ---- Layer rows (main thread) ----
  void buildLayerItems();
  std::vector<std::shared_ptr<LayerRowItem>> layerItems() const;
  // The rows that the criteria's layer filter lets through, in layer order.
  std::vector<std::shared_ptr<LayerRowItem>> visibleLayerItems() const;
  void updateLayerInclusion();
  // No filter when the criteria show all layers (or there are none), else only the
  // rows that include the browsed item.
  void setLayerFilterForViewCriteria(const RepositoryViewCriteria* criteria);
  bool layerFilterIncludedOnly() const { return filterIncludedRows_; }
  // (first layer, last - first + 1).
  IndexRange unshadedRange() const;
  // The same span counted in visible rows (location, length; signed like rows).
  std::pair<int64_t, int64_t> visibleUnshadedRange() const;
  int64_t layerOfRow(int64_t row) const;
  int64_t rowOfLayer(int64_t layer) const;

  // ---- Browser roots (any thread reads; the main thread sets) ----
  std::shared_ptr<ItemBrowserContainer> itemBrowserRoot() const;
  void setItemBrowserRoot(std::shared_ptr<ItemBrowserContainer> root);
  std::shared_ptr<ItemBrowserRoot> volsBrowserRoot() const;
  void setVolsBrowserRoot(std::shared_ptr<ItemBrowserRoot> root);
  // Browses the container of the identified item (nullptr: the composite's top).
  void setItemBrowserRootToNodeID(const FullyQualifiedIdentifierRef& identifier);
  void reloadBrowserRoot();
  void reloadVolsRoot();
  // Keeps the criteria's sort order for the item views.
  void setItemSortForViewCriteria(const RepositoryViewCriteria* criteria);
  // Whether the first node sorts before the second (browser nodes).
  using ItemComparator = std::function<bool(const KeyValueObservable&, const KeyValueObservable&)>;
  ItemComparator itemSortComparator() const;
  // Sorts nodes in the order of itemSortComparator (stable), reading each node's sort
  // values once rather than at every comparison; false (nodes untouched) when the
  // criteria have given no order yet.
  bool sortItems(std::vector<std::shared_ptr<ItemBrowserNode>>& nodes) const;

  // ---- Search and membership (main thread) ----
  std::shared_ptr<SearchScanner> searchScanner();
  // Stops the search scanner (waiting for its thread) and drops it.
  void shutdownScanner();
  bool isSearching() const;
  void searchStarted();
  void searchExhausted();
  void searchStopped();
  void searchUpdatedNodes(const std::vector<LayerContainerNodeRef>& nodes);
  std::shared_ptr<ItemBrowserContainer> updateSearchForContainerNode(const LayerContainerNodeRef& node);
  void queueSearchProgressForContainer(const std::shared_ptr<ItemBrowserContainer>& container);
  // Made and started on first use.
  std::shared_ptr<LayerMembershipScanner> layerMembershipScanner();

  // ---- Notifications and lazy work ----
  // The private center; nullptr while the model is being built at open.
  NotificationCenter* notificationCenter() const;
  // Posts on the private center with the model as object (main thread).
  void postNotificationName(const std::string& name, const PlistDictionary& userInfo = {});
  // Posts on the private center once the main queue is idle (any thread).
  void enqueueItemNotificationWithName(const std::string& name, const NotificationObject& object,
                                       const PlistDictionary& userInfo = {});
  // Runs the block on the serial lazy queue unless cancelled first (any thread).
  void addLazyItemOperation(DispatchBlock operation);
  // Queued operations that have not started are dropped.
  void cancelLazyItemOperations();
  // Waits until every lazy operation queued so far has run or been dropped (not from
  // the lazy queue itself).
  void waitForLazyItemOperations();
  DataModelChangeNotification& beginChangeNotification();
  void concludeChangeNotification();

  // Identity of the model as a notification object.
  NotificationObject notificationObject() const { return static_cast<const void*>(this); }

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  void transitionToClosedState();
  // Brings a stored range within the archive's layer count.
  void clampStoredRange();
  std::shared_ptr<ItemBrowserContainer> makeRootForNode(const LayerNodeRef& node);
  // The container of the identified item in the composite, else of its nearest
  // ancestor there, else the composite's root.
  LayerContainerNodeRef nearestContainerInComposite(FullyQualifiedIdentifierRef identifier) const;
  void reloadRoots();
  void applyVisibilityToRoots();
  void drainSearchProgress();

  mutable std::mutex repositoryGuard_;
  std::shared_ptr<RepositoryPackage> repository_;
  mutable ConditionLock stateLock_{kClosed};
  uint64_t lockCount_ = 0;  // guarded by stateLock_
  std::shared_ptr<LayerRoot> compositeNode_;
  mutable std::mutex compositeNodeGuard_;  // the pointer itself, read from any thread
  std::mutex compositeLock_;
  std::vector<std::shared_ptr<LayerRowItem>> layerItems_;
  bool filterIncludedRows_ = false;
  int64_t firstLayer_ = 0;
  int64_t lastLayer_ = -1;
  mutable std::mutex criteriaGuard_;  // the pointer; nodes read it on the loading queue
  std::shared_ptr<RepositoryViewCriteria> viewCriteria_;
  ItemComparator itemSortComparator_;
  std::shared_ptr<const std::vector<ItemSortDescriptor>> itemSortDescriptors_;  // what the comparator compares
  std::shared_ptr<SearchScanner> searchScanner_;
  std::shared_ptr<std::vector<std::shared_ptr<ItemBrowserContainer>>> searchUpdateSet_;
  std::mutex itemCreationCriteriaLock_;
  std::unique_ptr<DataModelChangeNotification> activeChangeNotification_;
  std::unique_ptr<NotificationCenter> ownCenter_;
  std::atomic<NotificationCenter*> notificationCenter_{nullptr};
  std::unique_ptr<IdleNotificationQueue> activeItemsNotificationQueue_;
  DispatchQueue lazyItemsOperationQueue_;
  std::shared_ptr<std::atomic<uint64_t>> lazyGeneration_;
  std::shared_ptr<LayerMembershipScanner> layerMembershipScanner_;
  mutable std::mutex rootsLock_;
  std::shared_ptr<ItemBrowserContainer> itemBrowserRoot_;
  std::shared_ptr<ItemBrowserRoot> volsBrowserRoot_;
};

}  // namespace kavrell
