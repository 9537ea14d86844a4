// DumpText: the fixed texts of the structural dump that do not depend on an open archive:
// the flag names of a record header, the names of index classes, the states of holes,
// the letters of name entries, the lines of the size map and of the hash histogram.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrell::dumptext {

// The record families whose header flags have names of their own.
enum class RecordFamily { kOther, kData, kSession, kFile, kDirectory };

// The flag names in table order, joined by ","; bits without a name as "unknown=%04x".
std::string recordFlagText(uint16_t flags, RecordFamily family);
// "Other", "Data", "File", "Directory", "Unassigned", else "Unknown(%d)".
std::string indexClassName(int packageClass);
// The text printed behind a hole: "", " (trashy)", " (corners dirty)", " (garbage)" or
// " < invalid flags >" for the states 4 to 7.
std::string holeStateText(uint64_t state);
// 'f' file, 'd' directory, '-' unassigned, '?' other or data, 'x' anything else.
char nameLetter(int packageClass);
// One line of the size map: the bucket's size, its first position (0: none, "-!-"),
// then at most eight positions in all, and the count of every position.
std::string sizeBucketLine(int64_t size, uint64_t firstPosition, const std::vector<uint64_t>& furtherPositions);
// A bar of value * 50 / largest asterisks: none below one, at most 100.
std::string histogramBar(uint64_t value, uint64_t largest);

// How the used slots of a hash table spread over 1024 buckets of slots, and how far each
// lies from its home slot. Fixed arrays; one pass over the table fills them.
class HashHistogram {
 public:
  static constexpr uint32_t kBuckets = 1024;
  explicit HashHistogram(uint32_t hashSize) : hashSize_(hashSize) {}
  // A used slot at `slot`, `distance` steps from its home slot. A slot outside the table
  // raises a "Bug" failure ("invalid hash histogram index").
  void add(uint32_t slot, uint32_t distance);
  bool hasRecords() const { return largestCount_ != 0; }
  // The heading line, then one line per bucket.
  std::vector<std::string> lines() const;

 private:
  uint32_t hashSize_;
  uint64_t counts_[kBuckets] = {};
  uint64_t sums_[kBuckets] = {};
  uint64_t largestCount_ = 0;
};

}  // namespace kavrell::dumptext
