/*
 * Takes the name and icon of a client node when the details are constructed and keeps them as they
 * were, so an identity replaced later does not show here. The name goes to the base class, and the
 * icon is looked up in the session's icon table by the node's identity. Folding goes the other
 * way, from a container node to a placeholder.
 */
#include "catalog/layer/LayerClientDetails.h"

#include "foundation/KLException.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerClientPlaceholderDetails.h"
#include "catalog/layer/SessionPackage.h"

namespace kavrell {
namespace {

std::optional<std::string> clientNameOf(const std::shared_ptr<LayerClientNode>& node) {
  if (!node || !node->clientID()) return std::nullopt;
  return node->clientID()->name();
}

// Answers 0 as soon as the session, its icon table, the node or its identity is missing, so the
// constructor accepts null for either argument.
uint32_t clientIconOf(const std::shared_ptr<const SessionPackage>& session, const std::shared_ptr<LayerClientNode>& node) {
  if (!session || !session->clientIcons() || !node || !node->clientID()) return 0;
  return iconOfClient(*session->clientIcons(), *node->clientID());
}

}  // namespace

LayerClientDetails::LayerClientDetails(const std::shared_ptr<const SessionPackage>& session,
                                       const std::shared_ptr<LayerClientNode>& node)
    : LayerEmptyDetails(clientNameOf(node)), iconPackageNumber_(clientIconOf(session, node)) {}

std::shared_ptr<LayerClientDetails> LayerClientDetails::make(const std::shared_ptr<const SessionPackage>& session,
                                                             const std::shared_ptr<LayerClientNode>& node) {
  return std::make_shared<LayerClientDetails>(session, node);
}

LayerDetailsRef LayerClientDetails::placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) {
  // The cast fails for null as well, so a missing node is refused like one of another class, and
  // the message then shows "nil".
  if (!std::dynamic_pointer_cast<LayerClientNode>(node)) {
    KLThrowAssert(__func__, "LayerClientDetails", __FILE__, __LINE__, "object %s isa %s@%p; expected %s",
                  "containerNode", node ? node->className().c_str() : "nil", static_cast<void*>(node.get()),
                  "LayerClientNode");
  }
  return LayerClientPlaceholderDetails::make(node);
}

}  // namespace kavrell
