// LayerBigSubnodeList: an array of nodes with two sorted views built when a lookup needs
// them: the nodes in name order, and the nodes with a package number in package order.
// Small lists are searched linearly (under 40 nodes by name, under 60 by package number).
// Additions keep existing views sorted by binary insertion; once the name view exists,
// the list's own order becomes name order (enumeration and written node records follow
// it). An addition to a list whose name view holds more than 2048 nodes answers a huge
// list instead.
//
// Threads: the array, the views and the caches of subclasses are guarded by the list's
// own lock. Nodes are never asked anything while it is held: their names and package
// numbers are read before it is taken and kept in the views beside the nodes, so a node
// that resolves its details (and tells this very list that package numbers changed)
// cannot deadlock against a lookup. A view is built outside the lock and brought up to
// date with the nodes added meanwhile before it is installed; a lookup whose view could
// not be installed (the content was replaced meanwhile) answers from it all the same.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

class LayerBigSubnodeList : public LayerSubnodeList {
 public:
  static constexpr uint64_t kBinaryNameSearchCount = 40;
  static constexpr uint64_t kBinaryPackageSearchCount = 60;
  static constexpr uint64_t kHugeNameViewCount = 2048;

  // Made through std::make_shared (additions answer shared_from_this()). The nodes are
  // taken as they are; nothing is sorted yet.
  LayerBigSubnodeList() = default;
  explicit LayerBigSubnodeList(LayerNodeArray nodes);
  ~LayerBigSubnodeList() override;
  std::string className() const override { return "LayerBigSubnodeList"; }

  uint64_t count() const override;
  LayerNodeArray unorderedNodes() const override;
  LayerNodeArray alphabeticalNodes() override;
  LayerNodeArray mutableNodes() override;
  void setMutableNodes(LayerNodeArray nodes) override;
  LayerSubnodeListRef mutatedListAddingNode(const LayerNodeRef& node) override;
  bool asksAddedNodes() override;
  void packageNumbersDidMutate() override;
  LayerNodeArray enumerationNodes() override;

  LayerNodeRef nodeMatchingIdentifier(const PlistValue& identifier) override;
  LayerNodeRef nodeMatchingName(const std::optional<std::string>& name) override;
  LayerNodeRef nodeMatchingPackageNumber(uint32_t packageNumber) override;

  void reserve(uint64_t capacity);

 protected:
  using Name = std::optional<std::string>;
  // A node with the key a view orders it by, read from the node outside the lock.
  struct KeyedNode {
    Name name;
    uint32_t number = 0;
    LayerNodeRef node;
  };
  using KeyedNodes = std::vector<KeyedNode>;
  enum class Key { Name, PackageNumber };

  // What the list holds at one moment, taken under the lock, for work done outside it.
  struct Snapshot {
    LayerNodeArray nodes;
    uint64_t generation = 0;
    uint64_t contentEpoch = 0;
    uint64_t packageEpoch = 0;
  };

  // Reads the key of every node outside the lock into `keyed` (sorted by that key when
  // asked), catching up with nodes added meanwhile, then calls `useLocked` under the lock
  // once `keyed` covers the list as it is, and answers true. Answers false without calling
  // it when the content was replaced (or, for package numbers, declared changed) meanwhile,
  // or when the list kept growing through every attempt; `keyed` then covers the list as
  // it was at one moment.
  bool keyAllNodes(Key key, bool sorted, KeyedNodes& keyed, const std::function<void()>& useLocked);

  static LayerNodeRef searchName(const KeyedNodes& view, const Name& name);
  static LayerNodeRef searchPackage(const KeyedNodes& view, uint32_t number);

  // All of the following expect lock_ held.
  Snapshot snapshotLocked() const { return {nodes_, generation_, contentEpoch_, packageEpoch_}; }
  void insertIntoNameViewLocked(const LayerNodeRef& node, const Name& name);
  void insertIntoPackageViewLocked(const LayerNodeRef& node, uint32_t number);
  // The list's own order becomes name order once the name view exists.
  void adoptNameOrderLocked();
  // Drop every view and cache (the content was replaced).
  virtual void dropCachesLocked();
  // Drop what depends on package numbers.
  virtual void dropPackageCachesLocked();

  mutable std::mutex lock_;  // guards everything below (and the caches of subclasses)
  LayerNodeArray nodes_;
  bool nodesInNameOrder_ = false;            // nodes_ holds the nodes of nameView_ in its order
  std::optional<KeyedNodes> nameView_;       // by name (byte order, no name first)
  std::optional<KeyedNodes> packageView_;    // by package number, nodes numbered 0 first
  uint64_t generation_ = 0;    // grows whenever nodes are added or replaced
  uint64_t contentEpoch_ = 0;  // grows whenever the content is replaced
  uint64_t packageEpoch_ = 0;  // grows whenever package numbers are declared changed
};

}  // namespace kavrell
