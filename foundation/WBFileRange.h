// File ranges: a position and a length in a file, the arithmetic on them, and
// WBFileRangeMap, one range of a file cut into consecutive sub-ranges
// (WBFileRangeException) that each may carry the exception a read of it produced.
// A block-by-block re-read fills a map; repairing readers look up, replace and clear
// the exceptions of the blocks they mend.
//
// Ownership and threads: ranges are values. A map owns its sub-range objects (shared,
// so callers may keep one) and the exceptions are shared immutable values. Neither a
// map nor its sub-ranges lock: one thread at a time uses a map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KLException.h"

namespace kavrell {

using KLExceptionRef = std::shared_ptr<const KLException>;

struct WBFileRange {
  int64_t position = 0;
  int64_t length = 0;

  int64_t end() const { return position + length; }
  bool operator==(const WBFileRange&) const = default;
};

// A run of fragments: a range and two values whose meaning the user gives.
struct WBFileRun {
  int64_t position = 0;
  int64_t length = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const WBFileRun&) const = default;
};

// Whether the two ranges share a byte (ranges that only touch, or an empty one, do not).
bool WBFileRangesOverlap(WBFileRange a, WBFileRange b);
// The common part; a range at a's position with length 0 when they do not overlap.
WBFileRange WBFileRangeIntersection(WBFileRange a, WBFileRange b);
// When the position lies strictly inside *range: shortens *range to end there and
// returns the rest. Otherwise leaves it and returns an empty range at its end.
WBFileRange WBFileRangeSplit(WBFileRange* range, int64_t position);
bool WBFileRangeContainsPosition(WBFileRange range, int64_t position);
// The whole pages inside a range (page size a power of two); length 0 when none.
WBFileRange WBPageFitInteriorRange(int64_t position, int64_t length, int64_t pageSize);
// The pages that cover a range (page size a power of two).
WBFileRange WBPageFitEncompassRange(int64_t position, int64_t length, int64_t pageSize);

// One sub-range of a map and the exception reading it produced (null when good).
class WBFileRangeException {
 public:
  explicit WBFileRangeException(WBFileRange range, KLExceptionRef exception = nullptr)
      : range_(range), exception_(std::move(exception)) {}

  WBFileRange range() const { return range_; }
  const KLExceptionRef& exception() const { return exception_; }
  void setException(KLExceptionRef exception) { exception_ = std::move(exception); }
  bool containsPosition(int64_t position) const { return WBFileRangeContainsPosition(range_, position); }
  bool intersectsRange(WBFileRange range) const { return WBFileRangesOverlap(range_, range); }
  // Splits off the part from the position on (carrying the same exception); null when
  // the position is not strictly inside.
  std::shared_ptr<WBFileRangeException> splitAtPosition(int64_t position);
  // "{ position=..., length=..., <exception> }"
  std::string description() const;

 private:
  WBFileRange range_;
  KLExceptionRef exception_;
};

using WBFileRangeExceptionRef = std::shared_ptr<WBFileRangeException>;

class WBFileRangeMap {
 public:
  WBFileRangeMap(int64_t position, int64_t length) : WBFileRangeMap(WBFileRange{position, length}) {}
  explicit WBFileRangeMap(WBFileRange range);
  // The sub-ranges given (they must tile the range in order), or one good sub-range
  // when the list is empty.
  WBFileRangeMap(WBFileRange range, std::vector<WBFileRangeExceptionRef> ranges);

  WBFileRange range() const { return range_; }
  WBFileRange logicalRange() const { return logicalRange_; }
  const std::vector<WBFileRangeExceptionRef>& ranges() const { return ranges_; }
  // Lowers the logical end (never raises it); an end before the position makes it empty.
  void setLogicalEndPosition(int64_t end);

  // The failed sub-ranges, in order.
  std::vector<WBFileRangeExceptionRef> exceptions() const;
  // The exception of the sub-range holding the position; null when good or outside.
  KLExceptionRef exceptionAtPosition(int64_t position) const;
  // The exceptions of the failed sub-ranges overlapping a range, in order.
  std::vector<KLExceptionRef> exceptionsOverlappingRange(WBFileRange range) const;
  void processExceptions(const std::function<void(int64_t, int64_t, const KLExceptionRef&)>& block) const;

  // Gives exactly that range the exception (null makes it good).
  void setException(KLExceptionRef exception, int64_t position, int64_t length) {
    setException(std::move(exception), WBFileRange{position, length});
  }
  void setException(KLExceptionRef exception, WBFileRange range);
  // Copies another map's sub-ranges over this one (its good sub-ranges clear).
  void setExceptionsInMap(const WBFileRangeMap& other);
  // Calls the block for the overlap of each sub-range with the range; a different
  // exception returned is stored for that overlap.
  void updateExceptionsInRange(
      WBFileRange range, const std::function<KLExceptionRef(int64_t, int64_t, const KLExceptionRef&)>& block);
  // A map over the intersection with a range, with this map's logical end; null when
  // they do not overlap.
  std::unique_ptr<WBFileRangeMap> mapIntersectingRange(WBFileRange range) const;
  // "WBFileRangeMap<address>[sub-ranges]", the sub-ranges' descriptions joined by ",".
  std::string description() const;

 private:
  WBFileRange range_;
  WBFileRange logicalRange_;
  std::vector<WBFileRangeExceptionRef> ranges_;
};

}  // namespace kavrell
