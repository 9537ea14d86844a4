/*
 * Answers the empty list without asking type() or a session.
 */
#include "catalog/layer/LayerVolumeStump.h"

#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

LayerSubnodeListRef LayerVolumeStump::subnodes() { return LayerSubnodeList::emptyList(); }

}  // namespace kavrell
