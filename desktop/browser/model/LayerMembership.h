// LayerMembership: in which layers one item was captured (its own layer trees hold it)
// and in which it exists (captured there, or present and not deleted in the composite
// of layers 0 to that layer). The layer-membership scanner fills both sets in the
// background, newest layer first; each change is announced as "LayerMembershipChanged"
// (object: the membership) on the timeline notification center, on the main thread,
// at most one notice queued at a time.
//
// Ownership and threads: held by shared_ptr; holds its scanner weakly (the data model
// owns the scanner). The scanner changes the live sets under lock(); other threads read
// the immutable copies layerMembership() and layerExistence(), made on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/IndexSet.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

class BrowserDataModel;
class LayerMembershipScanner;

class LayerMembership : public std::enable_shared_from_this<LayerMembership> {
 public:
  static constexpr const char* kChangedNotification = "LayerMembershipChanged";
  // How long the main thread waits for the scanner to let go of the membership before
  // it tries again later, and how much later.
  static constexpr std::chrono::milliseconds kNotificationLockWait{200};
  static constexpr std::chrono::nanoseconds kNotificationRetryDelay{333333333};

  // The scanner's membership of the item while someone holds it; otherwise a new one,
  // whose scan starts. Without a scanner: a new membership that is never scanned.
  static std::shared_ptr<LayerMembership> scanMembershipForItem(const FullyQualifiedIdentifierRef& identifier,
                                                                const std::shared_ptr<LayerMembershipScanner>& scanner);
  // The same with the model's scanner (made and started on first use); main thread.
  static std::shared_ptr<LayerMembership> scanMembershipForItem(const FullyQualifiedIdentifierRef& identifier,
                                                                BrowserDataModel& dataModel);
  // No item, no scanner; membership and existence hold layer 0 only.
  static std::shared_ptr<LayerMembership> placeholderMembership();

  LayerMembership(FullyQualifiedIdentifierRef identifier, std::weak_ptr<LayerMembershipScanner> scanner);

  const FullyQualifiedIdentifierRef& identifier() const { return identifier_; }

  // Immutable copies of the two sets, kept until the next change (any thread).
  IndexSetRef layerMembership();
  IndexSetRef layerExistence();

  bool hasLayers() const { return hasLayers_.load(); }
  void setHasLayers(bool has) { hasLayers_.store(has); }
  bool complete() const { return complete_.load(); }
  // A new value is announced.
  void setComplete(bool complete);

  // ---- For the scanner, which holds lock() around these ----
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  IndexSet& layerMembershipSet() { return membershipSet_; }
  IndexSet& layerExistenceSet() { return existenceSet_; }
  IndexSet& scannedLayersSet() { return scannedSet_; }
  // Counts one more failure to scan the layer; answers the failures so far.
  int noteFailureForLayer(int64_t layer) { return ++failures_[layer]; }
  // Drops the immutable copies.
  void didChangeSets();
  // Queues one notice on the main queue unless one is queued already.
  void queueChangeNotification();

  // Asks the scanner to scan this membership (again from the newest layer).
  void scan();
  // Posts the notice (main queue); retries later while the scanner holds the lock.
  void fireChangeNotification();

 private:
  const FullyQualifiedIdentifierRef identifier_;
  const std::weak_ptr<LayerMembershipScanner> scanner_;
  std::atomic<bool> hasLayers_{false};
  std::atomic<bool> complete_{false};

  // Guards everything below. A condition lock, for its wait with a deadline.
  ConditionLock lock_;
  IndexSet membershipSet_;
  IndexSet existenceSet_;
  IndexSet scannedSet_;
  IndexSetRef safeMembership_;
  IndexSetRef safeExistence_;
  std::map<int64_t, int> failures_;
  bool notificationPending_ = false;
};

using LayerMembershipRef = std::shared_ptr<LayerMembership>;

}  // namespace kavrell
