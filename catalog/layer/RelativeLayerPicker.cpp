#include "catalog/layer/RelativeLayerPicker.h"

#include <algorithm>
#include <limits>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {
namespace {

[[noreturn]] void raiseCircularReference() { throw KLException(KLException::Bug, "Circular layer reference"); }

[[noreturn]] void raiseInvalidReference(const char* reason, uint32_t reference) {
  throw KLException(KLException::Bug, reason).setDecimalDetail(long(reference), "type");
}

// a + b without overflow, saturated at the 64-bit limits.
int64_t saturatedSum(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatedDifference(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The calendar arithmetic takes 32-bit counts.
long calendarCount(int64_t offset) {
  return long(std::clamp<int64_t>(offset, std::numeric_limits<int32_t>::min() + 1, std::numeric_limits<int32_t>::max()));
}

bool isEarlier(const std::optional<PlistDate>& date, PlistDate target) { return date && *date < target; }
bool isLater(const std::optional<PlistDate>& date, PlistDate target) { return date && *date > target; }

// Every end refers, directly or through the other end, to a fixed point within two steps;
// a deeper chain is a cycle.
constexpr int kMaxReferenceDepth = 2;

}  // namespace

int64_t RelativeLayerPicker::layerIndexWithOffset(int64_t offset, uint32_t scale, uint32_t reference) const {
  return indexWithOffset(offset, scale, reference, 0);
}

int64_t RelativeLayerPicker::indexWithOffset(int64_t offset, uint32_t scale, uint32_t reference, int depth) const {
  if (depth > kMaxReferenceDepth) raiseCircularReference();
  if (scale != 0) return dateSearch(offset, scale, reference, depth);
  if (reference < kOldestLayer || reference > kNow) raiseInvalidReference("invalid layer reference", reference);
  if (reference == kStartOfToday || reference == kNow) raiseInvalidReference("invalid layer count reference", reference);
  const int64_t count = int64_t(layerCount());
  int64_t index = 0;
  switch (reference) {
    case kOldestLayer: index = offset; break;
    case kFromLayer: index = saturatedSum(referenceIndex(kFromLayer, depth), offset); break;
    case kThroughLayer: index = saturatedDifference(referenceIndex(kThroughLayer, depth), offset); break;
    default: index = saturatedDifference(count - 1, offset); break;
  }
  return count == 0 ? 0 : std::clamp<int64_t>(index, 0, count - 1);
}

// The index of a reference layer; the from and through ends come from the picker's own parameters.
int64_t RelativeLayerPicker::referenceIndex(uint32_t reference, int depth) const {
  switch (reference) {
    case kOldestLayer: return 0;
    case kFromLayer: return indexWithOffset(fromOffset_, fromScale_, fromWhat_, depth + 1);
    case kThroughLayer: return indexWithOffset(throughOffset_, throughScale_, throughWhat_, depth + 1);
    default: return int64_t(layerCount()) - 1;
  }
}

int64_t RelativeLayerPicker::dateSearch(int64_t offset, uint32_t scale, uint32_t reference, int depth) const {
  if (reference < kOldestLayer || reference > kNow) raiseInvalidReference("Invalid layer reference", reference);
  const auto& layers = this->layers();
  const int64_t count = int64_t(layers.size());
  PlistDate target;
  if (reference == kStartOfToday || reference == kNow) {
    target = reference == kNow ? now() : startOfDay(now());
  } else {
    const int64_t index = referenceIndex(reference, depth);
    // Without a layer there (no layers, or an end that a search put past them) there is
    // no date to start from; the index itself is the answer, and picking cuts it away.
    if (index < 0 || index >= count) return index;
    std::optional<PlistDate> date = layers[size_t(index)]->sessionDate();
    if (!date) {
      LogLine line = Logr::logFormat(4, nullptr, "Could not calculate a date relative to layer %ld; it has no date",
                                     long(index + 1));
      Logr::logFormat(7, line, "Used layer %ld as target of merge", long(index + 1));
      Logr::log(7, line, "To fix this, merge the incomplete layer with a subsequent layer so it has a capture date");
      return index;
    }
    target = *date;
  }
  const bool forward = reference == kOldestLayer || reference == kFromLayer;
  target = dateOffsetBy(target, calendarCount(offset), !forward, scale);
  if (forward) {
    // The last layer not later than the target.
    for (int64_t i = 0; i < count; ++i) {
      if (isLater(layers[size_t(i)]->sessionDate(), target)) return i - 1;
    }
    return count - 1;
  }
  // The first layer of the newest run not earlier than the target.
  for (int64_t i = count - 1; i >= 0; --i) {
    if (isEarlier(layers[size_t(i)]->sessionDate(), target)) return i + 1;
  }
  return 0;
}

void RelativeLayerPicker::pickLayers() {
  if (fromWhat_ == kFromLayer || throughWhat_ == kThroughLayer ||
      (fromWhat_ == kThroughLayer && throughWhat_ == kFromLayer)) {
    raiseCircularReference();
  }
  const int64_t from = layerIndexWithOffset(fromOffset_, fromScale_, fromWhat_);
  const int64_t through = layerIndexWithOffset(throughOffset_, throughScale_, throughWhat_);
  // Ends outside the layers (a search past the newest or before the oldest) are cut to them.
  const int64_t first = std::max<int64_t>(from, 0);
  const int64_t last = std::min<int64_t>(through, int64_t(layerCount()) - 1);
  if (through >= from && last >= first) addRange({uint64_t(first), uint64_t(last - first + 1)});
}

bool RelativeLayerPicker::preflightIsGo() const {
  return fromOffset_ != throughOffset_ || fromScale_ != throughScale_ || fromWhat_ != throughWhat_;
}

std::string RelativeLayerPicker::description() const {
  return LayerPicker::description() + " from " + std::to_string(fromOffset_) + "/" + std::to_string(fromScale_) + "/" +
         std::to_string(fromWhat_) + " through " + std::to_string(throughOffset_) + "/" +
         std::to_string(throughScale_) + "/" + std::to_string(throughWhat_);
}

void RelativeLayerPicker::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt64(fromOffset_, kFromOffsetKey);
  coder.encodeInt64(fromScale_, kFromScaleKey);
  coder.encodeInt64(fromWhat_, kFromReferenceKey);
  coder.encodeInt64(throughOffset_, kThroughOffsetKey);
  coder.encodeInt64(throughScale_, kThroughScaleKey);
  coder.encodeInt64(throughWhat_, kThroughReferenceKey);
}

PlistObjectRef RelativeLayerPicker::decode(KeyedUnarchiver& coder) {
  auto picker = std::make_shared<RelativeLayerPicker>();
  // 32-bit fields, as they were written; an absent field keeps its default.
  auto field = [&coder](const char* key, int64_t fallback) {
    return coder.containsValue(key) ? coder.decodeInt64(key) : fallback;
  };
  picker->fromOffset_ = int32_t(field(kFromOffsetKey, picker->fromOffset_));
  picker->fromScale_ = uint32_t(field(kFromScaleKey, picker->fromScale_));
  picker->fromWhat_ = uint32_t(field(kFromReferenceKey, picker->fromWhat_));
  picker->throughOffset_ = int32_t(field(kThroughOffsetKey, picker->throughOffset_));
  picker->throughScale_ = uint32_t(field(kThroughScaleKey, picker->throughScale_));
  picker->throughWhat_ = uint32_t(field(kThroughReferenceKey, picker->throughWhat_));
  return picker;
}

}  // namespace kavrell
