#include "catalog/layer/LayerContainerNode.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"

namespace kavrell {
namespace {

// The fewest bytes a node record takes (type and count), so a count read from damaged
// input never reserves more room than the bytes left could fill.
constexpr uint64_t kSmallestRecord = 3;

LayerContainerNodeRef newNodeOfType(uint8_t type) {
  switch (type) {
    case kLayerNodeRoot:
      return std::make_shared<LayerRoot>();
    case kLayerNodeClient:
      return std::make_shared<LayerClientNode>();
    case kLayerNodeStrut:
      return std::make_shared<LayerStrutNode>();
    case kLayerNodeDirectory:
      return std::make_shared<LayerDirectoryNode>();
    case kLayerNodeVolume:
      return std::make_shared<LayerVolumeNode>();
    case kLayerNodeVolumeStump:
      return std::make_shared<LayerVolumeStump>();
    default:
      throw KLException(KLException::Data, "invalid layer node type")
          .setDecimalDetail(long(type), "Type")
          .setFlag(".IndexBad");
  }
}

LayerContainerNodeRef asContainer(const LayerNodeRef& node) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  if (!container && node) {
    throw KLException(KLException::Bug, "a subnode list of a container holds a node that is not a container")
        .setDetail(PlistValue(node->className()), "Class");
  }
  return container;
}

std::string describe(const FullyQualifiedIdentifierRef& identifier) {
  return identifier ? identifier->description() : std::string("(null)");
}

// One node of a record being read: its subnodes as far as read.
struct ReadFrame {
  LayerContainerNodeRef node;
  uint64_t count = 0;
  LayerNodeArray subnodes;
};

ReadFrame beginReadFrame(LayerContainerNodeRef node, ByteStreamReader& reader) {
  ReadFrame frame;
  frame.node = std::move(node);
  frame.count = reader.readUInt16();
  if (frame.count == LayerContainerNode::kCountEscape) frame.count = reader.readUInt32();
  frame.subnodes.reserve(size_t(std::min<uint64_t>(frame.count, reader.remaining() / kSmallestRecord)));
  return frame;
}

// One node of a tree being written or estimated: the subnodes it writes.
struct WriteFrame {
  LayerContainerNodeRef node;
  LayerNodeArray subnodes;
  size_t next = 0;
};

WriteFrame beginWriteFrame(LayerContainerNodeRef node) {
  WriteFrame frame;
  frame.subnodes = node->subnodes()->enumerationNodes();
  frame.node = std::move(node);
  return frame;
}

uint64_t countFieldSize(uint64_t count) { return count >= LayerContainerNode::kCountEscape ? 6 : 2; }

}  // namespace

LayerContainerNode::LayerContainerNode() : subnodes_(LayerSubnodeList::emptyList()) {}

// Subtrees are released without recursion: each node whose last owner is this walk has
// its list taken out before it goes, so a deep tree cannot exhaust the stack. Nodes that
// others still hold keep their subtrees.
LayerContainerNode::~LayerContainerNode() {
  std::vector<LayerSubnodeListRef> pending;
  if (subnodes_) pending.push_back(std::move(subnodes_));
  while (!pending.empty()) {
    LayerSubnodeListRef list = std::move(pending.back());
    pending.pop_back();
    if (list.use_count() != 1) continue;
    LayerNodeArray nodes = list->unorderedNodes();
    list.reset();
    for (LayerNodeRef& node : nodes) {
      if (node.use_count() == 1) {
        if (auto* container = dynamic_cast<LayerContainerNode*>(node.get())) {
          LayerSubnodeListRef inner;
          {
            std::lock_guard<std::mutex> guard(container->subnodesLock_);
            inner = std::move(container->subnodes_);
          }
          if (inner) pending.push_back(std::move(inner));
        }
      }
      node.reset();
    }
  }
}

// ---- Node record ----

LayerContainerNodeRef LayerContainerNode::newNodeWithContent(ByteStreamReader& reader) {
  LayerContainerNodeRef node = newNodeOfType(reader.readUInt8());
  readRecordBody(node, reader, true);
  return node;
}

void LayerContainerNode::readContainerPart(ByteStreamReader& reader) {
  readRecordBody(std::static_pointer_cast<LayerContainerNode>(shared_from_this()), reader, false);
}

