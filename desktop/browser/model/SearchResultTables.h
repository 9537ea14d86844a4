// SearchResultTables: what a name search has settled so far: the containers that hold a
// match ("hot"), those known to hold none ("dead"), and the containers settled since the
// last hand-over to the main thread. Containers are layer container nodes compared by
// their fully qualified identifier (two nodes without one are equal), so a node of one
// composite finds its item's node of another.
//
// Threads: the search thread records, the main thread asks and takes hand-overs; one
// lock guards the three collections and is never held while a caller's block runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "catalog/layer/LayerContainerNode.h"

namespace kavrell {

class SearchResultTables {
 public:
  // Answers of searchResultForNode.
  enum Result : int { kHot = 0, kDead = 1, kUnknown = 2 };
  static constexpr size_t kInitialCapacity = 4096;

  // Called (on the recording thread, without the lock held) each time a hand-over list
  // is begun; the number names that list for takeProcessedNodes.
  using HandOverScheduler = std::function<void(uint64_t listNumber)>;

  explicit SearchResultTables(HandOverScheduler scheduleHandOver);
  SearchResultTables(const SearchResultTables&) = delete;
  SearchResultTables& operator=(const SearchResultTables&) = delete;

  // Fresh empty tables (and no hand-over list).
  void reHash();
  // No tables at all: recording does nothing and every node is unknown.
  void clearHash();
  bool hasTables() const;

  // Marks the node hot, and every owner above it that is not hot yet; each newly hot
  // node is posted for hand-over, the topmost first.
  void addHitNode(const LayerContainerNodeRef& node);
  // Marks the node dead (its whole subtree holds no match) and posts it when new.
  void addDeadNode(const LayerContainerNodeRef& node);

  // kHot when the node is hot; kDead when it or an owner above it is dead; else kUnknown.
  Result searchResultForNode(const LayerContainerNodeRef& node) const;

  // The list begun under that number, taken out; nothing when that list was taken or
  // dropped meanwhile (the list now pending, if any, belongs to a later hand-over).
  std::optional<std::vector<LayerContainerNodeRef>> takeProcessedNodes(uint64_t listNumber);

 private:
  struct IdentifierHash {
    size_t operator()(const LayerContainerNodeRef& node) const;
  };
  struct IdentifierEqual {
    bool operator()(const LayerContainerNodeRef& a, const LayerContainerNodeRef& b) const;
  };
  using NodeSet = std::unordered_set<LayerContainerNodeRef, IdentifierHash, IdentifierEqual>;

  // Appends to the hand-over list (lock held); answers the number of a list just begun.
  std::optional<uint64_t> postUpdatedNode(const LayerContainerNodeRef& node);
  void schedule(const std::optional<uint64_t>& listNumber) const;

  HandOverScheduler scheduleHandOver_;
  mutable std::mutex lock_;
  std::unique_ptr<NodeSet> hotNodes_;
  std::unique_ptr<NodeSet> deadNodes_;
  std::optional<std::vector<LayerContainerNodeRef>> processedNodes_;
  uint64_t listNumber_ = 0;
};

}  // namespace kavrell
