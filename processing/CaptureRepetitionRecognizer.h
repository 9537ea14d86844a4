// CaptureRepetitionRecognizer: follows the data blocks appended to a file being
// captured again and, when the last N blocks appear in the same order in the file's
// previous version, predicts the next block: the one the previous version holds next.
//
// It only predicts. A predicted data-hash candidate is still read and its bytes compared
// with the block before it is taken: the rolling checksum that keys the data hash is two
// linear sums, so different blocks can share it. The prediction lets the capture try the
// likely candidate first.
//
// N is the preference KLMinimumDataRepetitionLength (domain com.kavrell.helper, default
// 2, limited to 0-4), read once per process and rounded down to a power of two; 0 turns
// the recognizer off.
//
// One recognizer serves one pass over one file's data, on the capture's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "repository/sets/PackageListIterator.h"

namespace kavrell {

class ForkDataList;
class PackageList;

class CaptureRepetitionRecognizer {
 public:
  static constexpr int kDefaultRepetitionLength = 2;

  // N for a preference value: limited to 0-4, rounded down to a power of two.
  static int repetitionLengthForPreference(int64_t value);
  // N of the process (the preference, read once).
  static int minimumRepetitionLength();
  // N > 0.
  static bool enabled();

  // A recognizer over the previous version's data fork; null when there is none, the
  // recognizer is off (N 0) or the fork's list probably holds fewer than N + 3 numbers.
  static std::unique_ptr<CaptureRepetitionRecognizer> repetitionRecognizerForPackageList(
      const std::shared_ptr<const ForkDataList>& fork);
  // The same over a package list with a given N.
  static std::unique_ptr<CaptureRepetitionRecognizer> repetitionRecognizerForPackageList(
      const std::shared_ptr<const PackageList>& list, int repetitionLength);

  // Keeps the iterator and has it retain its packages, so rewinding costs no reads.
  CaptureRepetitionRecognizer(std::unique_ptr<PackageListIterator> iterator,
                              int repetitionLength = minimumRepetitionLength());

  // Whether the candidate entry of the data hash (checksum, package number) is the
  // block the previous version holds next after the last N appended blocks. The caller
  // still compares the candidate's bytes.
  bool repetitiousHashEntry(uint64_t checksum, uint32_t packageNumber);
  // The block just appended to the new fork.
  void nextPackage(uint32_t packageNumber);
  // A block was stored new: forget the history.
  void noPattern();

  int repetitionLength() const { return repetitionLength_; }
  bool inPattern() const { return inPattern_; }

 private:
  static constexpr int kHistorySize = 4;
  uint32_t historyEntry(uint64_t k) const { return history_[(index_ + k) % kHistorySize]; }
  bool findPattern();

  std::unique_ptr<PackageListIterator> iterator_;
  std::array<uint32_t, kHistorySize> history_{};
  uint64_t count_ = 0;
  uint64_t index_ = 0;
  bool inPattern_ = false;
  uint32_t nextInPattern_ = 0;
  int repetitionLength_;
};

}  // namespace kavrell
