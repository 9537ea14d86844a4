// Fuzz target: an HTTP response as it comes off a connection, fed in two pieces split
// at a point the first byte chooses. It must parse or raise S3Error (Kind::Protocol or,
// at the end of the input, Kind::Reset); body bytes handed over never exceed a
// Content-Length the head gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stacks/s3/HttpResponseParser.h"
#include "stacks/s3/S3Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size == 0) return 0;
  const bool forHead = data[0] & 1;
  const size_t split = std::min<size_t>(size - 1, data[0] >> 1);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  HttpResponseParser parser(forHead);
  size_t bodyBytes = 0;
  parser.setBodySink([&](const char*, size_t got) {
    bodyBytes += got;
    return true;
  });
  try {
    const size_t taken = parser.feed(text, split);
    if (taken == split && split < length) parser.feed(text + split, length - split);
    parser.finish();
  } catch (const S3Error& error) {
    if (error.kind() != S3Error::Kind::Protocol && error.kind() != S3Error::Kind::Reset) std::abort();
  }
  const int64_t announced = parser.head().contentLength;
  if (announced >= 0 && bodyBytes > static_cast<size_t>(announced)) std::abort();
  if (forHead && bodyBytes != 0) std::abort();
  return 0;
}
