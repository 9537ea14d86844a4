/*
 * Turns two layer numbers, counted from either end, into at most one range of zero-based indexes.
 * Both are translated against the layer count at picking time.
 */
#include "catalog/layer/NumberedLayerPicker.h"

#include <algorithm>

namespace kavrell {

// With 10 layers, -3 becomes 8, -20 becomes 1 and 15 becomes 10; without layers every number ends
// as 0.
int64_t NumberedLayerPicker::translateLayerSelection(int64_t number) const {
  const int64_t count = int64_t(layerCount());
  if (number < 0) {
    // number + count + 1 cannot overflow: number is negative and count far below INT64_MAX.
    number += count + 1;
    if (number < 2) number = 1;
  }
  return std::min(number, count);
}

void NumberedLayerPicker::pickLayers() {
  const int64_t start = translateLayerSelection(startLayer_);
  const int64_t end = translateLayerSelection(endLayer_);
  // An end once given as -1 is now a fixed number, also for encoding.
  startLayer_ = std::min(start, end);
  endLayer_ = std::max(start, end);
  if (startLayer_ != 0 && endLayer_ != 0) {
    // Ends 8 and 10 give index 7, length 3.
    addRange({uint64_t(startLayer_ - 1), uint64_t(endLayer_ - startLayer_ + 1)});
  }
}

std::string NumberedLayerPicker::description() const {
  return LayerPicker::description() + " layers " + std::to_string(startLayer_) + " through " + std::to_string(endLayer_);
}

void NumberedLayerPicker::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt64(startLayer_, kStartKey);
  coder.encodeInt64(endLayer_, kEndKey);
}

PlistObjectRef NumberedLayerPicker::decode(KeyedUnarchiver& coder) {
  return std::make_shared<NumberedLayerPicker>(coder.decodeInt64(kStartKey), coder.decodeInt64(kEndKey));
}

}  // namespace kavrell
