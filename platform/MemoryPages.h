// The size of the machine's memory pages: the unit of the page cache, of aligned
// buffers for direct I/O and of what a mapping can cover.
#pragma once

#include <cstddef>

namespace kavrell {

// Read once; 4096 should the system not answer.
size_t memoryPageSize();

}  // namespace kavrell
