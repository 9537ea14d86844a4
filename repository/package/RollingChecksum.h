// RollingChecksum: the 64-bit checksum that finds data blocks the archive already
// holds. Over a window of bytes b0..b(n-1) with the fixed key table T,
//   lo = sum T[bi],  hi = sum over k of (T[b0] + ... + T[b(k-1)]),  both mod 2^32,
// and the checksum is hi * 2^32 + lo. Moving the window one byte on costs two table
// reads, one multiplication and a few additions, whatever the window's length.
// RollingByteArrayChecksum binds the window to a caller's byte array so that it can
// be rolled along without passing bytes in.
//
// The key table is part of every archive's data hash: it must never change.
// Objects are plain values used by one thread at a time; the table is immutable.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kavrell {

// The 256 distinct key values, indexed by byte value.
extern const std::array<uint32_t, 256> kRollingChecksumTable;

// Appends `length` bytes to a window's sums: hi gains length * lo plus the weighted sum
// of the new key values, lo gains their sum.
using RollingChecksumExtender = void (*)(uint32_t& lo, uint32_t& hi, const uint8_t* bytes, uint64_t length);

// One way of computing the sums. Every form gives the same values; they differ only in
// speed. `portable` runs anywhere; the others need the CPU features their names say.
struct RollingChecksumForm {
  const char* name;
  RollingChecksumExtender extend;
};
// The portable form.
RollingChecksumForm RollingChecksumPortableForm();
// Every form this CPU can run, the portable one first.
std::vector<RollingChecksumForm> RollingChecksumAvailableForms();
// The form extend() and calculate() use: the fastest of those this CPU can run, timed
// once at first use.
RollingChecksumForm RollingChecksumActiveForm();

// Moves a window of `windowLength` bytes that starts at `window` on by `count` bytes,
// one at a time, and stores the checksum after each step in checksums[0..count-1]: step
// i drops window[i] and takes in window[windowLength + i]. The bytes from `window` up
// to window + windowLength + count must be readable.
using RollingChecksumRoller = void (*)(uint32_t& lo, uint32_t& hi, uint64_t windowLength, const uint8_t* window,
                                       uint64_t count, uint64_t* checksums);

// One way of rolling; like the forms of the sums, all give the same values.
struct RollingChecksumRollForm {
  const char* name;
  RollingChecksumRoller roll;
};
RollingChecksumRollForm RollingChecksumPortableRollForm();
// Every way of rolling this CPU can run, the portable one first.
std::vector<RollingChecksumRollForm> RollingChecksumAvailableRollForms();
// The way rollMany() uses: the fastest of those available, timed once at first use.
RollingChecksumRollForm RollingChecksumActiveRollForm();

class RollingChecksum {
 public:
  RollingChecksum() = default;
  virtual ~RollingChecksum() = default;
  RollingChecksum(const RollingChecksum&) = default;
  RollingChecksum& operator=(const RollingChecksum&) = default;

  // Starts afresh over `length` bytes; the window's length becomes `length`.
  virtual uint64_t calculate(const uint8_t* bytes, uint64_t length);
  // The checksum of `length` zero bytes, in closed form (no memory is read).
  uint64_t calculateZerosOfLength(uint64_t length);
  // Appends `length` bytes to the window.
  uint64_t extend(const uint8_t* bytes, uint64_t length);
  // Moves the window one byte on: `removed` leaves at the front, `added` joins at the end.
  uint64_t rollAddingByte(uint8_t added, uint8_t removed) {
    const uint32_t out = kRollingChecksumTable[removed];
    // The difference first keeps one addition per byte on lo's dependency chain.
    lo_ += kRollingChecksumTable[added] - out;
    hi_ += lo_ - static_cast<uint32_t>(blockLength_) * out;
    return checksum();
  }

  uint64_t checksum() const { return (static_cast<uint64_t>(hi_) << 32) | lo_; }
  uint64_t blockLength() const { return blockLength_; }
  uint32_t lo() const { return lo_; }
  uint32_t hi() const { return hi_; }

 protected:
  uint32_t lo_ = 0;
  uint32_t hi_ = 0;
  uint64_t blockLength_ = 0;
};

// The window over a caller's array. The array is not owned: it must stay valid and
// hold at least blockLength() + 1 bytes from data() while the window rolls.
class RollingByteArrayChecksum : public RollingChecksum {
 public:
  RollingByteArrayChecksum() = default;
  RollingByteArrayChecksum(const uint8_t* bytes, uint64_t length) { calculate(bytes, length); }

  // Binds the window to `bytes` and computes it over the first `length` bytes.
  uint64_t calculate(const uint8_t* bytes, uint64_t length) override;
  uint64_t setData(const uint8_t* bytes, uint64_t length) { return calculate(bytes, length); }
  // Extends the window over the `length` bytes that follow it in the array.
  uint64_t extendLength(uint64_t length) { return extend(dataPtr_ + blockLength_, length); }
  // Moves the window one byte on along the array.
  uint64_t roll() {
    const uint8_t* window = dataPtr_;
    const uint8_t removed = window[0];
    const uint8_t added = window[blockLength_];
    dataPtr_ = window + 1;
    return rollAddingByte(added, removed);
  }
  // Moves the window `count` bytes on, one at a time, storing the checksum after each
  // step in checksums[0..count-1]: the same values as `count` calls of roll(), several
  // at once. The array must hold blockLength() + count bytes from data().
  uint64_t rollMany(uint64_t count, uint64_t* checksums);
  const uint8_t* data() const { return dataPtr_; }

 private:
  const uint8_t* dataPtr_ = nullptr;
};

}  // namespace kavrell
