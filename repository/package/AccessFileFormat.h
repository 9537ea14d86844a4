// AccessFileFormat: the counter records of the archive's access files and the value-salad
// recipes that map them to bytes. ".share" holds the readers' counters, ".lock" the
// writers'; each file is one value salad of big-endian u16 values (no segment coding):
//
//   ".share"  ingredient 1: read-exclusive flag, read-shared count, read-captured count,
//             capture generation
//   ".lock"   ingredient 1: write-capture flag, write-exclusive count
//             ingredient 2: repair count
//
// An ingredient whose values are all 0 is left out; an absent file reads as all zeros.
// Plain values; the recipes are immutable and shared by every thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

struct ShareCounters {
  uint16_t readExclusive = 0;
  uint16_t readShared = 0;
  uint16_t readCaptured = 0;
  uint16_t captureVersion = 0;

  // Whether a process holds a reading mode (the capture generation is not a holder).
  bool anyHolder() const { return readExclusive != 0 || readShared != 0 || readCaptured != 0; }
  bool operator==(const ShareCounters&) const = default;
  static const SaladRecipe<ShareCounters>& recipe();
};

struct LockCounters {
  uint16_t writeCapture = 0;
  uint16_t writeExclusive = 0;
  uint16_t repair = 0;

  bool anyHolder() const { return writeCapture != 0 || writeExclusive != 0 || repair != 0; }
  bool operator==(const LockCounters&) const = default;
  static const SaladRecipe<LockCounters>& recipe();
};

// The modes another process could probably take now, judged from the two records: none
// while a capture writer, a repair or an exclusive reader holds the archive; otherwise
// read-shared (2), and without shared readers also 3, 5 and 6. The write-exclusive and
// read-captured counts play no part.
std::vector<uint32_t> probableAccessModes(const ShareCounters& share, const LockCounters& lock);
// The same as the array of numbers posted as "ProbablyModes".
PlistArray probableAccessModeList(const ShareCounters& share, const LockCounters& lock);

}  // namespace kavrell
