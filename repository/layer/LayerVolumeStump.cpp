/*
 * Gives a stump an empty child list, so walking it finds nothing.
 */
#include "repository/layer/LayerVolumeStump.h"

#include "repository/layer/LayerSubnodeList.h"

namespace kavrell {

LayerSubnodeListRef LayerVolumeStump::subnodes() { return LayerSubnodeList::emptyList(); }

}  // namespace kavrell
