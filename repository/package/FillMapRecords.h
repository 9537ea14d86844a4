// The records of the free-space map: a hole of the data file as kept in memory and in
// "fill.index", and a size bucket (every hole of one length, oldest first).
//
// "fill.index" after its component header: `fillCount` records of 16 bytes from the
// position of content, in ascending position order, each a big-endian u64 position and
// a big-endian u64 length word (the length, a multiple of 8, OR the stored flags). The
// file ends right after the last record.
//
// Plain value types; no locking.
#pragma once

#include <cstdint>
#include <deque>

namespace kavrell {

// Hole flags (the low three bits of a length word).
constexpr uint64_t kHoleFlagsMask = 7;
// A complete fill envelope with a zeroed body covers the hole.
constexpr uint64_t kHoleClean = 0;
// The fill envelope is written but its body was not zeroed (a quick fill).
constexpr uint64_t kHoleQuickFilled = 1;
// The hole needs a fill envelope; its bytes are already zero.
constexpr uint64_t kHoleNeedsFill = 2;
// The hole needs a fill envelope and a zeroed body.
constexpr uint64_t kHoleNeedsFillAndZero = 3;

// Holes shorter than this are kept by position only, never handed out by best fit.
constexpr int64_t kSmallestBucketedHole = 80;

// One record of "fill.index".
constexpr uint64_t kFillMapRecordLength = 16;

struct EmptyRangeRecord {
  int64_t position = 0;
  uint64_t lengthWord = 0;  // length OR flags

  int64_t length() const { return int64_t(lengthWord & ~kHoleFlagsMask); }
  uint64_t flags() const { return lengthWord & kHoleFlagsMask; }
  int64_t end() const { return position + length(); }
  void setLength(int64_t length, uint64_t flags) { lengthWord = uint64_t(length) | (flags & kHoleFlagsMask); }
  void setFlags(uint64_t flags) { lengthWord = (lengthWord & ~kHoleFlagsMask) | (flags & kHoleFlagsMask); }
};

// Every hole of exactly `size` bytes, first in, first out.
struct BucketRecord {
  int64_t size = 0;
  std::deque<int64_t> positions;

  bool empty() const { return positions.empty(); }
};

// compareEmptyRangeRecords / compareBucketRecords: signed 64-bit order of the key.
inline int compareEmptyRangeRecords(const EmptyRangeRecord& a, const EmptyRangeRecord& b) {
  return a.position < b.position ? -1 : (a.position > b.position ? 1 : 0);
}
inline int compareBucketRecords(const BucketRecord& a, const BucketRecord& b) {
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

// A run of bytes of the data file (location, length).
struct FillMapRange {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const FillMapRange&) const = default;
};

}  // namespace kavrell
