/*
 * Finds and creates nodes in one layer's tree, going from client to volume to folder. Look-ups
 * walk down one level at a time through each container's subnode list, and a missing step ends the
 * walk with null unless the caller asked for nodes to be made. Creating a client node happens
 * under the recursive layerLock_, while the short-lived stateLock_ guards just the session link
 * and the deleted-items limit. The session is held weakly, because the session itself owns the
 * root.
 */
#include "catalog/layer/LayerRoot.h"

#include <chrono>
#include <typeinfo>

#include "foundation/CalendarDate.h"
#include "foundation/DispatchElastic.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"

namespace kavrell {

LayerRoot::LayerRoot() = default;

// A large tree dropped on the main thread is freed later on a background queue.
LayerRoot::~LayerRoot() { DisposeOffMain(takeSubnodes()); }

std::shared_ptr<LayerRoot> LayerRoot::make() { return std::make_shared<LayerRoot>(); }

LayerContainerNodeRef LayerRoot::newEmptyCopy() {
  auto copy = make();
  copy->setLayerSession(layerSession());
  return copy;
}

std::shared_ptr<LayerSession> LayerRoot::layerSession() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return session_.lock();
}

void LayerRoot::setLayerSession(const std::shared_ptr<LayerSession>& session) {
  std::lock_guard<std::mutex> guard(stateLock_);
  session_ = session;
}

std::shared_ptr<PackageSource> LayerRoot::packageSource() {
  std::shared_ptr<LayerSession> session = layerSession();
  return session ? session->packageSource() : nullptr;
}

// shared_from_this() needs a root already held by a shared_ptr, so this must not be called on a
// root built on the stack or from a constructor.
std::shared_ptr<LayerRoot> LayerRoot::rootNode() { return std::static_pointer_cast<LayerRoot>(shared_from_this()); }

bool LayerRoot::matchesNode(const LayerNodeRef& other) {
  if (!other) return false;
  if (other.get() == this) return true;
  const LayerNode& node = *other;
  // The exact dynamic type is compared, not the name or content: two roots match even when their
  // trees differ.
  return typeid(node) == typeid(LayerRoot);
}

// The look-up is repeated under the tree's lock, so that two threads asking for the
// same new client end up with one node.
std::shared_ptr<LayerClientNode> LayerRoot::nodeForClient(const ClientIdentifierRef& client, bool create) {
  if (!client) return nullptr;
  const PlistValue identifier{PlistObjectRef(client)};
  auto found = std::dynamic_pointer_cast<LayerClientNode>(subnodes()->nodeMatchingIdentifier(identifier));
  if (found || !create) return found;
  // The lock has to be recursive: LayerSession::insertDirectoryIdentifier() already holds it when
  // its parent look-up arrives here on the same thread.
  std::lock_guard<std::recursive_mutex> guard(layerLock_);
  found = std::dynamic_pointer_cast<LayerClientNode>(subnodes()->nodeMatchingIdentifier(identifier));
  if (found) return found;
  auto node = LayerClientNode::makeWithClient(client);
  addNode(node);
  return node;
}

LayerNodeArray LayerRoot::volumeNodes() {
  LayerNodeArray volumes;
  for (const LayerNodeRef& node : subnodes()->unorderedNodes()) {
    auto client = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!client) continue;
    // The nodes are copied into a separate array, so a caller such as growStumps() can replace
    // volumes in the tree while it goes through the result.
    LayerNodeArray below = client->subnodes()->unorderedNodes();
    volumes.insert(volumes.end(), below.begin(), below.end());
  }
  return volumes;
}

LayerNodeRef LayerRoot::nodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  if (!identifier) return shared_from_this();
  const PlistArray identifiers = identifier->identifiers();
  LayerContainerNodeRef current = std::static_pointer_cast<LayerContainerNode>(shared_from_this());
  for (size_t index = 0; index < identifiers.size(); ++index) {
    // Details are resolved before the subnodes are searched, at each level, so that whatever
    // resolving does to the node has happened by then. An empty identifier array skips the loop
    // and answers the root.
    current->resolvedDetails();
    LayerNodeRef found = current->subnodes()->nodeMatchingIdentifier(identifiers[index]);
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(found)) {
      current = std::move(container);
      continue;
    }
    // Only the last identifier may name a file. A miss earlier on ends the search, since a file
    // has nothing below it.
    if (index + 1 != identifiers.size()) return nullptr;
    // The leaf may be a file of the folder reached.
    LayerDetailsRef details = current->resolvedDetails();
    std::shared_ptr<LayerSubnodeList> files = details ? details->fileList() : nullptr;
    if (!files) return nullptr;
    const PlistValue& leaf = identifiers[index];
    return files->nodeMatchingName(leaf.string() ? *leaf.string() : leaf.description());
  }
  return current;
}

LayerContainerNodeRef LayerRoot::parentForDirectoryIdentifier(const DirectoryIdentifier& directory,
                                                              const ClientIdentifierRef& client, bool createStruts) {
  std::shared_ptr<LayerClientNode> clientNode = nodeForClient(client, createStruts);
  // Component 0 is the volume and the last one is left to the caller. For Data:/Users/ann/notes
  // the count is 4, so steps 1 and 2 visit Users and ann, and ann is returned. With a count of 2
  // the loop does not run and the volume is the parent.
  const uint64_t count = directory.count();
  if (count <= 1 || !clientNode) return clientNode;
  LayerContainerNodeRef current = clientNode->nodeForVolumeID(directory.volumeID(), createStruts);
  for (uint64_t step = 1; current && step + 1 < count; ++step) {
    const std::string component = directory.componentAtIndex(step);
    auto next = std::dynamic_pointer_cast<LayerContainerNode>(current->subnodes()->nodeMatchingName(component));
    if (!next && createStruts) {
      next = LayerStrutNode::makeWithName(component);
      current->addNode(next);
    }
    // Without createStruts a missing folder makes current null, which ends the loop and becomes
    // the answer.
    current = std::move(next);
  }
  return current;
}

std::optional<PlistDate> LayerRoot::compositeDeletedItemsLimit() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return deletedItemsLimit_;
}

void LayerRoot::setCompositeDeletedItemsLimit(std::optional<PlistDate> limit) {
  std::lock_guard<std::mutex> guard(stateLock_);
  deletedItemsLimit_ = limit;
}

void LayerRoot::setCompositeIncludesDeletedItems(bool include) {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (!include) {
    deletedItemsLimit_.reset();
  } else if (!deletedItemsLimit_) {
    // Test and assignment share one lock, so a limit set by another thread at the same moment is
    // not overwritten with the distant past.
    deletedItemsLimit_ = distantPast();
  }
}

// No item can be older than the epoch of the capture dates (1904-01-01 UTC).
PlistDate LayerRoot::distantPast() { return PlistDate(std::chrono::seconds(-kUTCDateTimeEpochOffset)); }

}  // namespace kavrell
