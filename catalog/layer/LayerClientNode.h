// LayerClientNode: the node of one owner ("client") of captured items, under the root;
// its subnodes are the owner's volume nodes. The identity is its identifier; a node
// read from the layer index answers its details (the session's statistics for the
// owner) through a client placeholder, read when first needed.
//
// Threads: volume nodes are created under the root's layerLock; the identity can be
// replaced (owners combined) while others read it.
#pragma once

#include <memory>
#include <mutex>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerDetailedNode.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

class LayerVolumeNode;

class LayerClientNode : public LayerDetailedNode {
 public:
  // Use the factories; public for std::make_shared.
  LayerClientNode();
  // A new client node with empty details named with the identity's name.
  static std::shared_ptr<LayerClientNode> makeWithClient(const ClientIdentifierRef& client);
  std::string className() const override { return "LayerClientNode"; }

  // The detailed-node copy with the same identity.
  LayerContainerNodeRef newEmptyCopy() override;
  int32_t type() override { return kLayerNodeClient; }

  ClientIdentifierRef clientID() const;
  // Replaces the identity (owners combined).
  void replaceClient(const ClientIdentifierRef& client);

  std::optional<std::string> name() override;
  std::string displayPath() override;
  std::string hfsPath() override;
  PlistValue identifier() override;
  bool identifierIsName() const override { return false; }
  bool matchesNode(const LayerNodeRef& other) override;
  // The identity, its name, or (for a text with a positive integer value, or a number)
  // its serial number.
  bool matchesIdentifier(const PlistValue& identifier) override;

  // The volume node matching the identity; with create a new one is made and added
  // when there is none (under the root's layerLock).
  std::shared_ptr<LayerVolumeNode> nodeForVolumeID(const VolumeIdentifierRef& volume, bool create);
  // A copy of the subnodes in list order.
  LayerNodeArray volumeNodes();

 protected:
  void readPayload(ByteStreamReader& reader) override;
  uint64_t payloadSizeEstimate() override;
  void assemblePayload(ByteStreamWriter& writer) override;

 private:
  mutable std::mutex clientLock_;  // guards clientID_
  ClientIdentifierRef clientID_;
};

}  // namespace kavrell
