// IndexSet: a value set of unsigned 64-bit indexes held as sorted, disjoint, non-touching
// ranges. Layer pickers use it for sets of 0-based layer indexes and keep copies of their own.
// Keyed-archived under the class name "NSIndexSet": "NSRangeCount", then either
// "NSLocation" and "NSLength" (one range) or "NSRangeData" (every range as a pair of
// unsigned LEB128 numbers, location then length). A value is used by one thread at a
// time; shared as const it may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

struct IndexRange {
  uint64_t location = 0;
  uint64_t length = 0;
  // One past the last index; the range never reaches past UINT64_MAX.
  uint64_t end() const { return location + length; }
  bool operator==(const IndexRange&) const = default;
};

class IndexSet;
using IndexSetRef = std::shared_ptr<const IndexSet>;

class IndexSet : public PlistObject {
 public:
  static constexpr const char* kClassName = "NSIndexSet";
  static constexpr const char* kRangeCountKey = "NSRangeCount";
  static constexpr const char* kLocationKey = "NSLocation";
  static constexpr const char* kLengthKey = "NSLength";
  static constexpr const char* kRangeDataKey = "NSRangeData";

  IndexSet() = default;
  IndexSet(std::initializer_list<uint64_t> indexes);

  void addIndex(uint64_t index) { addRange({index, 1}); }
  // An empty range adds nothing; a range reaching past UINT64_MAX is cut there.
  void addRange(IndexRange range);

  bool containsIndex(uint64_t index) const;
  // Number of indexes (saturating at UINT64_MAX).
  uint64_t count() const;
  bool empty() const { return ranges_.empty(); }
  // The runs of consecutive indexes, ascending.
  const std::vector<IndexRange>& ranges() const { return ranges_; }
  bool operator==(const IndexSet& other) const { return ranges_ == other.ranges_; }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  bool isEqual(const PlistObject& other) const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Raises "Data" with ".DataBad" for fields that do not describe a set of ranges.
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static void registerForKeyedCoding();

 private:
  std::vector<IndexRange> ranges_;
};

}  // namespace kavrell
