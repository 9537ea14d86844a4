// HashFileFormat: the on-disk layout of the data hash "hash.index" and its companion
// files (adjunct cache file, negative checksum map file, pending files), and the slot
// rule shared by the table, the in-memory cache index and the negative map. Readers
// and writers of these files use only these definitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ByteOrder.h"

namespace kavrell::hashfile {

// ---- File names ----
inline constexpr const char* kHashFileName = "hash.index";
inline constexpr const char* kAdjunctSuffix = "_adjunct";
inline constexpr const char* kNegativeSuffix = "_negative";
inline constexpr const char* kPendingSuffixFormat = "_pending_%lu";

// ---- Slot rule ----
// h = low 32 bits of (c XOR (c >> 29)); the home slot is h AND (size - 1).
inline uint32_t slotHash(uint64_t checksum) { return uint32_t(checksum ^ (checksum >> 29)); }

// ---- Table ("hash.index" after the common header) ----
inline constexpr size_t kSlotSize = 12;
inline constexpr uint32_t kMinimumTableSize = 1024;
inline constexpr uint32_t kMaximumTableSize = 1u << 30;

// One table, cache or pending entry in host order.
struct HashEntry {
  uint64_t checksum = 0;
  uint32_t package = 0;
  bool operator==(const HashEntry&) const = default;
};

inline HashEntry loadEntry(const uint8_t* p) { return {loadBigEndian64(p), loadBigEndian32(p + 8)}; }
inline void storeEntry(uint8_t* p, const HashEntry& e) {
  storeBigEndian64(p, e.checksum);
  storeBigEndian32(p + 8, e.package);
}
inline uint32_t loadSlotPackage(const uint8_t* p) { return loadBigEndian32(p + 8); }
inline uint64_t loadSlotChecksum(const uint8_t* p) { return loadBigEndian64(p); }

inline bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }
// A table size stored in the header: 0 (no table) or a power of two in range.
inline bool isValidTableSize(uint32_t n) {
  return n == 0 || (isPowerOfTwo(n) && n >= kMinimumTableSize && n <= kMaximumTableSize);
}

// ---- Adjunct file ("hash_adjunct.index") ----
inline constexpr uint32_t kAdjunctVersion = 2;
inline constexpr uint32_t kAdjunctLegacyVersion = 1;
inline constexpr size_t kAdjunctHeaderSize = 10;  // u32 version, u16 reserved, u32 count
inline constexpr size_t kAdjunctRecordSize = 12;
inline constexpr size_t kAdjunctLegacyHeaderSize = 4;  // u32 version
inline constexpr size_t kAdjunctLegacyRecordSize = 13;  // entry, one ignored byte
inline constexpr size_t kAdjunctBatchRecords = 2730;
inline constexpr size_t kAdjunctLegacyBlockBytes = 32760;

// ---- Negative checksum map file ("hash_negative.index") ----
// The map's bits (size / 8 bytes, bit i = bit (i mod 8) of byte i / 8), then the u32 BE
// count of set bits.
inline constexpr size_t kNegativeTrailerSize = 4;

// ---- Pending files ("hash_pending_<n>.index") ----
inline constexpr uint32_t kPendingVersion = 1;
inline constexpr size_t kPendingHeaderSize = 4;
inline constexpr size_t kPendingRecordSize = 12;
inline constexpr uint64_t kPendingRecordsPerFile = 0x100000;
inline constexpr size_t kPendingBatchRecords = 512;

}  // namespace kavrell::hashfile
