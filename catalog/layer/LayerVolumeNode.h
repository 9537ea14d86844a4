// LayerVolumeNode: a captured volume under its client node: a folder (the volume's top
// folder record) with the volume's identity, which is its identifier. While its layer
// session writes the layer's main record (LayerSession::writingTreeStump) the node
// reports type 6 and no subnodes, so it is written as a stump: type, a count of 0, its
// package number and its identity; its tree goes into an envelope of its own.
//
// Threads: the identity can be replaced (volumes combined) while others read it.
#pragma once

#include <memory>
#include <mutex>

#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

class LayerVolumeNode : public LayerDirectoryNode {
 public:
  // Use the factories; public for std::make_shared.
  LayerVolumeNode() = default;
  // Details: empty details named with the identity's name.
  static std::shared_ptr<LayerVolumeNode> makeWithVolumeID(const VolumeIdentifierRef& volume);
  // Details: a placeholder for the top folder's directory record.
  static std::shared_ptr<LayerVolumeNode> makeWithVolumeID(const VolumeIdentifierRef& volume, uint32_t packageNumber);
  // Details: a composite placeholder over the column, named with the identity's name.
  static std::shared_ptr<LayerVolumeNode> makeWithColumn(const LayerColumn& column, const VolumeIdentifierRef& volume);
  std::string className() const override { return "LayerVolumeNode"; }

  // Always a volume (never a strut), with the same identity.
  LayerContainerNodeRef newEmptyCopy() override;
  // 6 while the layer session writes its main record, else 5.
  int32_t type() override;
  // The empty list while type() is 6.
  LayerSubnodeListRef subnodes() override;

  VolumeIdentifierRef volumeID() const;
  // Replaces the identity (volumes combined).
  void replaceVolume(const VolumeIdentifierRef& volume);
  // Details become a named placeholder for that directory record.
  void setSourcePackageNumber(uint32_t packageNumber);

  std::optional<std::string> name() override;
  std::string displayPath() override;
  PlistValue identifier() override;
  bool identifierIsName() const override { return false; }
  bool matchesNode(const LayerNodeRef& other) override;
  bool matchesResolvedNode(const LayerNodeRef& other) override { return matchesNode(other); }
  // The identity, its name, or (ignoring case) its UUID text.
  bool matchesIdentifier(const PlistValue& identifier) override;

 protected:
  void readPayload(ByteStreamReader& reader) override;
  uint64_t payloadSizeEstimate() override;
  void assemblePayload(ByteStreamWriter& writer) override;
  void setVolumeID(const VolumeIdentifierRef& volume);

 private:
  mutable std::mutex volumeLock_;  // guards volumeID_
  VolumeIdentifierRef volumeID_;
};

}  // namespace kavrell
