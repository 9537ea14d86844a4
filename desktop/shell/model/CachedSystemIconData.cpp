/*
 * Serves icon data out of a single kept buffer, which dataFor replaces only when the type asked
 * for changes.
 */
#include "desktop/shell/model/CachedSystemIconData.h"

#include "desktop/shell/model/DrawnSystemIconBuffer.h"
#include "desktop/shell/model/GenericIconBuffers.h"

namespace kavrell {

IconData SystemIconDataCache::dataFor(uint32_t type, unsigned index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!kept_ || kept_->type() != type) {
    kept_ = GenericIconBufferForType(type);
    // A type without a generic buffer still gets one, so kept_ is set before the request below.
    if (!kept_) kept_ = std::make_shared<DrawnSystemIconBuffer>(type);
  }
  return kept_->dataForSize(index);
}

IconData CachedSystemIconData(uint32_t type, unsigned index) {
  static SystemIconDataCache cache;
  return cache.dataFor(type, index);
}

}  // namespace kavrell
