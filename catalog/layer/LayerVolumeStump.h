// LayerVolumeStump: what a type-6 node record reads as: a volume without its tree
// (always type 6, always the empty list). The layer session replaces it by the full
// volume, read from the volume's own envelope, when it grows its stumps.
#pragma once

#include "catalog/layer/LayerVolumeNode.h"

namespace kavrell {

class LayerVolumeStump : public LayerVolumeNode {
 public:
  // Made by newNodeWithContent; public for std::make_shared.
  LayerVolumeStump() = default;
  std::string className() const override { return "LayerVolumeStump"; }
  int32_t type() override { return kLayerNodeVolumeStump; }
  LayerSubnodeListRef subnodes() override;
};

}  // namespace kavrell
