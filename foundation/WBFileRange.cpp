/*
 * Does the arithmetic on half-open byte ranges and keeps range maps, lists of sub-ranges that each
 * hold an exception or null. Lookups walk the list from the front. The map changes exceptions
 * through setException, which cuts sub-ranges at the edges of the given range and marks the pieces
 * inside. The cuts keep the list in order and without gaps, and the early exit in setException
 * relies on that order. Neighbours with the same exception are not joined again, so the list never
 * gets shorter.
 */
#include "foundation/WBFileRange.h"

#include <algorithm>
#include <cstdio>

namespace kavrell {

// Compares the start of the later range with the end of the earlier one, so [0,10) and [10,15) do
// not overlap. Only the later range needs a length check: if its start lies below the earlier
// one's end, the earlier one cannot be empty.
bool WBFileRangesOverlap(WBFileRange a, WBFileRange b) {
  if (b.position >= a.position) return b.length > 0 && b.position < a.end();
  return a.length > 0 && a.position < b.end();
}

WBFileRange WBFileRangeIntersection(WBFileRange a, WBFileRange b) {
  // Without this exit, {0,10} and {20,5} would give start 20 and end 10, a length of -10.
  if (!WBFileRangesOverlap(a, b)) return WBFileRange{a.position, 0};
  int64_t start = std::max(a.position, b.position);
  int64_t end = std::min(a.end(), b.end());
  return WBFileRange{start, end - start};
}

// With {0,10} and position 4 the range becomes {0,4} and {4,6} is returned. At 0 or 10 one side
// would be empty, so nothing is cut, and a returned length of 0 tells the caller so.
WBFileRange WBFileRangeSplit(WBFileRange* range, int64_t position) {
  int64_t end = range->end();
  if (position <= range->position || position >= end) return WBFileRange{end, 0};
  range->length = position - range->position;
  return WBFileRange{position, end - position};
}

bool WBFileRangeContainsPosition(WBFileRange range, int64_t position) {
  return range.position <= position && position < range.end();
}

// Rounds the start up and what remains down. For position 1, length 8192 and pages of 4096 the
// start becomes 4096, which skips 4095 bytes; the 4097 left round down to 4096.
WBFileRange WBPageFitInteriorRange(int64_t position, int64_t length, int64_t pageSize) {
  int64_t mask = pageSize - 1;
  int64_t start = (position + mask) & ~mask;
  int64_t rest = length - (start - position);
  // rest is negative when the range ends before the next page boundary: position 1 and length 100
  // give -3995.
  return WBFileRange{start, rest > 0 ? (rest & ~mask) : 0};
}

// Rounds the start down and the end up: position 4095 and length 2 end at 4097, which gives
// {0,8192}.
WBFileRange WBPageFitEncompassRange(int64_t position, int64_t length, int64_t pageSize) {
  int64_t mask = pageSize - 1;
  int64_t start = position & ~mask;
  int64_t end = (position + length + mask) & ~mask;
  return WBFileRange{start, end - start};
}

// ---- WBFileRangeException ----

WBFileRangeExceptionRef WBFileRangeException::splitAtPosition(int64_t position) {
  WBFileRange rest = WBFileRangeSplit(&range_, position);
  if (rest.length == 0) return nullptr;
  return std::make_shared<WBFileRangeException>(rest, exception_);
}

std::string WBFileRangeException::description() const {
  char head[96];
  std::snprintf(head, sizeof head, "{ position=%llu, length=%llu, ",
                static_cast<unsigned long long>(range_.position), static_cast<unsigned long long>(range_.length));
  return std::string(head) + (exception_ ? exception_->description() : std::string("(null)")) + " }";
}

// ---- WBFileRangeMap ----

WBFileRangeMap::WBFileRangeMap(WBFileRange range) : WBFileRangeMap(range, {}) {}

WBFileRangeMap::WBFileRangeMap(WBFileRange range, std::vector<WBFileRangeExceptionRef> ranges)
    : range_(range), logicalRange_(range), ranges_(std::move(ranges)) {
  // The list is never left empty, so setException has a sub-range to cut.
  if (ranges_.empty()) ranges_.push_back(std::make_shared<WBFileRangeException>(range));
}

void WBFileRangeMap::setLogicalEndPosition(int64_t end) {
  if (end < logicalRange_.position) {
    logicalRange_.length = 0;
    return;
  }
  logicalRange_.length = std::min(logicalRange_.end(), end) - logicalRange_.position;
}

std::vector<WBFileRangeExceptionRef> WBFileRangeMap::exceptions() const {
  std::vector<WBFileRangeExceptionRef> failed;
  for (const auto& sub : ranges_)
    if (sub->exception()) failed.push_back(sub);
  return failed;
}

KLExceptionRef WBFileRangeMap::exceptionAtPosition(int64_t position) const {
  for (const auto& sub : ranges_)
    if (sub->containsPosition(position)) return sub->exception();
  return nullptr;
}

std::vector<KLExceptionRef> WBFileRangeMap::exceptionsOverlappingRange(WBFileRange range) const {
  std::vector<KLExceptionRef> found;
  for (const auto& sub : ranges_)
    if (sub->exception() && sub->intersectsRange(range)) found.push_back(sub->exception());
  return found;
}

void WBFileRangeMap::processExceptions(
    const std::function<void(int64_t, int64_t, const KLExceptionRef&)>& block) const {
  for (const auto& sub : ranges_)
    if (sub->exception()) block(sub->range().position, sub->range().length, sub->exception());
}

void WBFileRangeMap::setException(KLExceptionRef exception, WBFileRange range) {
  // Backwards, so that the pieces inserted after a sub-range are never visited again.
  for (size_t i = ranges_.size(); i-- > 0;) {
    // A copy of the pointer, because the inserts below may move the storage of the vector.
    WBFileRangeExceptionRef sub = ranges_[i];
    if (!sub->intersectsRange(range)) {
      // This sub-range lies wholly before the range, and so do those in front of it. One that lies
      // after the range is merely passed over, since the walk starts at the back.
      if (sub->range().position < range.position) break;
      continue;
    }
    WBFileRange common = WBFileRangeIntersection(sub->range(), range);
    // The end is cut first, so that the second cut yields exactly the common part. With sub
    // [100,200) and range [110,130), tail is [130,200), middle [110,130), and sub keeps [100,110).
    // Both go in at i + 1, which puts middle before tail.
    if (WBFileRangeExceptionRef tail = sub->splitAtPosition(common.end()))
      ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    // Without a middle the common part begins where sub does, so sub itself takes the exception.
    WBFileRangeExceptionRef target = sub;
    if (WBFileRangeExceptionRef middle = sub->splitAtPosition(common.position)) {
      ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i) + 1, middle);
      target = middle;
    }
    target->setException(exception);
  }
}

