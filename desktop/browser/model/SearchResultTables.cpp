/*
 * Records search verdicts in two identifier-keyed sets and queues newly settled nodes in a
 * numbered list. The first node of a list yields its number, which is passed to the scheduler
 * after the lock is released; later nodes join that list until it is taken. Tables exist only
 * between reHash and clearHash, and recording outside that span has no effect.
 */
#include "desktop/browser/model/SearchResultTables.h"

#include <utility>

namespace kavrell {

size_t SearchResultTables::IdentifierHash::operator()(const LayerContainerNodeRef& node) const {
  FullyQualifiedIdentifierRef identifier = node->fullyQualifiedIdentifier();
  // Nodes without an identifier share hash 0, as they must, because IdentifierEqual treats them as
  // equal.
  return identifier ? size_t(identifier->hash()) : 0;
}

bool SearchResultTables::IdentifierEqual::operator()(const LayerContainerNodeRef& a,
                                                     const LayerContainerNodeRef& b) const {
  if (a == b) return true;
  FullyQualifiedIdentifierRef left = a->fullyQualifiedIdentifier();
  FullyQualifiedIdentifierRef right = b->fullyQualifiedIdentifier();
  if (!left || !right) return !left && !right;
  return left->isEqual(*right);
}

SearchResultTables::SearchResultTables(HandOverScheduler scheduleHandOver)
    : scheduleHandOver_(std::move(scheduleHandOver)) {}

void SearchResultTables::reHash() {
  // Both sets are allocated before the lock is taken, so the other thread does not wait for it.
  auto hot = std::make_unique<NodeSet>(kInitialCapacity);
  auto dead = std::make_unique<NodeSet>(kInitialCapacity);
  std::unique_ptr<NodeSet> oldHot, oldDead;
  {
    std::lock_guard<std::mutex> hold(lock_);
    oldHot = std::exchange(hotNodes_, std::move(hot));
    oldDead = std::exchange(deadNodes_, std::move(dead));
    processedNodes_.reset();
  }
  // The old tables (and the nodes they keep) go outside the lock.
}

void SearchResultTables::clearHash() {
  // Declared before the lock guard, so they are destroyed after it: the nodes are released with
  // the lock already free.
  std::unique_ptr<NodeSet> oldHot, oldDead;
  std::lock_guard<std::mutex> hold(lock_);
  oldHot = std::move(hotNodes_);
  oldDead = std::move(deadNodes_);
  processedNodes_.reset();
}

bool SearchResultTables::hasTables() const {
  std::lock_guard<std::mutex> hold(lock_);
  return hotNodes_ != nullptr;
}

void SearchResultTables::addHitNode(const LayerContainerNodeRef& node) {
  // Owners become hot before the node, so a hand-over always finds a hot node's parent
  // hot already.
  // Identifiers are built (and kept by the nodes) before the lock is taken: building
  // one may read details.
  if (node) node->fullyQualifiedIdentifier();
  std::vector<LayerContainerNodeRef> newlyHot;
  std::optional<uint64_t> begun;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!hotNodes_) return;
    // Stops at the first owner already hot, since everything above it became hot earlier. A
    // repeated hit therefore inserts and posts nothing.
    for (LayerContainerNodeRef at = node; at && hotNodes_->insert(at).second; at = at->owner()) {
      newlyHot.push_back(at);
    }
    // The climb collected the node first and its topmost owner last, so the reverse walk posts
    // owners first. At most one of these calls begins a list.
    for (auto it = newlyHot.rbegin(); it != newlyHot.rend(); ++it) {
      if (auto number = postUpdatedNode(*it)) begun = number;
    }
  }
  schedule(begun);
}

void SearchResultTables::addDeadNode(const LayerContainerNodeRef& node) {
  node->fullyQualifiedIdentifier();
  std::optional<uint64_t> begun;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!deadNodes_ || !deadNodes_->insert(node).second) return;
    begun = postUpdatedNode(node);
  }
  schedule(begun);
}

SearchResultTables::Result SearchResultTables::searchResultForNode(const LayerContainerNodeRef& node) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!hotNodes_ || !node) return kUnknown;
  // Hot is tested before dead and for this node alone, while a dead owner settles its whole
  // subtree.
  if (hotNodes_->count(node)) return kHot;
  for (LayerContainerNodeRef at = node; at; at = at->owner()) {
    if (deadNodes_->count(at)) return kDead;
  }
  return kUnknown;
}

std::optional<std::vector<LayerContainerNodeRef>> SearchResultTables::takeProcessedNodes(uint64_t listNumber) {
  std::optional<std::vector<LayerContainerNodeRef>> taken;
  std::lock_guard<std::mutex> hold(lock_);
  // If list 5 was dropped by reHash and list 6 begun since, a late request for 5 gets nothing and
  // leaves 6 in place.
  if (processedNodes_ && listNumber == listNumber_) std::swap(taken, processedNodes_);
  return taken;
}

std::optional<uint64_t> SearchResultTables::postUpdatedNode(const LayerContainerNodeRef& node) {
  if (processedNodes_) {
    processedNodes_->push_back(node);
    return std::nullopt;
  }
  processedNodes_.emplace();
  processedNodes_->push_back(node);
  // The number keeps rising across reHash and clearHash, so an old hand-over cannot match a newer
  // list.
  return ++listNumber_;
}

void SearchResultTables::schedule(const std::optional<uint64_t>& listNumber) const {
  // Must be called without the lock: the scheduler may run code that calls back into these tables,
  // and the mutex is not recursive.
  if (listNumber && scheduleHandOver_) scheduleHandOver_(*listNumber);
}

}  // namespace kavrell
