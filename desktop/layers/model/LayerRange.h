#pragma once

#include <algorithm>
#include <cstdint>

#include "desktop/shell/model/RepositoryWindowCommands.h"

namespace kavrell {

// An inclusive span of layer indexes (0 = oldest), as the shades, the layer list and the
// spiral pass the visible range around. The data model clamps what it is given;
// `clampedTo` answers that same range beforehand, so no view shows a span the model would
// not hold. The window's merge and delete commands take the same layers as a
// LayerRange (first index and count): `commandRange` converts.
struct LayerSpan {
  int64_t first = 0;
  int64_t last = 0;

  bool operator==(const LayerSpan&) const = default;

  int64_t count() const { return last >= first ? last - first + 1 : 0; }
  bool isEmpty() const { return last < first; }
  bool contains(int64_t layer) const { return layer >= first && layer <= last; }

  // Both ends within 0...maxLayer and last >= first (a last before first is raised to
  // it, as the data model does); {0, 0} when there are no layers (maxLayer < 0).
  LayerSpan clampedTo(int64_t maxLayer) const {
    if (maxLayer < 0) return {0, 0};
    const int64_t f = std::clamp<int64_t>(first, 0, maxLayer);
    const int64_t l = std::clamp<int64_t>(last, f, maxLayer);
    return {f, l};
  }

  static LayerSpan all(int64_t maxLayer) { return maxLayer < 0 ? LayerSpan{0, 0} : LayerSpan{0, maxLayer}; }

  LayerRange commandRange() const {
    if (isEmpty() || first < 0) return {};
    return LayerRange{uint64_t(first), uint64_t(count())};
  }
  static LayerSpan ofCommandRange(LayerRange range) {
    return {int64_t(range.location), int64_t(range.location + range.length) - 1};
  }
};

}  // namespace kavrell
