// Fuzz target: a DeleteObjects answer body. It must read into the list of failed keys
// (each with a code) or raise S3Error (Kind::Protocol).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stacks/s3/S3XmlResults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  try {
    for (const auto& failure :
         S3XmlResults::parseDeleteResult(std::string_view(reinterpret_cast<const char*>(data), size)))
      if (failure.code.empty()) std::abort();
  } catch (const S3Error& error) {
    if (error.kind() != S3Error::Kind::Protocol) std::abort();
  }
  return 0;
}
