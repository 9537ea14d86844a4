/*
 * Represents one owner in the tree by an identity that can be swapped at run time. Methods fetch
 * it through clientID(), which copies the reference under clientLock_, and then work on that copy,
 * so one call sees one identity throughout. Names, paths and matching all derive from it. Volume
 * nodes are found among the subnodes or created under the root's lock, and the payload methods
 * store the identity after the base class's data.
 */
#include "catalog/layer/LayerClientNode.h"

#include <cstdlib>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/LayerClientPlaceholderDetails.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"

namespace kavrell {

LayerClientNode::LayerClientNode() = default;

// A null client is accepted and gives a node without a name, but such a node matches nothing and
// cannot be written.
std::shared_ptr<LayerClientNode> LayerClientNode::makeWithClient(const ClientIdentifierRef& client) {
  auto node = std::make_shared<LayerClientNode>();
  node->clientID_ = client;
  node->setDetails(LayerEmptyDetails::make(client ? std::optional<std::string>(client->name()) : std::nullopt));
  return node;
}

LayerContainerNodeRef LayerClientNode::newEmptyCopy() {
  auto copy = std::make_shared<LayerClientNode>();
  copy->copyDetailsOf(*this);
  // The reference is shared, not cloned; a later replaceClient on either node leaves the other as
  // it is.
  copy->clientID_ = clientID();
  return copy;
}

ClientIdentifierRef LayerClientNode::clientID() const {
  std::lock_guard<std::mutex> guard(clientLock_);
  return clientID_;
}

void LayerClientNode::replaceClient(const ClientIdentifierRef& client) {
  std::lock_guard<std::mutex> guard(clientLock_);
  clientID_ = client;
}

std::optional<std::string> LayerClientNode::name() {
  ClientIdentifierRef client = clientID();
  if (!client) return std::nullopt;
  return client->name();
}

std::string LayerClientNode::displayPath() { return name().value_or(std::string()); }
std::string LayerClientNode::hfsPath() { return name().value_or(std::string()); }

PlistValue LayerClientNode::identifier() {
  ClientIdentifierRef client = clientID();
  return client ? PlistValue(PlistObjectRef(client)) : PlistValue();
}

// Two nodes without an identity do not match each other: both must have one.
bool LayerClientNode::matchesNode(const LayerNodeRef& other) {
  auto otherClient = std::dynamic_pointer_cast<LayerClientNode>(other);
  if (!otherClient) return false;
  ClientIdentifierRef own = clientID();
  ClientIdentifierRef theirs = otherClient->clientID();
  return own && theirs && own->isEqual(*theirs);
}

// An object is compared as an identity only and has no fallback to name or number, so a volume
// identity does not match even when its name is the same.
bool LayerClientNode::matchesIdentifier(const PlistValue& identifier) {
  ClientIdentifierRef own = clientID();
  if (!own) return false;
  if (const PlistObjectRef* object = identifier.object()) {
    auto client = std::dynamic_pointer_cast<const ClientIdentifier>(*object);
    return client && own->isEqual(*client);
  }
  uint64_t number = 0;
  if (const std::string* text = identifier.string()) {
    // The name is tried first, so an owner named "0" matches the text "0", which the serial number
    // test below would refuse.
    if (*text == own->name()) return true;
    // A text that is no name may be a serial number.
    const long long value = std::strtoll(text->c_str(), nullptr, 10);
    // strtoll gives 0 for text without leading digits, so "abc" ends here along with "0" and
    // "-12".
    if (value <= 0) return false;
    number = uint64_t(value);
  } else if (identifier.isNumber()) {
    number = identifier.unsignedValue();
  } else {
    return false;
  }
  // Compared in 64 bits so that a large number is not cut down to a match: 2^32 + 12 is not serial
  // number 12.
  return uint64_t(own->serialNumber()) == number;
}

std::shared_ptr<LayerVolumeNode> LayerClientNode::nodeForVolumeID(const VolumeIdentifierRef& volume, bool create) {
  if (!volume) return nullptr;
  const PlistValue identifier{PlistObjectRef(volume)};
  auto found = std::dynamic_pointer_cast<LayerVolumeNode>(subnodes()->nodeMatchingIdentifier(identifier));
  if (found || !create) return found;
  // Repeated under the tree's lock, so two threads asking at once get one node.
  std::shared_ptr<LayerRoot> root = rootNode();
  // Stays empty when the node has no root, as there is then no tree lock to take. The mutex is
  // recursive, so a thread that already holds it can enter.
  std::unique_lock<std::recursive_mutex> guard;
  if (root) guard = std::unique_lock<std::recursive_mutex>(root->layerLock());
  // The first search ran without the lock, and another thread may have added the node since.
  found = std::dynamic_pointer_cast<LayerVolumeNode>(subnodes()->nodeMatchingIdentifier(identifier));
  if (found) return found;
  auto node = LayerVolumeNode::makeWithVolumeID(volume);
  addNode(node);
  return node;
}

LayerNodeArray LayerClientNode::volumeNodes() { return subnodes()->unorderedNodes(); }

void LayerClientNode::readPayload(ByteStreamReader& reader) {
  LayerDetailedNode::readPayload(reader);
  // The identity follows the base payload, in the order assemblePayload writes them. It is parsed
  // before the lock is taken, so readers of the old one do not wait for the stream.
  auto client = std::make_shared<const ClientIdentifier>(reader);
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    clientID_ = std::move(client);
  }
  setDetails(LayerClientPlaceholderDetails::make(std::static_pointer_cast<LayerContainerNode>(shared_from_this())));
}

uint64_t LayerClientNode::payloadSizeEstimate() {
  ClientIdentifierRef client = clientID();
  return LayerDetailedNode::payloadSizeEstimate() + (client ? client->sizeEstimate() : 0);
}

void LayerClientNode::assemblePayload(ByteStreamWriter& writer) {
  LayerDetailedNode::assemblePayload(writer);
  ClientIdentifierRef identity = clientID();
  // The identity is a required part of the record that readPayload parses unconditionally, so a
  // node without one raises instead of leaving it out.
  if (!identity) throw KLException(KLException::Bug, "client node without a client identity");
  // The identity is shared and immutable; it is written from a copy of its own.
  ClientIdentifier client(*identity);
  client.assembleContents(writer);
}

}  // namespace kavrell
