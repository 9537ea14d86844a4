/*
 * Works through a list of waiting memberships on one background thread, which sleeps on a lock
 * whose condition says idle, work waiting or stopped. scanItem lists a membership and signals
 * work; scan picks a membership and a layer under that lock, releases it while the trees are read,
 * then takes it again and chooses anew. The list doubles as the running flag: start creates it,
 * stop drops it, and the thread leaves once it finds it gone. Where both locks are needed, the
 * state lock is taken before the membership's own.
 */
#include "desktop/browser/model/LayerMembershipScanner.h"

#include <pthread.h>

#include <algorithm>
#include <string>

#include "desktop/browser/model/DataModelMembershipSource.h"
#include "foundation/Logr.h"
#include "catalog/layer/LayerRoot.h"

namespace kavrell {

// Hashes the identifier's value, not its pointer, so that separately made identifiers of one item
// find the same map entry. A null key hashes to 0, and IdentifierEqual matches it only with
// another null.
size_t LayerMembershipScanner::IdentifierHash::operator()(const FullyQualifiedIdentifierRef& identifier) const {
  return identifier ? size_t(identifier->hash()) : 0;
}

bool LayerMembershipScanner::IdentifierEqual::operator()(const FullyQualifiedIdentifierRef& a,
                                                         const FullyQualifiedIdentifierRef& b) const {
  if (!a || !b) return a == b;
  return a->isEqual(*b);
}

LayerMembershipScanner::LayerMembershipScanner(std::shared_ptr<LayerMembershipSource> source)
    : source_(std::move(source)) {}

LayerMembershipScanner::LayerMembershipScanner(const std::shared_ptr<BrowserDataModel>& dataModel)
    : LayerMembershipScanner(std::make_shared<DataModelMembershipSource>(dataModel)) {}

// A std::thread destroyed while still joinable ends the process, so the thread is stopped and
// joined first.
LayerMembershipScanner::~LayerMembershipScanner() { stop(); }

// The new list is empty: memberships left incomplete by an earlier stop must be passed to scanItem
// again.
void LayerMembershipScanner::start() {
  stateLock_.lock();
  if (incompleteNodes_) {
    stateLock_.unlock();
    return;
  }
  scanLayer_ = -1;
  incompleteNodes_.emplace();
  if (thread_.joinable()) thread_.join();  // ended at the last stop
  thread_ = std::thread([this] { scan(); });
  stateLock_.unlockWithCondition(kIdle);
}

void LayerMembershipScanner::stop() {
  stateLock_.lock();
  if (!incompleteNodes_) {
    stateLock_.unlock();
    return;
  }
  // Dropping the list tells the thread to leave, and the work-waiting condition wakes it if it was
  // idle. The trees may be released only after kStopped, because until then the thread uses them
  // without the state lock.
  incompleteNodes_.reset();
  stateLock_.unlockWithCondition(kWorkWaiting);
  stateLock_.lockWhenCondition(kStopped);
  sourceRoot_.reset();
  compositeRoot_.reset();
  workingLayer_ = -1;
  stateLock_.unlock();
  if (thread_.joinable()) thread_.join();
}

bool LayerMembershipScanner::isRunning() const { return stateLock_.condition() != kStopped; }

LayerMembershipRef LayerMembershipScanner::knownMembership(const FullyQualifiedIdentifierRef& identifier) {
  stateLock_.lock();
  LayerMembershipRef known;
  // The map holds weak pointers, so an entry whose membership has been freed yields nullptr here.
  if (auto it = knownMemberships_.find(identifier); it != knownMemberships_.end()) known = it->second.lock();
  stateLock_.unlock();
  return known;
}

void LayerMembershipScanner::scanItem(const LayerMembershipRef& membership) {
  if (!membership) return;
  stateLock_.lock();
  knownMemberships_[membership->identifier()] = membership;
  if (!incompleteNodes_) {
    stateLock_.unlock();
    return;
  }
  // The list keeps the membership alive until it completes or the scanner stops. Restarting at the
  // newest layer costs the others no second reading, since layers in their scanned sets are passed
  // over.
  if (std::find(incompleteNodes_->begin(), incompleteNodes_->end(), membership) == incompleteNodes_->end())
    incompleteNodes_->push_back(membership);
  scanLayer_ = -1;
  stateLock_.unlockWithCondition(kWorkWaiting);
}

void LayerMembershipScanner::scan() {
  pthread_setname_np(pthread_self(), kThreadLabel);
  stateLock_.lockWhenCondition(kWorkWaiting);
  while (incompleteNodes_) {
    bool archiveClosed = false;
    while (incompleteNodes_) {
      // Read afresh at each restart, so layers added since the last pass are included.
      if (scanLayer_ < 0) scanLayer_ = source_->maxLayer();
      LayerMembershipRef found = scanLayer_ >= 0 ? membershipNeedingLayer(scanLayer_) : nullptr;
      if (found) {
        // Copied because scanItem may set scanLayer_ back to -1 while the state lock is released.
        const int64_t layer = scanLayer_;
        stateLock_.unlockWithCondition(kWorkWaiting);
        // scanLayer_ stays: the other memberships are offered this layer first.
        archiveClosed = !scanLayerForMembership(found, layer);
        stateLock_.lock();
        if (archiveClosed) break;
        continue;
      }
      // Also ends the pass for an archive without layers, where maxLayer gave -1; its memberships
      // complete with nothing found.
      if (scanLayer_ <= 0) break;  // every layer scanned for every membership
      --scanLayer_;
    }
    if (!incompleteNodes_) break;
    // With the archive closed the memberships stay listed and incomplete, and the next scanItem
    // resumes them.
    if (!archiveClosed) {
      for (const auto& membership : *incompleteNodes_) membership->setComplete(true);
      incompleteNodes_->clear();
    }
    stateLock_.unlockWithCondition(kIdle);
    stateLock_.lockWhenCondition(kWorkWaiting);
  }
  forgetFreedMemberships();
  stateLock_.unlockWithCondition(kStopped);
}

// The membership is returned still locked, and scanLayerForMembership unlocks it. Earlier list
// entries go first, so a layer that failed once is retried for the same item before the next item
// gets it.
LayerMembershipRef LayerMembershipScanner::membershipNeedingLayer(int64_t layer) {
  for (const auto& membership : *incompleteNodes_) {
    membership->lock();
    if (!membership->scannedLayersSet().containsIndex(uint64_t(layer))) return membership;
    membership->unlock();
  }
  return nullptr;
}

bool LayerMembershipScanner::scanLayerForMembership(const LayerMembershipRef& membership, int64_t layer) {
  // Building the trees may take long; readers of the membership must not wait for it.
  // Only this thread changes the membership's sets, so nothing is lost meanwhile.
  membership->unlock();
  std::shared_ptr<void> hold = source_->holdOpen();
  if (!hold) return false;
  try {
    prepareRoots(layer);
    std::lock_guard<LayerMembership> guard(*membership);
    // Failures in here are noted under the guard already held; the outer handler serves
    // prepareRoots, which runs unlocked, and so takes the lock itself.
    try {
      scanForNode(*membership, layer);
    } catch (const std::exception& e) {
      noteFailure(*membership, layer, e);
    }
  } catch (const std::exception& e) {
    std::lock_guard<LayerMembership> guard(*membership);
    noteFailure(*membership, layer, e);
  }
  return true;
}

void LayerMembershipScanner::prepareRoots(int64_t layer) {
  if (sourceRoot_ && layer == workingLayer_) return;
  // Cleared before building, so that if layerRoot throws, no tree of another layer is taken for
  // this one and the next call builds again.
  sourceRoot_.reset();
  compositeRoot_.reset();
  workingLayer_ = -1;
  sourceRoot_ = source_->layerRoot(layer);
  workingLayer_ = layer;
}

LayerRoot* LayerMembershipScanner::workingComposite() {
  if (!compositeRoot_) compositeRoot_ = source_->compositeThrough(workingLayer_);
  return compositeRoot_.get();
}

// With eight layers and an item captured in 2 and 5 and never deleted, layers 7 and 6 join only
// the existence set, through the composite, while layer 5 joins both sets from its own tree.
void LayerMembershipScanner::scanForNode(LayerMembership& membership, int64_t layer) {
  const auto index = uint64_t(layer);
  if (!membership.layerExistenceSet().containsIndex(index)) {
    bool changed = false;
    if (sourceRoot_ && source_->nodeIn(*sourceRoot_, membership.identifier())) {
      membership.layerMembershipSet().addIndex(index);
      membership.layerExistenceSet().addIndex(index);
      changed = true;
    } else if (LayerRoot* composite = workingComposite()) {
      LayerNodeRef node = source_->nodeIn(*composite, membership.identifier());
      if (node && !node->isDeleted()) {
        membership.layerExistenceSet().addIndex(index);
        changed = true;
      }
    }
    if (changed) {
      membership.setHasLayers(true);
      membership.didChangeSets();
      membership.queueChangeNotification();
    }
  }
  // Reached only when no look-up threw, so a failed layer remains due for another try.
  membership.scannedLayersSet().addIndex(index);
}

// A layer that cannot be read for an item is tried again on the next pass; after the
// second failure it counts as scanned, so the scan moves on to older layers and the
// membership completes without it.
void LayerMembershipScanner::noteFailure(LayerMembership& membership, int64_t layer, const std::exception& e) {
  LogLine line = Logr::log(kLogCurious, "Problem encountered while scanning layers");
  Logr::log(kLogDebug, line, e);
  if (membership.noteFailureForLayer(layer) >= kFailuresBeforeGivingUp)
    membership.scannedLayersSet().addIndex(uint64_t(layer));
}

void LayerMembershipScanner::forgetFreedMemberships() {
  for (auto it = knownMemberships_.begin(); it != knownMemberships_.end();) {
    if (it->second.expired()) {
      it = knownMemberships_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kavrell
