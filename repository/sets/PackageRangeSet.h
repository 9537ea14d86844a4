// PackageRangeSet: a set of package numbers held as disjoint runs (PackageRange: first
// number and length) in a sorted index of 8-byte records keyed by the first number.
// Ranges are at least 1 long, never overlap and never touch. It is the range half of a
// BigPackageSet, which gives it runs of whole 64-number clusters, but accepts any run.
//
// Record form (big-endian): u32 count, then u32 package and u32 length per range in
// ascending order. Threads: every operation takes the set's fastLock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "repository/io/ReadableContent.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

class PackageRangeEnumerator;

// A run of numbers. As one 64-bit value `package` is the low 32 bits, `length` the high.
struct PackageRange {
  uint32_t package = 0;
  uint32_t length = 0;

  uint64_t value() const { return uint64_t(package) | (uint64_t(length) << 32); }
  static PackageRange fromValue(uint64_t value) { return {uint32_t(value), uint32_t(value >> 32)}; }
  // One past the last number, in 64 bits so that a range ending at 2^32 stays exact.
  uint64_t end() const { return uint64_t(package) + length; }
  bool operator==(const PackageRange&) const = default;
};

class PackageRangeSet : public SortedIndex, public WritableContent, public ReadableContent {
 public:
  PackageRangeSet();
  static std::shared_ptr<PackageRangeSet> make() { return std::make_shared<PackageRangeSet>(); }
  // A set read from its record form; a damaged form raises "Data" with ".DataBad".
  static std::shared_ptr<PackageRangeSet> makeWithReader(ByteStreamReader& reader);
  static std::shared_ptr<PackageRangeSet> makeWithInput(IndexRecordInput& input);

  std::shared_ptr<SortedIndex> copyIndex() const override;
  std::shared_ptr<PackageRangeSet> copy() const;

  // The record form. readContents adds what it reads to this set.
  void readContents(IndexRecordInput& input);
  void assembleContents(ByteStreamWriter& writer) override;
  void assembleContents(IndexRecordOutput& output) const;
  uint64_t sizeEstimate() const override;
  // The record form as bytes (the keyed-coding "envelope" value) and back; bytes that
  // do not hold exactly one record form raise "Data" with ".DataBad".
  std::vector<uint8_t> envelopeData() const;
  static std::shared_ptr<PackageRangeSet> makeWithEnvelopeData(const std::vector<uint8_t>& data);
  // Keyed (secure) coding: the record form as data under "envelope".
  void encodeWithCoder(KeyedArchiver& coder);
  static std::shared_ptr<PackageRangeSet> makeWithCoder(KeyedUnarchiver& coder);

  uint32_t firstPackageNumber() const;
  uint32_t lastPackageNumber() const;
  uint64_t packageCount() const;
  uint64_t rangeCount() const { return uint64_t(recordCount()); }
  // The range holding the number (64-bit form), 0 when none does.
  uint64_t rangeContainingPackage(uint32_t number) const;
  bool containsPackage(uint32_t number) const { return rangeContainingPackage(number) != 0; }
  bool addRange(PackageRange range);
  bool removeRange(PackageRange range);
  std::unique_ptr<PackageRangeEnumerator> rangeEnumerator() const;
  std::vector<PackageRange> allRanges() const;
  void removeAllRanges() { removeAllRecords(); }

  bool isRecordEqualTo(const uint8_t* a, const uint8_t* b) const override;
  std::string className() const override { return "PackageRangeSet"; }
  std::string diagnosticSummary() const override;
  std::string diagnosticDescriptionOfRecord(const uint8_t* record) const override;

  static PackageRange rangeOf(const uint8_t* record);
  static void storeRange(uint8_t* record, PackageRange range);

 private:
  bool lockedAddRange(PackageRange range);
  bool lockedRemoveRange(PackageRange range);
};

}  // namespace kavrell
