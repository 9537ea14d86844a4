// libFuzzer target: any bytes as an action document to look for an old alias record in.
// Invariant: nothing crashes; the answer is a plain yes or no.
#include <cstdint>

#include "desktop/app/model/UpgradeLegacyAlias.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavrell::documentHoldsLegacyAliasRecord(kavrell::PlistData(data, data + size));
  return 0;
}
