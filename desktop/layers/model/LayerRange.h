#pragma once

#include <algorithm>
#include <cstdint>

namespace kavrell {

// An inclusive span of layer indexes (0 = oldest). The views and trackers pass ranges
// around as this pair; the data model clamps what it is given, and `clampedTo` answers
// the same range beforehand so that no view shows a span the model would not hold.
struct LayerRange {
  int64_t first = 0;
  int64_t last = 0;

  bool operator==(const LayerRange&) const = default;

  int64_t count() const { return last >= first ? last - first + 1 : 0; }
  bool isEmpty() const { return last < first; }
  bool contains(int64_t layer) const { return layer >= first && layer <= last; }

  // Both ends within 0...maxLayer and last >= first (a last before first is raised to
  // it, as the data model does); {0, 0} when there are no layers (maxLayer < 0).
  LayerRange clampedTo(int64_t maxLayer) const {
    if (maxLayer < 0) return {0, 0};
    int64_t f = std::clamp<int64_t>(first, 0, maxLayer);
    int64_t l = std::clamp<int64_t>(last, f, maxLayer);
    return {f, l};
  }

  static LayerRange all(int64_t maxLayer) { return maxLayer < 0 ? LayerRange{0, 0} : LayerRange{0, maxLayer}; }
};

}  // namespace kavrell
