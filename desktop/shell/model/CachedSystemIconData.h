// CachedSystemIconData: the icon data of a system icon type at a size slot (0-3: 16,
// 32, 64, 128 pixels), through the last buffer used: asking for another type replaces
// the kept buffer by the client's generic buffer of that type, or by a new plain
// buffer of the type when it has none. Callers asking for one type after another (the
// icon cache, icon packages) thus reuse one buffer.
//
// Threads: any. The kept buffer is one process-wide value used from the launch
// sequence's queue and from other threads at once, so the lookup and the data request
// run together under one lock: each call answers the data of its own type.
#pragma once

#include <cstdint>
#include <mutex>

#include "catalog/metadata/SystemIconBuffer.h"

namespace kavrell {

class SystemIconDataCache {
 public:
  IconData dataFor(uint32_t type, unsigned index);

 private:
  std::mutex lock_;
  SystemIconBuffer::Ref kept_;
};

// dataFor of the process's cache.
IconData CachedSystemIconData(uint32_t type, unsigned index);

}  // namespace kavrell
