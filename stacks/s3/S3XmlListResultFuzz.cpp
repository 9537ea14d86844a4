// Fuzz target: a ListObjectsV2 answer body. It must read into a page or raise S3Error
// (Kind::Protocol); a page never holds an entry without a key, nor a truncated page
// without a continuation token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stacks/s3/S3XmlResults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  try {
    const S3ListPage page = S3XmlResults::parseListResult(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& object : page.objects)
      if (object.key.empty() || object.size < 0) std::abort();
    if (page.isTruncated && page.nextContinuationToken.empty()) std::abort();
  } catch (const S3Error& error) {
    if (error.kind() != S3Error::Kind::Protocol) std::abort();
  }
  return 0;
}
