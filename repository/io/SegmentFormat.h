// SegmentFormat: the header of an encoded segment, shared by ByteStreamWriter (which
// writes it), ByteStreamReader (which reads it) and the segment coders.
//
//   u16 header   low byte: encoding type; 0x0100: encoded length is u32;
//                0x0200: original length is u32
//   original length (u16, or u32 with 0x0200)
//   encoded length  (u16, or u32 with 0x0100)
//   encoded bytes
// A header of 0 has no length fields: the plain bytes run to the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrell {

inline constexpr uint16_t kSegmentEncodedLength32 = 0x0100;
inline constexpr uint16_t kSegmentOriginalLength32 = 0x0200;
inline constexpr uint16_t kSegmentTypeMask = 0x00FF;
inline constexpr uint8_t kSegmentEncodingMask = 0x0F;  // low four bits of the type
inline constexpr uint8_t kSegmentEncodingNone = 0;
inline constexpr uint8_t kSegmentEncodingZlib = 1;
inline constexpr uint8_t kSegmentEncrypted = 0x10;      // types above 15 are encrypted
inline constexpr uint64_t kSegmentWideLength = 0x10000; // lengths from here take 32 bits

// What a segment header says.
struct EncodedSegmentInfo {
  uint8_t type = 0;             // encoding type (header low byte)
  uint64_t encodedLength = 0;   // 0 for type 0
  uint64_t originalLength = 0;  // for type 0: the rest of the stream
};

// Bytes of the header and length fields for a segment of these lengths.
inline size_t segmentHeaderLength(uint64_t originalLength, uint64_t encodedLength) {
  return 2 + (originalLength >= kSegmentWideLength ? 4 : 2) + (encodedLength >= kSegmentWideLength ? 4 : 2);
}

inline bool segmentIsEncrypted(uint8_t type) { return type > kSegmentEncodingMask; }

}  // namespace kavrell