// Reads the count, the subnodes and (with topPayload) the payload of top's record,
// keeping the nodes on the way down in a list of its own instead of the stack.
void LayerContainerNode::readRecordBody(const LayerContainerNodeRef& top, ByteStreamReader& reader, bool topPayload) {
  std::vector<ReadFrame> frames;
  frames.push_back(beginReadFrame(top, reader));
  while (!frames.empty()) {
    if (frames.back().subnodes.size() < frames.back().count) {
      if (frames.size() >= kMaxNestingDepth) {
        throw KLException(KLException::Data, "layer node nesting too deep")
            .setDecimalDetail(long(kMaxNestingDepth), "Limit")
            .setFlag(".IndexBad");
      }
      LayerContainerNodeRef child = newNodeOfType(reader.readUInt8());
      child->setOwner(frames.back().node);
      frames.back().subnodes.push_back(child);
      frames.push_back(beginReadFrame(std::move(child), reader));
      continue;
    }
    ReadFrame done = std::move(frames.back());
    frames.pop_back();
    done.node->setSubnodes(LayerSubnodeList::listWithNodes(std::move(done.subnodes)));
    if (!frames.empty() || topPayload) done.node->readPayload(reader);
  }
}

uint64_t LayerContainerNode::sizeEstimate() {
  uint64_t size = 0;
  std::vector<WriteFrame> frames;
  frames.push_back(beginWriteFrame(std::static_pointer_cast<LayerContainerNode>(shared_from_this())));
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    if (frame.next == 0) size += 1 + countFieldSize(frame.subnodes.size()) + frame.node->payloadSizeEstimate();
    if (frame.next < frame.subnodes.size()) {
      LayerContainerNodeRef child = asContainer(frame.subnodes[frame.next++]);
      frames.push_back(beginWriteFrame(std::move(child)));
      continue;
    }
    frames.pop_back();
  }
  return size;
}

void LayerContainerNode::assembleContents(ByteStreamWriter& writer) {
  std::vector<WriteFrame> frames;
  auto begin = [&](LayerContainerNodeRef node) {
    writer.writeUInt8(uint8_t(node->type()));
    frames.push_back(beginWriteFrame(std::move(node)));
    const uint64_t count = frames.back().subnodes.size();
    if (count < kCountEscape) {
      writer.writeUInt16(uint16_t(count));
    } else {
      writer.writeUInt16(kCountEscape);
      writer.writeUInt32(uint32_t(count));
    }
  };
  begin(std::static_pointer_cast<LayerContainerNode>(shared_from_this()));
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    if (frame.next < frame.subnodes.size()) {
      begin(asContainer(frame.subnodes[frame.next++]));
      continue;
    }
    frame.node->assemblePayload(writer);
    frames.pop_back();
  }
}

LayerContainerNodeRef LayerContainerNode::newEmptyCopy() { return std::make_shared<LayerContainerNode>(); }

// ---- Subnodes ----

LayerSubnodeListRef LayerContainerNode::storedSubnodes() const {
  std::lock_guard<std::mutex> guard(subnodesLock_);
  return subnodes_ ? subnodes_ : LayerSubnodeList::emptyList();
}

LayerSubnodeListRef LayerContainerNode::subnodes() { return storedSubnodes(); }

void LayerContainerNode::setSubnodes(LayerSubnodeListRef list) {
  std::lock_guard<std::mutex> guard(subnodesLock_);
  subnodes_ = std::move(list);
}

LayerSubnodeListRef LayerContainerNode::takeSubnodes() {
  std::lock_guard<std::mutex> guard(subnodesLock_);
  return std::move(subnodes_);
}

void LayerContainerNode::addNode(const LayerNodeRef& node) {
  node->setOwner(std::static_pointer_cast<LayerContainerNode>(shared_from_this()));
  // A list with lookup views asks the node its name and package number as it takes it.
  // Asked here first, before the lock is taken, a node that must read its record to
  // answer (a folder known only by its record number) reads it without holding up the
  // readers of this list; the list then gets the answers the node keeps. A list without
  // views asks nothing, so such a node stays unread.
  if (storedSubnodes()->asksAddedNodes()) {
    node->name();
    node->packageNumber();
  }
  std::lock_guard<std::mutex> guard(subnodesLock_);
  LayerSubnodeListRef list = subnodes_ ? subnodes_ : LayerSubnodeList::emptyList();
  subnodes_ = list->mutatedListAddingNode(node);
}

