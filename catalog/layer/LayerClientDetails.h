// LayerClientDetails: the details of a client (owner) node read from the layer's
// session record: the client's name and the icon the record holds for it (0 when none).
// Transparent and without files. Folding answers a client placeholder.
//
// Immutable after construction; may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>

#include "catalog/layer/LayerEmptyDetails.h"

namespace kavrell {

class LayerClientNode;
class SessionPackage;

class LayerClientDetails : public LayerEmptyDetails {
 public:
  // session may be null (no icon then).
  LayerClientDetails(const std::shared_ptr<const SessionPackage>& session, const std::shared_ptr<LayerClientNode>& node);
  static std::shared_ptr<LayerClientDetails> make(const std::shared_ptr<const SessionPackage>& session,
                                                  const std::shared_ptr<LayerClientNode>& node);

  std::string className() const override { return "LayerClientDetails"; }
  // A client placeholder for the node, which must be a client node (else raises "Bug").
  LayerDetailsRef placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) override;
  uint32_t iconPackageNumber() override { return iconPackageNumber_; }

 private:
  const uint32_t iconPackageNumber_;
};

}  // namespace kavrell
