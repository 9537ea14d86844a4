// Fuzz target: the "outline.index" of an archive package, as the monitor's capture
// history reads it. What decodes is searched as the history searches it. Bad input must
// raise "Data", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/KLException.h"
#include "monitor/model/OutlineIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  try {
    const OutlineIndexRef outline = OutlineIndex::decode(PlistData(data, data + size));
    size_t searched = 0;
    for (const auto& identifier : outline->identifiers()) {
      if (++searched > 64) break;
      if (!outline->holds(*identifier)) std::abort();  // an identifier always holds itself
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::Data) std::abort();
  }
  return 0;
}
