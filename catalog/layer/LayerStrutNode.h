// LayerStrutNode: a folder that was only passed through on the way to something
// captured deeper: a name and subnodes, no details (transparent, without files). It
// matches by name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerContainerNode.h"

namespace kavrell {

class LayerStrutNode : public LayerContainerNode {
 public:
  // Use make / newNodeWithContent; public for std::make_shared.
  LayerStrutNode() = default;
  explicit LayerStrutNode(std::optional<std::string> name) : name_(std::move(name)) {}
  static std::shared_ptr<LayerStrutNode> makeWithName(std::optional<std::string> name);
  std::string className() const override { return "LayerStrutNode"; }

  LayerContainerNodeRef newEmptyCopy() override;
  int32_t type() override { return kLayerNodeStrut; }
  std::optional<std::string> name() override { return name_; }
  std::string debugIdentifier() override;

 protected:
  void readPayload(ByteStreamReader& reader) override;
  uint64_t payloadSizeEstimate() override;
  void assemblePayload(ByteStreamWriter& writer) override;

 private:
  std::optional<std::string> name_;  // set once, before the node is shared
};

}  // namespace kavrell
