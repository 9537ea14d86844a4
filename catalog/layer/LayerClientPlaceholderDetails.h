// LayerClientPlaceholderDetails: the placeholder of a client node read from the layer
// index; resolving takes the session record of the owner's layer.
#pragma once

#include "catalog/layer/LayerPlaceholderDetails.h"

namespace kavrell {

class LayerClientPlaceholderDetails : public LayerPlaceholderDetails {
 public:
  explicit LayerClientPlaceholderDetails(const std::shared_ptr<LayerContainerNode>& owner);
  static std::shared_ptr<LayerClientPlaceholderDetails> make(const std::shared_ptr<LayerContainerNode>& owner);

  std::string className() const override { return "LayerClientPlaceholderDetails"; }
  // New LayerClientDetails from the session record of the root's layer session (no
  // icon when the layer has none). "Bug" when the owner is gone or is not a client node.
  LayerDetailsRef resolve() override;
};

}  // namespace kavrell
