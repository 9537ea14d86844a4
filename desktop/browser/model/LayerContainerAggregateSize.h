// The aggregate size of a layer container node for the browser: what its files and
// those of every folder below it hold, or -1 when that is not known yet (a folder whose
// details are not resolved makes its every ancestor unknown too). With a complete
// history (the visible range starts at the first layer) a folder's recorded aggregate
// size describes the whole composite and is taken as it is.
//
// Threads: as the node's own queries (any thread); reads no record, resolves nothing.
#pragma once

#include <cstdint>

namespace kavrell {

class LayerContainerNode;

int64_t aggregateSizeAssumingCompleteHistory(LayerContainerNode& node, bool complete);

}  // namespace kavrell
