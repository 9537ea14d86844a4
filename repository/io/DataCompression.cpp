/*
 * Writes a zlib stream with the original length behind it, and reads it back only if the two
 * agree. The trailer decides how much memory is allocated before anything is inflated, so it is
 * first held against the largest expansion deflate can reach.
 */
#include "repository/io/DataCompression.h"

#include <zlib.h>

#include "foundation/ByteOrder.h"

namespace kavrell {

namespace {

constexpr size_t kLengthTrailer = 8;
// deflate expands at most about 1032:1; a trailer promising more is damaged.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;

}  // namespace

std::optional<PlistData> compressed(const uint8_t* bytes, size_t length, int level) {
  // Where uLong has 32 bits, a longer size would be cut short silently.
  if (uint64_t(length) > uLong(-1)) return std::nullopt;
  PlistData result(compressBound(uLong(length)) + kLengthTrailer);
  uLongf encodedLength = uLongf(result.size() - kLengthTrailer);
  static const uint8_t kEmpty = 0;
  if (compress2(result.data(), &encodedLength, length ? bytes : &kEmpty, uLong(length), level) != Z_OK) {
    return std::nullopt;
  }
  // The trailer follows the actual stream, not the worst-case buffer, whose unused rest the resize
  // cuts off.
  storeBigEndian64(result.data() + encodedLength, length);
  result.resize(encodedLength + kLengthTrailer);
  return result;
}

std::optional<PlistData> compressed(const PlistData& data, int level) {
  return compressed(data.data(), data.size(), level);
}

std::optional<PlistData> uncompressed(const uint8_t* bytes, size_t length) {
  // The data must be longer than its length trailer alone.
  if (length <= kLengthTrailer - 1) return std::nullopt;
  const size_t encodedLength = length - kLengthTrailer;
  const uint64_t originalLength = loadBigEndian64(bytes + encodedLength);
  // A stream of 100 bytes may promise up to 100 x 1032 + 1024 = 104224 bytes.
  if (originalLength > uint64_t(encodedLength) * kMaxInflateRatio + kInflateSlack) return std::nullopt;
  PlistData result(static_cast<size_t>(originalLength));
  uint8_t spare = 0;
  uLongf decodedLength = uLongf(originalLength);
  // A stream that ends early still returns Z_OK, so the length is compared as well.
  if (uncompress(result.empty() ? &spare : result.data(), &decodedLength, bytes, uLong(encodedLength)) != Z_OK ||
      decodedLength != originalLength) {
    return std::nullopt;
  }
  return result;
}

std::optional<PlistData> uncompressed(const PlistData& data) { return uncompressed(data.data(), data.size()); }

}  // namespace kavrell