void WBFileRangeMap::setExceptionsInMap(const WBFileRangeMap& other) {
  for (const auto& sub : other.ranges_) setException(sub->exception(), sub->range());
}

void WBFileRangeMap::updateExceptionsInRange(
    WBFileRange range, const std::function<KLExceptionRef(int64_t, int64_t, const KLExceptionRef&)>& block) {
  // Walks a copy of the list because setException inserts into ranges_. The objects are shared and
  // may be shortened by that call, but only after their overlap went to the block, and the new
  // pieces are not visited.
  std::vector<WBFileRangeExceptionRef> walk = ranges_;
  for (const auto& sub : walk) {
    if (!sub->intersectsRange(range)) continue;
    WBFileRange common = WBFileRangeIntersection(sub->range(), range);
    KLExceptionRef current = sub->exception();
    KLExceptionRef replacement = block(common.position, common.length, current);
    // Compares pointers, so an equal but separate exception object is stored as well.
    if (replacement != current) setException(replacement, common);
  }
}

std::unique_ptr<WBFileRangeMap> WBFileRangeMap::mapIntersectingRange(WBFileRange range) const {
  if (!WBFileRangesOverlap(range_, range)) return nullptr;
  WBFileRange common = WBFileRangeIntersection(range_, range);
  std::vector<WBFileRangeExceptionRef> pieces;
  for (const auto& sub : ranges_) {
    if (!sub->intersectsRange(common)) continue;
    // New sub-range objects, so that later cuts in the returned map leave this one alone; the
    // exceptions are shared.
    pieces.push_back(
        std::make_shared<WBFileRangeException>(WBFileRangeIntersection(sub->range(), common), sub->exception()));
  }
  auto map = std::make_unique<WBFileRangeMap>(common, std::move(pieces));
  // Can only lower the new map's end: it has no effect when this map's logical end lies at or past
  // the end of the common part, and leaves a logical length of 0 when it lies before its start.
  map->setLogicalEndPosition(logicalRange_.end());
  return map;
}

std::string WBFileRangeMap::description() const {
  char head[64];
  std::snprintf(head, sizeof head, "WBFileRangeMap<%p>[", static_cast<const void*>(this));
  std::string text = head;
  // The compact form of log lines and exception details: joined by "," alone.
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0) text += ",";
    text += ranges_[i]->description();
  }
  return text + "]";
}

}  // namespace kavrell
