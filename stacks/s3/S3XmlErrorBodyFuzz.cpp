// Fuzz target: the body of an error answer (and of a 200 copy answer). An error body
// never raises; a copy answer reads or raises S3Error (Kind::Protocol).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stacks/s3/S3XmlResults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  S3XmlResults::parseErrorBody(body);
  try {
    S3ErrorBody error;
    if (!S3XmlResults::parseCopyResult(body, error) && error.code.empty()) std::abort();
  } catch (const S3Error& error) {
    if (error.kind() != S3Error::Kind::Protocol) std::abort();
  }
  return 0;
}
