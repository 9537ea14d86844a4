/*
 * Collects client identifiers by enumerating the nodes under a root, then reduces such a list to a
 * set in which order and repeats no longer count.
 */
#include "catalog/layer/LayerOwners.h"

#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

std::vector<ClientIdentifierRef> ownersInLayerTree(const std::shared_ptr<LayerRoot>& root) {
  std::vector<ClientIdentifierRef> owners;
  for (const auto& node : root->subnodes()->enumerationNodes()) {
    // Nodes of other kinds fail the cast and are passed over.
    if (auto client = std::dynamic_pointer_cast<LayerClientNode>(node)) owners.push_back(client->clientID());
  }
  return owners;
}

std::set<uint32_t> ownerSerialNumbers(const std::vector<ClientIdentifierRef>& owners) {
  std::set<uint32_t> serials;
  for (const auto& owner : owners) serials.insert(owner->serialNumber());
  return serials;
}

}  // namespace kavrell
