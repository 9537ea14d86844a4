/*
 * Adds two hash indexes, by name and by package number, to the big subnode list, each built at the
 * first lookup that needs it. A lookup answers from its index under the lock; without one it takes
 * a snapshot, builds the index outside the lock and keeps it only if the list has not changed
 * since. Appending a node updates the indexes that exist instead of dropping them.
 */
#include "repository/layer/LayerHugeSubnodeList.h"

namespace kavrell {

LayerHugeSubnodeList::LayerHugeSubnodeList(LayerNodeArray nodes) : LayerBigSubnodeList(std::move(nodes)) {}

LayerHugeSubnodeList::~LayerHugeSubnodeList() = default;

void LayerHugeSubnodeList::dropCachesLocked() {
  LayerBigSubnodeList::dropCachesLocked();
  nameHash_.reset();
  packageHash_.reset();
}

void LayerHugeSubnodeList::dropPackageCachesLocked() {
  LayerBigSubnodeList::dropPackageCachesLocked();
  packageHash_.reset();
}

// The name and number are read outside the lock, and only if an index or view needs them. The loop
// then checks again, because another thread may have built an index in between. A null node leaves
// the list as it is.
LayerSubnodeListRef LayerHugeSubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  std::optional<Name> name;
  std::optional<uint32_t> number;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      const bool needName = nameHash_ != nullptr;
      const bool needNumber = packageHash_ != nullptr || packageView_.has_value();
      if ((!needName || name) && (!needNumber || number)) {
        // Appending breaks name order: the name view goes, the hashes stay current.
        nodes_.push_back(node);
        nameView_.reset();
        nodesInNameOrder_ = false;
        // try_emplace keeps the earlier node when names repeat, as the build in nodeMatchingName
        // does, so the answer does not depend on when the index was built.
        if (needName) nameHash_->try_emplace(*name, node);
        if (number && *number != 0) {
          if (packageHash_) packageHash_->try_emplace(*number, node);
          if (packageView_) insertIntoPackageViewLocked(node, *number);
        }
        ++generation_;
        return shared_from_this();
      }
    }
    if (!name) name = node->name();
    if (!number) number = node->packageNumber();
  }
}

LayerNodeRef LayerHugeSubnodeList::nodeMatchingName(const std::optional<std::string>& name) {
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (nameHash_) {
      const auto at = nameHash_->find(name);
      return at != nameHash_->end() ? at->second : nullptr;
    }
    snapshot = snapshotLocked();
  }
  auto hash = std::make_unique<NameHash>(snapshot.nodes.size());
  for (const auto& node : snapshot.nodes) hash->try_emplace(node->name(), node);
  const auto at = hash->find(name);
  LayerNodeRef found = at != hash->end() ? at->second : nullptr;
  std::lock_guard guard(lock_);
  // Another thread may have stored its own index first, or changed the list; this one is then
  // dropped, and the answer from the snapshot still goes back.
  if (!nameHash_ && unchangedSinceLocked(snapshot, false)) nameHash_ = std::move(hash);
  return found;
}

LayerNodeRef LayerHugeSubnodeList::nodeMatchingPackageNumber(uint32_t packageNumber) {
  if (packageNumber == 0) return nullptr;
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (packageHash_) {
      const auto at = packageHash_->find(packageNumber);
      return at != packageHash_->end() ? at->second : nullptr;
    }
    snapshot = snapshotLocked();
  }
  auto hash = std::make_unique<PackageHash>(snapshot.nodes.size());
  for (const auto& node : snapshot.nodes) {
    // Number 0 is left out of the index, in step with the early return above.
    if (const uint32_t number = node->packageNumber(); number != 0) hash->try_emplace(number, node);
  }
  const auto at = hash->find(packageNumber);
  LayerNodeRef found = at != hash->end() ? at->second : nullptr;
  std::lock_guard guard(lock_);
  if (!packageHash_ && unchangedSinceLocked(snapshot, true)) packageHash_ = std::move(hash);
  return found;
}

}  // namespace kavrell
