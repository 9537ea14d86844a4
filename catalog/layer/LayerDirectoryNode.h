// LayerDirectoryNode: a captured folder. What it is (name, metadata, files) comes from
// its details: a placeholder for its directory record when read from the layer index,
// resolved on first need; a composite placeholder over a column of folders in a
// composite tree; none when the record has no directory record (package number 0).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerDetailedNode.h"

namespace kavrell {

class LayerDirectoryNode : public LayerDetailedNode {
 public:
  // Use the factories; public for std::make_shared.
  LayerDirectoryNode() = default;
  // Details: a placeholder for that directory record.
  static std::shared_ptr<LayerDirectoryNode> makeWithPackageNumber(uint32_t packageNumber);
  // Details: a placeholder for that record that knows the folder's name.
  static std::shared_ptr<LayerDirectoryNode> makeWithPackageNumber(uint32_t packageNumber, std::string name);
  // Details: a composite placeholder over the column (newest layer first).
  static std::shared_ptr<LayerDirectoryNode> makeWithColumn(const LayerColumn& column, std::string name);
  std::string className() const override { return "LayerDirectoryNode"; }

  // A strut with the node's name when the node is a strut, else the detailed-node copy.
  LayerContainerNodeRef newEmptyCopy() override;
  int32_t type() override { return kLayerNodeDirectory; }

 protected:
  void readPayload(ByteStreamReader& reader) override;
  uint64_t payloadSizeEstimate() override;
  void assemblePayload(ByteStreamWriter& writer) override;
};

}  // namespace kavrell
