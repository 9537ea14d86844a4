// Feeds arbitrary bytes to the archive window's reading of dropped URI lists: it must
// answer paths or refuse the drop, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/model/RepositoryWindowDrop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavrell::RepositoryWindowDrop::localPathsOfUriList(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
