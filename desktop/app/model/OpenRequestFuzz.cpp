// Feeds arbitrary bytes to the open-request decoder: it must answer or refuse, never crash.
#include <cstddef>
#include <cstdint>

#include "desktop/app/model/OpenRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavrell::OpenRequest::decode(kavrell::PlistData(data, data + size));
  return 0;
}
