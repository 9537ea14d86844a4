// The envelope wire format: the one definition that every envelope writer and reader
// of an archive file uses.
//
// An archive file that holds records, indexes or object streams is a run of envelopes
// laid end to end. Every envelope begins with a big-endian 32-bit header word: the top
// byte is the envelope type, the low 24 bits a length field. Physical lengths are
// multiples of 8.
//
//   type 0, data:        u32 L (1 <= L <= 0xFFFFFE), L content bytes, (-L) & 7 zero
//                        bytes, u32 Adler-32 of the content; physical (L + 15) & ~7
//   type 1, short fill:  the word 0x016D7479, then "Mmty"; physical 8
//   type 2, fill:        u32 0x02 << 24 | P, P - 8 body bytes, u32 fill trailer
//   type 3, long fill:   u32 0x03 << 24 | bits 32-55 of P, u32 low 32 bits of P,
//                        P - 12 body bytes, u32 fill trailer
//
// The fill trailer is "Mmty" when the body is zeros (written or punched out), or the
// quick-fill checksum (the Adler-32 of the big-endian u64 position and u64 physical
// length of the fill) when the body was left as it was.
//
// Everything here is constant or a pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ByteOrder.h"
#include "repository/io/Adler32.h"

namespace kavrell {

// Envelope types (the top byte of the header word).
constexpr uint8_t kEnvelopeTypeData = 0;
constexpr uint8_t kEnvelopeTypeShortFill = 1;
constexpr uint8_t kEnvelopeTypeFill = 2;
constexpr uint8_t kEnvelopeTypeLongFill = 3;

// The only valid header word of type 1, and the "Mmty" trailer of a zeroed fill.
constexpr uint32_t kShortFillHeaderWord = 0x016D7479;
constexpr uint32_t kEmptyFillTrailer = 0x4D6D7479;  // "Mmty"

constexpr uint32_t kEnvelopeHeaderLength = 4;
constexpr uint32_t kLongFillHeaderLength = 8;
constexpr uint32_t kEnvelopeTrailerLength = 4;
constexpr uint32_t kEnvelopeFieldMask = 0xFFFFFF;

// Content lengths.
constexpr uint64_t kDefaultMaxContentLength = 0x18000;  // a new sink's or source's limit
constexpr uint64_t kLargestMaxContentLength = 0xFFFFF0;  // the most a writer raises it to
constexpr uint64_t kMaxEnvelopeContentLength = 0xFFFFFE;  // what the 24-bit field holds

// Fill lengths.
constexpr uint64_t kShortFillLength = 8;
constexpr uint64_t kAlwaysZeroedFillLength = 4096;   // fills up to this are never quick-filled
constexpr uint64_t kMaxFillLength = 0xFFFFF0;        // largest type-2 fill written
constexpr uint64_t kMaxReadableFillLength = 0xFFFFF8;  // largest type-2 fill a reader accepts
constexpr uint64_t kLongFillLimit = uint64_t(1) << 56;  // long fills are shorter than this

// Sink size limits.
constexpr int64_t kDefaultHardSizeLimit = 0x60000000000;  // 6 TiB

// Content status of a fill body, as a reader found it.
constexpr uint32_t kFillContentNotExamined = 0;
constexpr uint32_t kFillContentZero = 1;
constexpr uint32_t kFillContentNonZero = 2;

// (-n) & 7: the zero bytes after n content bytes.
constexpr uint64_t PaddingForContentLength(uint64_t n) { return (0 - n) & 7; }
// (n + 15) & ~7: the physical length of a data envelope of n content bytes.
constexpr uint64_t PhysicalForContentLength(uint64_t n) { return (n + 15) & ~uint64_t(7); }

// The header word's parts.
constexpr uint8_t EnvelopeHeaderType(uint32_t word) { return uint8_t(word >> 24); }
constexpr uint32_t EnvelopeHeaderField(uint32_t word) { return word & kEnvelopeFieldMask; }
constexpr uint32_t EnvelopeHeaderWord(uint8_t type, uint32_t field) {
  return (uint32_t(type) << 24) | (field & kEnvelopeFieldMask);
}

// zlib's Adler-32 (initial value 1) over any number of bytes.
inline uint32_t EnvelopeAdler32(const void* bytes, uint64_t length) { return Adler32Checksum(bytes, length); }

// The trailer of a quick fill: the Adler-32 of the big-endian u64 position followed by
// the big-endian u64 physical length.
inline uint32_t QuickFillChecksum(uint64_t position, uint64_t physicalLength) {
  uint8_t words[16];
  storeBigEndian64(words, position);
  storeBigEndian64(words + 8, physicalLength);
  return EnvelopeAdler32(words, sizeof words);
}

}  // namespace kavrell
