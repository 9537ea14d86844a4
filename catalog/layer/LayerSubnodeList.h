// LayerSubnodeList: the subnodes of a container node, or the file entries of a folder's
// details, in one of four size classes behind one interface: the shared empty list, a
// tiny list of two slots, a big list (an array with a name-ordered and a
// package-ordered view built when a lookup needs them) and a huge list (hash lookups
// past 2048 nodes). A list answers an addition with itself or with a list of a larger
// class; its holder stores whatever it is given.
//
// Threads: every list keeps its own lock, so lookups that build a view and additions may
// come from several threads at once. Arrays handed out are copies; callers edit by
// mutableNodes() followed by setMutableNodes(). Blocks are called without the list's
// lock held, over the nodes as they were when the call began.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerNode.h"

namespace kavrell {

class LayerSubnodeList;
using LayerSubnodeListRef = std::shared_ptr<LayerSubnodeList>;

class LayerSubnodeList : public std::enable_shared_from_this<LayerSubnodeList> {
 public:
  // Called for each node with its index; setting stop ends the walk.
  using NodeBlock = std::function<void(const LayerNodeRef& node, uint64_t index, bool& stop)>;
  using NodeTest = std::function<bool(const LayerNodeRef& node, uint64_t index, bool& stop)>;

  virtual ~LayerSubnodeList();

  // The one shared empty list (never changed).
  static LayerSubnodeListRef emptyList();
  // 0: the empty list; 1 or 2: a new tiny list; 3 or more: a new big list.
  static LayerSubnodeListRef listWithCapacity(uint64_t capacity);
  // Fewer than 3 nodes: a list of that capacity holding them; else a big list over the
  // nodes as given (nothing sorted yet).
  static LayerSubnodeListRef listWithNodes(LayerNodeArray nodes);

  virtual uint64_t count() const;
  // The nodes in the list's own order.
  virtual LayerNodeArray unorderedNodes() const;
  // The nodes in name order (byte order of the names; no name sorts first).
  virtual LayerNodeArray alphabeticalNodes();
  // The nodes for editing; hand the edited array back with setMutableNodes.
  virtual LayerNodeArray mutableNodes();
  virtual void setMutableNodes(LayerNodeArray nodes);
  // The list with the node added: the receiver itself or a new list of a larger class.
  virtual LayerSubnodeListRef mutatedListAddingNode(const LayerNodeRef& node);
  // Whether the next addition asks the node its name and package number (a list that
  // keeps lookup views does, to place the node in them).
  virtual bool asksAddedNodes() { return false; }
  // A node's package number changed: package lookups are rebuilt.
  virtual void packageNumbersDidMutate();

  // In enumeration order (a big list whose name view exists enumerates in name order).
  virtual void enumerateNodesUsingBlock(const NodeBlock& block);
  // The first node for which the test answers true; nullptr when none.
  virtual LayerNodeRef nodePassingTest(const NodeTest& test);
  // The nodes in enumeration order, as a node record writes them.
  virtual LayerNodeArray enumerationNodes();

  // By package number when the node has one, else by name (or by identifier for
  // clients and volumes).
  LayerNodeRef nodeMatchingNode(const LayerNodeRef& node);
  virtual LayerNodeRef nodeMatchingIdentifier(const PlistValue& identifier);
  virtual LayerNodeRef nodeMatchingName(const std::optional<std::string>& name);
  virtual LayerNodeRef nodeMatchingPackageNumber(uint32_t packageNumber);

  virtual std::string className() const { return "LayerSubnodeList"; }

 protected:
  LayerSubnodeList();
};

}  // namespace kavrell
