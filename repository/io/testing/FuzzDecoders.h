// The segment decoders of the fuzz targets that read byte streams.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/CryptoKey.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EncryptionCoder.h"

namespace kavrell::testing {

// The decoder a selector byte picks: with bit 0 set, the encrypting coder with a fixed
// key (made once per process); else the default zlib decoder.
inline std::shared_ptr<ByteStreamCoder> fuzzSegmentDecoder(uint8_t selector) {
  static const std::shared_ptr<ByteStreamCoder> encrypting = [] {
    std::vector<uint8_t> key(CryptoKey::kAES256Length, 0x5A);
    return std::make_shared<EncryptionCoder>(CryptoKey::makeWithBytes(key), &CompressionProfile::forLevel(1));
  }();
  return (selector & 1) ? encrypting : ByteStreamCoder::defaultDecoder();
}

}  // namespace kavrell::testing
