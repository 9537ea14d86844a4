/*
 * Resolves a client node's placeholder by following the owner to its root and that root's layer
 * session, whose session package becomes the source of the new LayerClientDetails.
 */
#include "catalog/layer/LayerClientPlaceholderDetails.h"

#include "foundation/KLException.h"
#include "catalog/layer/LayerClientDetails.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/SessionPackage.h"

namespace kavrell {

LayerClientPlaceholderDetails::LayerClientPlaceholderDetails(const std::shared_ptr<LayerContainerNode>& owner)
    : LayerPlaceholderDetails(owner) {}

std::shared_ptr<LayerClientPlaceholderDetails> LayerClientPlaceholderDetails::make(
    const std::shared_ptr<LayerContainerNode>& owner) {
  return std::make_shared<LayerClientPlaceholderDetails>(owner);
}

LayerDetailsRef LayerClientPlaceholderDetails::resolve() {
  const auto client = std::dynamic_pointer_cast<LayerClientNode>(owner());
  // The cast gives null both for an expired owner and for a node of another class, so this one
  // test covers both.
  if (!client) throw KLException(KLException::Bug, "client placeholder without its client node");
  const auto root = client->rootNode();
  // A missing root is treated like a missing session: both hand a null package to make().
  const auto session = root ? root->layerSession() : nullptr;
  // A layer not yet written has no session record: the client then has no icon.
  return LayerClientDetails::make(session ? session->sessionPackage() : nullptr, client);
}

}  // namespace kavrell
