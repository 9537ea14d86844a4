// LayerContainerNode: a node that holds subnodes (root, client, strut, folder, volume).
// The subnode list is never edited in place by its users: every change stores a new or
// mutated list. Also reads and writes node records (type, subnode count, subnodes, then
// each kind's payload) and builds composite trees (seeding, in LayerCompositing.cpp).
// Reading, writing and releasing a tree walk it without recursion, so a deep tree
// cannot exhaust a thread's stack.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/ReadableContent.h"
#include "catalog/layer/LayerNode.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class LayerDetails;

using LayerColumn = std::vector<LayerContainerNodeRef>;  // newest layer first

class LayerContainerNode : public LayerNode {
 public:
  static constexpr uint16_t kCountEscape = 0xFFFF;
  // Deepest nesting of node records that reading accepts: well above any real path;
  // a damaged or hostile layer index cannot nest deeper.
  static constexpr uint64_t kMaxNestingDepth = 4096;

  // An empty container (the abstract kind is only made as a base).
  LayerContainerNode();
  ~LayerContainerNode() override;
  std::string className() const override { return "LayerContainerNode"; }

  // Reads one complete node record and answers the new node; an unknown type raises
  // "Data" "invalid layer node type" (detail "Type", flag ".IndexBad"), nesting deeper
  // than kMaxNestingDepth "Data" "layer node nesting too deep" (".IndexBad"), a record
  // cut short the reader's "Data" ".DataBad". Reads without recursion.
  static LayerContainerNodeRef newNodeWithContent(ByteStreamReader& reader);
  // A new node of the receiver's class without subnodes (identity copied).
  virtual LayerContainerNodeRef newEmptyCopy();

  // ---- Node record ----
  virtual int32_t type() { return kLayerNodeContainer; }
  // The whole subtree's record; both walk the tree without recursion. Kinds add their
  // payload through payloadSizeEstimate and assemblePayload.
  uint64_t sizeEstimate();
  void assembleContents(ByteStreamWriter& writer);

  // ---- Subnodes ----
  // The stored list (read atomically); volumes written as stumps answer the empty list.
  virtual LayerSubnodeListRef subnodes();
  void addNode(const LayerNodeRef& node);
  void stealNodesFrom(const LayerContainerNodeRef& other);
  bool replaceNode(const LayerNodeRef& oldNode, const LayerNodeRef& newNode);
  void removeNode(const LayerNodeRef& node);
  void removeAllNodes();

  // ---- Details (a plain container has none) ----
  virtual void setDetails(const std::shared_ptr<LayerDetails>& details);
  virtual bool hasDetails() { return false; }
  virtual std::shared_ptr<LayerDetails> details() { return nullptr; }
  virtual std::shared_ptr<LayerDetails> resolvedDetails() { return nullptr; }
  virtual bool isTransparent() { return true; }
  virtual bool hasFiles() { return false; }
  virtual bool isStrut() { return true; }
  // Folds resolved details (and those of the subnodes, and of the layers' nodes a
  // composite was built from) back into placeholders, which read them again when asked.
  // For a walk that is done with a folder: the memory goes back at once.
  void collapseDetails();
  void collapseSubNodeDetails();

  // ---- Queries ----
  LayerContainerNodeRef containerNode() override;
  bool matchesNode(const LayerNodeRef& other) override;
  bool containsNode(const LayerNodeRef& node);
  bool containsNodeIdenticalTo(const LayerNodeRef& node);
  bool containsNodeMatching(const LayerNodeRef& node);
  LayerNodeRef subNodeMatchingResolvedNode(const LayerNodeRef& node);
  LayerNodeRef doppelgangerInLayer(const std::shared_ptr<LayerRoot>& otherRoot, bool resolvingDetails = true);
  bool matchesTree(const LayerContainerNodeRef& other);
  void appendOutlineNodeIdendifiersTo(std::vector<FullyQualifiedIdentifierRef>& identifiers);
  std::string description();

  // ---- Compositing (LayerCompositing.cpp): the receiver is the composite node filled ----
  // makeDeleted marks every seeded child deleted (the children of a deleted strut).
  void seedCompositeChildren(const LayerColumn& column, bool makeDeleted = false);
  void seedCompositeChildrenWithChildrenOf(const LayerContainerNodeRef& node, const LayerColumn& parentColumn,
                                           bool compositeDeletedItems, bool makeDeleted);
  LayerContainerNodeRef seedCompositeChildWithColumn(const LayerColumn& column, uint64_t startingIndex,
                                                     const LayerContainerNodeRef& child, bool makeDeleted);
  static LayerColumn columnForChild(const LayerNodeRef& child, const LayerColumn& parentColumn,
                                    uint64_t startingLayer = 0);

 protected:
  // Reads the count and the subnodes (the container part of every record).
  void readContainerPart(ByteStreamReader& reader);
  void setSubnodes(LayerSubnodeListRef list);
  // The payload after the subnodes; each kind reads, estimates and writes its parent's
  // payload first, then its own.
  virtual void readPayload(ByteStreamReader& /*reader*/) {}
  virtual uint64_t payloadSizeEstimate() { return 0; }
  virtual void assemblePayload(ByteStreamWriter& /*writer*/) {}
  // The stored list, taken out (the node is left with none; subnodes() then answers
  // the empty list).
  LayerSubnodeListRef takeSubnodes();
  // The stored list, whatever subnodes() answers (edits go through it).
  LayerSubnodeListRef storedSubnodes() const;

 private:
  static void readRecordBody(const LayerContainerNodeRef& top, ByteStreamReader& reader, bool topPayload);
  bool replaceDirectSubnode(const LayerNodeRef& oldNode, const LayerNodeRef& newNode);

  mutable std::mutex subnodesLock_;  // guards the pointer; the list guards its contents
  LayerSubnodeListRef subnodes_;
};

}  // namespace kavrell
