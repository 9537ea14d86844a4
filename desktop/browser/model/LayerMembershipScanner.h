// LayerMembershipScanner: fills layer memberships on a thread of its own
// ("LayerMembership"), newest layer first, one layer and one item at a time: at each
// layer every waiting membership is served before the scan moves to an older layer, and
// a newly asked item restarts the scan at the newest layer. The own tree and the
// composite of the working layer are built once and shared by all items scanned there;
// the composite, which costs as much as the layers below, only once an item is not in
// the own tree.
// A layer that fails twice for one item is logged and counted as scanned for it, so
// every membership completes.
//
// Ownership and threads: held by shared_ptr (the data model makes it on first use and
// stops it when the archive closes); holds its source, and the memberships being
// scanned. Any thread may call start, stop, scanItem and knownMembership; stop waits
// for the scan thread and must not be called from it. Freeing a running scanner stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/LayerMembershipSource.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

class BrowserDataModel;
class LayerRoot;

class LayerMembershipScanner {
 public:
  static constexpr const char* kThreadLabel = "LayerMembership";
  // Failures of one layer for one item after which the layer counts as scanned.
  static constexpr int kFailuresBeforeGivingUp = 2;
  // Conditions of the state lock.
  enum State : long { kIdle = 0, kWorkWaiting = 1, kStopped = 2 };

  explicit LayerMembershipScanner(std::shared_ptr<LayerMembershipSource> source);
  // Scans the model's archive (DataModelMembershipSource).
  explicit LayerMembershipScanner(const std::shared_ptr<BrowserDataModel>& dataModel);
  ~LayerMembershipScanner();
  LayerMembershipScanner(const LayerMembershipScanner&) = delete;
  LayerMembershipScanner& operator=(const LayerMembershipScanner&) = delete;

  // Starts the scan thread (idle until an item is asked for). Starting a running
  // scanner does nothing.
  void start();
  // Ends the scan thread after the layer scan in progress, and waits for it. Memberships
  // not yet complete stay so. Stopping a stopped scanner does nothing.
  void stop();
  bool isRunning() const;

  // The membership of the item while someone holds it; nullptr otherwise.
  LayerMembershipRef knownMembership(const FullyQualifiedIdentifierRef& identifier);
  // Remembers the membership and scans it, from the newest layer on. A stopped scanner
  // only remembers it.
  void scanItem(const LayerMembershipRef& membership);

 private:
  struct IdentifierHash {
    size_t operator()(const FullyQualifiedIdentifierRef& identifier) const;
  };
  struct IdentifierEqual {
    bool operator()(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) const;
  };

  // The thread's body.
  void scan();
  // The first waiting membership that has not scanned the layer, locked; nullptr when
  // none (state lock held).
  LayerMembershipRef membershipNeedingLayer(int64_t layer);
  // Scans one layer for one membership (locked on entry, unlocked on return). False when
  // the archive is not open.
  bool scanLayerForMembership(const LayerMembershipRef& membership, int64_t layer);
  // Builds the layer's own tree unless it is the working one; the composite waits for
  // the first item that the own tree does not hold.
  void prepareRoots(int64_t layer);
  // The composite of the working layer, built on first use.
  LayerRoot* workingComposite();
  // One layer for one item (membership locked).
  void scanForNode(LayerMembership& membership, int64_t layer);
  void noteFailure(LayerMembership& membership, int64_t layer, const std::exception& e);
  void forgetFreedMemberships();

  const std::shared_ptr<LayerMembershipSource> source_;
  ConditionLock stateLock_{kStopped};
  std::thread thread_;

  // Guarded by the state lock.
  std::optional<std::vector<LayerMembershipRef>> incompleteNodes_;  // none while stopped
  int64_t scanLayer_ = -1;  // -1: start again at the newest layer
  std::unordered_map<FullyQualifiedIdentifierRef, std::weak_ptr<LayerMembership>, IdentifierHash, IdentifierEqual>
      knownMemberships_;

  // Scan thread only (and stop, once the thread has ended).
  std::shared_ptr<LayerRoot> sourceRoot_;
  std::shared_ptr<LayerRoot> compositeRoot_;
  int64_t workingLayer_ = -1;
};

}  // namespace kavrell
