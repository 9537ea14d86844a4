/*
 * Answers lookups by name and package number from two hash tables, each built on the first lookup
 * that needs it from keys gathered by keyAllNodes. From then on mutatedListAddingNode enters new
 * nodes into the tables that exist, and the drop methods discard tables so that a later lookup
 * builds them anew. Building, adding and scanning all let the first node with a key win, so
 * duplicates get the same answer on each path.
 */
#include "catalog/layer/LayerHugeSubnodeList.h"

namespace kavrell {

LayerHugeSubnodeList::LayerHugeSubnodeList(LayerNodeArray nodes) : LayerBigSubnodeList(std::move(nodes)) {}

LayerHugeSubnodeList::~LayerHugeSubnodeList() = default;

void LayerHugeSubnodeList::dropCachesLocked() {
  LayerBigSubnodeList::dropCachesLocked();
  nameHash_.reset();
  packageHash_.reset();
}

// The name table stays, as its keys do not depend on package numbers.
void LayerHugeSubnodeList::dropPackageCachesLocked() {
  LayerBigSubnodeList::dropPackageCachesLocked();
  packageHash_.reset();
}

LayerSubnodeListRef LayerHugeSubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  std::optional<Name> name;
  std::optional<uint32_t> number;
  // The node is asked for its name and number outside the lock, and only when a table needs them.
  // A failed first pass fetches both, so the second always succeeds, even if another thread has
  // built the other table in between.
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if ((!nameHash_ || name) && (!packageHash_ || number)) {
        // Appending breaks name order: the name view goes, the hashes stay current.
        nodes_.push_back(node);
        nameView_.reset();
        nodesInNameOrder_ = false;
        if (nameHash_) nameHash_->try_emplace(*name, node);
        if (packageHash_ && *number != 0) packageHash_->try_emplace(*number, node);
        ++generation_;
        return shared_from_this();
      }
    }
    if (!name) name = node->name();
    if (!number) number = node->packageNumber();
  }
}

// True once either table exists, since adding a node then calls its name and packageNumber.
bool LayerHugeSubnodeList::asksAddedNodes() {
  std::lock_guard guard(lock_);
  return nameHash_ || packageHash_;
}

LayerNodeRef LayerHugeSubnodeList::nodeMatchingName(const std::optional<std::string>& name) {
  {
    std::lock_guard guard(lock_);
    if (nameHash_) {
      const auto at = nameHash_->find(name);
      return at != nameHash_->end() ? at->second : nullptr;
    }
  }
  KeyedNodes keyed;
  LayerNodeRef found;
  const bool installed = keyAllNodes(Key::Name, false, keyed, [&] {
    // Another thread may have installed a table since the check above released the lock.
    if (!nameHash_) {
      auto hash = std::make_unique<NameHash>(keyed.size());
      for (const auto& entry : keyed) hash->try_emplace(entry.name, entry.node);
      nameHash_ = std::move(hash);
    }
    const auto at = nameHash_->find(name);
    found = at != nameHash_->end() ? at->second : nullptr;
  });
  if (installed) return found;
  // The gathered keys were not installed, so this call scans them itself and leaves building the
  // table to a later lookup.
  for (const auto& entry : keyed) {
    if (entry.name == name) return entry.node;
  }
  return nullptr;
}

LayerNodeRef LayerHugeSubnodeList::nodeMatchingPackageNumber(uint32_t packageNumber) {
  // Number 0 is not a key: nodes without a record share it, so it is left out of the table and
  // matches nothing.
  if (packageNumber == 0) return nullptr;
  {
    std::lock_guard guard(lock_);
    if (packageHash_) {
      const auto at = packageHash_->find(packageNumber);
      return at != packageHash_->end() ? at->second : nullptr;
    }
  }
  KeyedNodes keyed;
  LayerNodeRef found;
  const bool installed = keyAllNodes(Key::PackageNumber, false, keyed, [&] {
    if (!packageHash_) {
      auto hash = std::make_unique<PackageHash>(keyed.size());
      for (const auto& entry : keyed) {
        if (entry.number != 0) hash->try_emplace(entry.number, entry.node);
      }
      packageHash_ = std::move(hash);
    }
    const auto at = packageHash_->find(packageNumber);
    found = at != packageHash_->end() ? at->second : nullptr;
  });
  if (installed) return found;
  for (const auto& entry : keyed) {
    if (entry.number == packageNumber) return entry.node;
  }
  return nullptr;
}

}  // namespace kavrell
