#include "platform/AllocatorSettings.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace kavrell {

bool AllocatorSettings::leftToEnvironment(const char* tunables) {
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

bool AllocatorSettings::apply() const {
  if (leftToEnvironment(std::getenv("GLIBC_TUNABLES"))) return false;
  // Refused only for a value out of range; the defaults would work too.
  (void)::mallopt(M_MMAP_THRESHOLD, int(mappedFrom));
  (void)::mallopt(M_TRIM_THRESHOLD, int(keptFree));
  return true;
}

}  // namespace kavrell
