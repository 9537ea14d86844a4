/*
 * Stands in for the details of a client node until they are needed; resolve then builds the real
 * ones from the owner, going from its root node to the layer session and that session's package.
 */
#include "repository/layer/LayerClientPlaceholderDetails.h"

#include "foundation/KLException.h"
#include "repository/layer/LayerClientDetails.h"
#include "repository/layer/LayerClientNode.h"
#include "repository/layer/LayerRoot.h"
#include "repository/layer/LayerSession.h"
#include "repository/layer/SessionPackage.h"

namespace kavrell {

LayerClientPlaceholderDetails::LayerClientPlaceholderDetails(const std::shared_ptr<LayerContainerNode>& owner)
    : LayerPlaceholderDetails(owner) {}

std::shared_ptr<LayerClientPlaceholderDetails> LayerClientPlaceholderDetails::make(
    const std::shared_ptr<LayerContainerNode>& owner) {
  return std::make_shared<LayerClientPlaceholderDetails>(owner);
}

LayerDetailsRef LayerClientPlaceholderDetails::resolve() {
  const auto client = std::dynamic_pointer_cast<LayerClientNode>(owner());
  // A null owner and an owner of another type both end here, since the cast gives null for either.
  if (!client) throw KLException(KLException::Bug, "client placeholder without its client node");
  const auto root = client->rootNode();
  const auto session = root ? root->layerSession() : nullptr;
  // A layer not yet written has no session record: the client then has no icon.
  return LayerClientDetails::make(session ? session->sessionPackage() : nullptr, client);
}

}  // namespace kavrell
