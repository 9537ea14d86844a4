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
  // Refused only for a value out of range; the default would work too.
  (void)::mallopt(M_ARENA_MAX, arenas);
  return true;
}

}  // namespace kavrell