void LayerContainerNode::stealNodesFrom(const LayerContainerNodeRef& other) {
  if (!other || other.get() == this) return;
  LayerNodeArray taken = other->storedSubnodes()->unorderedNodes();
  if (taken.empty()) return;
  other->removeAllNodes();
  const auto self = std::static_pointer_cast<LayerContainerNode>(shared_from_this());
  for (const LayerNodeRef& node : taken) node->setOwner(self);
  std::lock_guard<std::mutex> guard(subnodesLock_);
  LayerNodeArray nodes = subnodes_ ? subnodes_->mutableNodes() : LayerNodeArray();
  nodes.insert(nodes.end(), taken.begin(), taken.end());
  subnodes_ = LayerSubnodeList::listWithNodes(std::move(nodes));
}

bool LayerContainerNode::replaceDirectSubnode(const LayerNodeRef& oldNode, const LayerNodeRef& newNode) {
  std::lock_guard<std::mutex> guard(subnodesLock_);
  if (!subnodes_) return false;
  LayerNodeArray nodes = subnodes_->mutableNodes();
  auto found = std::find(nodes.begin(), nodes.end(), oldNode);
  if (found == nodes.end()) return false;
  *found = newNode;
  subnodes_->setMutableNodes(std::move(nodes));
  return true;
}

// Depth first in enumeration order, each container checking its own subnodes before
// those below them; walked with a list of its own so a deep tree cannot exhaust the stack.
bool LayerContainerNode::replaceNode(const LayerNodeRef& oldNode, const LayerNodeRef& newNode) {
  if (!oldNode || !newNode) return false;
  std::vector<LayerContainerNodeRef> pending{std::static_pointer_cast<LayerContainerNode>(shared_from_this())};
  while (!pending.empty()) {
    LayerContainerNodeRef container = std::move(pending.back());
    pending.pop_back();
    if (container->replaceDirectSubnode(oldNode, newNode)) {
      newNode->setOwner(container);
      return true;
    }
    LayerNodeArray below = container->storedSubnodes()->enumerationNodes();
    for (auto node = below.rbegin(); node != below.rend(); ++node) pending.push_back(asContainer(*node));
  }
  return false;
}

void LayerContainerNode::removeNode(const LayerNodeRef& node) {
  if (!node) return;
  bool removed = false;
  {
    std::lock_guard<std::mutex> guard(subnodesLock_);
    if (!subnodes_) return;
    LayerNodeArray nodes = subnodes_->mutableNodes();
    auto found = std::find(nodes.begin(), nodes.end(), node);
    if (found != nodes.end()) {
      nodes.erase(found);
      subnodes_->setMutableNodes(std::move(nodes));
      removed = true;
    }
  }
  // A node that is not ours keeps its owner.
  if (removed) node->setOwner(nullptr);
}

void LayerContainerNode::removeAllNodes() { setSubnodes(LayerSubnodeList::emptyList()); }

// ---- Details ----

void LayerContainerNode::setDetails(const std::shared_ptr<LayerDetails>& /*details*/) {}

void LayerContainerNode::collapseDetails() {
  std::shared_ptr<LayerDetails> current = details();
  if (!current) return;
  std::shared_ptr<LayerDetails> placeholder =
      current->placeholderForContainerNode(std::static_pointer_cast<LayerContainerNode>(shared_from_this()));
  if (!placeholder || placeholder == current) return;
  const uint32_t numberBefore = current->sourcePackageNumber();
  setDetails(placeholder);
  collapseSubNodeDetails();
  // A composite's files and records are held by the layers' own nodes.
  for (const auto& source : current->sourceNodes()) source->collapseDetails();
  // Only a composite placeholder answers its number without resolving; it may answer
  // another one than the resolved details did.
  if (placeholder->packageNumberCanMutate() && placeholder->sourcePackageNumber() != numberBefore) {
    if (LayerContainerNodeRef above = owner()) above->subnodes()->packageNumbersDidMutate();
  }
}

void LayerContainerNode::collapseSubNodeDetails() {
  subnodes()->enumerateNodesUsingBlock([](const LayerNodeRef& node, uint64_t, bool&) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(node)) container->collapseDetails();
  });
}

// ---- Queries ----

LayerContainerNodeRef LayerContainerNode::containerNode() {
  return std::static_pointer_cast<LayerContainerNode>(shared_from_this());
}

bool LayerContainerNode::matchesNode(const LayerNodeRef& other) {
  if (!other) return false;
  if (other.get() == this) return true;
  const uint32_t number = packageNumber();
  if (number != 0 && number == other->packageNumber()) return true;
  return matchesIdentifier(other->identifier());
}

bool LayerContainerNode::containsNodeIdenticalTo(const LayerNodeRef& node) {
  if (!node) return false;
  for (LayerContainerNodeRef above = node->owner(); above; above = above->owner()) {
    if (above.get() == this) return true;
  }
  return false;
}

