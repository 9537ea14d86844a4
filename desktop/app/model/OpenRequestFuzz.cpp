// Feeds arbitrary bytes to the open-request decoder: it must answer a request or refuse
// the bytes, never crash.
#include <cstddef>
#include <cstdint>

#include "desktop/app/model/OpenRequest.h"
#include "foundation/NullLogr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused inputs are logged; nowhere, here.
  static const bool quiet = [] {
    kavrell::Logr::setSharedLogger(std::make_shared<kavrell::NullLogr>());
    return true;
  }();
  (void)quiet;
  (void)kavrell::OpenRequest::decode(kavrell::PlistData(data, data + size));
  return 0;
}
