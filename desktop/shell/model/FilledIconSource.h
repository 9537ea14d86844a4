// FilledIconSource: icons handed in ready-made, by type and size, for a source that can
// only render on one thread (the views render the icon theme on the GUI thread at
// start-up and fill one of these); answers exactly the sizes it was given.
//
// Ownership and threads: shared; fill and iconForType from any thread (one lock).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "desktop/shell/model/IconSource.h"

namespace kavrell {

class FilledIconSource : public IconSource {
 public:
  // Keeps the icon of the type at pixels x pixels; raises a "Bug" exception when the
  // data is not pixels x pixels x 4 bytes or the size lies outside 16-128.
  void fill(uint32_t type, unsigned pixels, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> iconForType(uint32_t type, unsigned pixels) override;

 private:
  std::mutex lock_;
  std::map<std::pair<uint32_t, unsigned>, std::vector<uint8_t>> icons_;
};

}  // namespace kavrell