bool LayerContainerNode::containsNodeMatching(const LayerNodeRef& node) {
  if (!node) return false;
  FullyQualifiedIdentifierRef own = fullyQualifiedIdentifier();
  FullyQualifiedIdentifierRef other = node->fullyQualifiedIdentifier();
  return own && other && own->contains(*other);
}

bool LayerContainerNode::containsNode(const LayerNodeRef& node) {
  return containsNodeIdenticalTo(node) || containsNodeMatching(node);
}

LayerNodeRef LayerContainerNode::subNodeMatchingResolvedNode(const LayerNodeRef& node) {
  if (!node) return nullptr;
  // A node matches by package number or by identifier; both are unique among siblings, so
  // the keyed lookups find every candidate the walk of all subnodes would (a walk per
  // folder and layer made deep trees quadratic).
  const LayerSubnodeListRef list = subnodes();
  auto resolvedMatch = [&](const LayerNodeRef& candidate) {
    return candidate && candidate->matchesResolvedNode(node) ? candidate : nullptr;
  };
  if (const uint32_t number = node->packageNumber(); number != 0) {
    if (auto found = resolvedMatch(list->nodeMatchingPackageNumber(number))) return found;
  }
  if (node->identifierIsName()) return resolvedMatch(list->nodeMatchingName(node->name()));
  return list->nodePassingTest(
      [&](const LayerNodeRef& candidate, uint64_t, bool&) { return candidate->matchesResolvedNode(node); });
}

LayerNodeRef LayerContainerNode::doppelgangerInLayer(const std::shared_ptr<LayerRoot>& otherRoot,
                                                     bool resolvingDetails) {
  // A root is the anchor of every search: its counterpart is the other layer's root.
  if (dynamic_cast<LayerRoot*>(this)) return otherRoot;
  LayerContainerNodeRef above = owner();
  if (!above || !otherRoot) return nullptr;
  LayerContainerNodeRef counterpart =
      std::dynamic_pointer_cast<LayerContainerNode>(above->doppelgangerInLayer(otherRoot, resolvingDetails));
  if (!counterpart) return nullptr;
  const LayerNodeRef self = shared_from_this();
  if (resolvingDetails) return counterpart->subnodes()->nodeMatchingNode(self);
  return counterpart->subNodeMatchingResolvedNode(self);
}

bool LayerContainerNode::matchesTree(const LayerContainerNodeRef& other) {
  static const char* const kWhere = "-[LayerContainerNode matchesTree:]";
  if (!matchesNode(other)) {
    Logr::debugFormat("%s '%s' != '%s'", kWhere, describe(fullyQualifiedIdentifier()).c_str(),
                      describe(other ? other->fullyQualifiedIdentifier() : nullptr).c_str());
    return false;
  }
  LayerSubnodeListRef own = subnodes();
  LayerSubnodeListRef theirs = other->subnodes();
  const uint64_t ownCount = own->count();
  const uint64_t theirCount = theirs->count();
  if (ownCount != theirCount) {
    Logr::debugFormat("%s '%s'.subNodeCount=%" PRIu64 " != '%s'.subNodeCount=%" PRIu64, kWhere,
                      describe(fullyQualifiedIdentifier()).c_str(), ownCount,
                      describe(other->fullyQualifiedIdentifier()).c_str(), theirCount);
    return false;
  }
  for (const LayerNodeRef& node : own->enumerationNodes()) {
    LayerContainerNodeRef sub = asContainer(node);
    // By package number first, else by name or identity.
    LayerNodeRef counterpart = theirs->nodeMatchingNode(sub);
    auto counterContainer = std::dynamic_pointer_cast<LayerContainerNode>(counterpart);
    if (!sub->matchesTree(counterContainer)) {
      Logr::debugFormat("%s !['%s' matchesNode:'%s']", kWhere, describe(sub->fullyQualifiedIdentifier()).c_str(),
                        describe(counterpart ? counterpart->fullyQualifiedIdentifier() : nullptr).c_str());
      return false;
    }
  }
  return true;
}

void LayerContainerNode::appendOutlineNodeIdendifiersTo(std::vector<FullyQualifiedIdentifierRef>& identifiers) {
  if (!isStrut()) {
    identifiers.push_back(fullyQualifiedIdentifier());
    return;
  }
  for (const LayerNodeRef& node : subnodes()->enumerationNodes()) {
    asContainer(node)->appendOutlineNodeIdendifiersTo(identifiers);
  }
}

std::string LayerContainerNode::description() {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "." + address + "(" + identifier().description() + ")";
}

}  // namespace kavrell
