// The owners a layer's tree holds (its client nodes under the root) and the serial
// numbers that tell owners apart: what verify compares with the owner list of the
// layer's session record, and what a repair writes into it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"

namespace kavrell {

class LayerRoot;

std::vector<ClientIdentifierRef> ownersInLayerTree(const std::shared_ptr<LayerRoot>& root);
std::set<uint32_t> ownerSerialNumbers(const std::vector<ClientIdentifierRef>& owners);

}  // namespace kavrell
