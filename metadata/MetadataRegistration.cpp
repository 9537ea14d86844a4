/*
 * Runs an empty block once per process, however often it is called.
 */
#include "metadata/MetadataRegistration.h"

#include <mutex>

namespace kavrell {

void registerMetadataClasses() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace kavrell
