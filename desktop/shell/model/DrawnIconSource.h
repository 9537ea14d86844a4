// DrawnIconSource: plain drawings of the five generic icons (folder, document,
// computer, hard disk, unknown item) at any size, from a 16-unit grid. It is what the
// client shows where no icon theme answers, and what tests draw.
//
// Ownership and threads: stateless; any thread.
#pragma once

#include "desktop/shell/model/IconSource.h"

namespace kavrell {

class DrawnIconSource : public IconSource {
 public:
  std::optional<std::vector<uint8_t>> iconForType(uint32_t type, unsigned pixels) override;
};

}  // namespace kavrell
