// DrawnSystemIconBuffer: the client's plain system icon buffer. Where the engine reads
// a type's icon data from the workspace files, the client draws it through the
// process's IconSource (and writes those files from it, IconCache). A type no source
// draws gives transparent icons.
//
// Ownership and threads: as SystemIconBuffer (shared, any thread).
#pragma once

#include "catalog/metadata/SystemIconBuffer.h"

namespace kavrell {

class DrawnSystemIconBuffer : public SystemIconBuffer {
 public:
  explicit DrawnSystemIconBuffer(uint32_t type) : SystemIconBuffer(type) {}

 protected:
  IconData makeDataForSize(unsigned index) override;
};

}  // namespace kavrell
