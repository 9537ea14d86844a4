// libFuzzer target: stored filter definitions (keyed archives from archive settings and
// documents). Invariants: nothing crashes; malformed input raises a KLException; a
// decoded definition archives again and decodes to an equal definition.
#include <cstdint>
#include <cstdlib>

#include "foundation/KLException.h"
#include "foundation/NullLogr.h"
#include "processing/FilterDefinition.h"

using namespace kavrell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    return true;
  }();
  (void)quiet;
  FilterDefinition::Ref definition;
  try {
    definition = FilterDefinition::definitionFromData(PlistData(data, data + size));
  } catch (const KLException&) {
    return 0;
  }
  definition->description();
  auto copy = definition->copy();
  if (!copy->isEqual(*definition)) std::abort();
  auto again = FilterDefinition::definitionFromData(FilterDefinition::archivedData(*definition));
  if (!again->isEqual(*definition)) std::abort();
  return 0;
}
