// The zlib blob of data objects: the zlib form of the bytes followed by the original
// length as a big-endian u64. Free functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

// nullopt when compression fails. Level -1 is zlib's default.
std::optional<PlistData> compressed(const uint8_t* bytes, size_t length, int level = -1);
std::optional<PlistData> compressed(const PlistData& data, int level = -1);
// nullopt on any failure (7 bytes or less, damaged zlib data, a length that disagrees).
std::optional<PlistData> uncompressed(const uint8_t* bytes, size_t length);
std::optional<PlistData> uncompressed(const PlistData& data);

}  // namespace kavrell
