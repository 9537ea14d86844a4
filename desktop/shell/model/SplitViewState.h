// SplitViewState: the state a split view keeps, one entry per divider (arranged subviews
// minus one): null when subview i is collapsed, else the fraction of the split view's
// extent at which subview i ends. Positions run along the split axis (x for side-by-side
// subviews, y for stacked ones) in the split view's own coordinates. Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

struct SplitSubviewExtent {
  bool collapsed = false;
  double end = 0;  // the subview's maximum coordinate along the axis
};

struct SplitAxis {
  double boundsMin = 0;     // the bounds' minimum along the axis
  double boundsExtent = 0;  // the bounds' width (or height)
  double dividerThickness = 0;
};

PlistValue splitViewState(const std::vector<SplitSubviewExtent>& arranged, const SplitAxis& axis);

// The position to set for each divider, in order; none (the state is ignored whole)
// unless the state is an array of exactly arrangedCount - 1 entries. A null entry
// places its divider right after the previous one, collapsing the subview between.
std::optional<std::vector<double>> splitViewDividerPositions(const PlistValue& state, size_t arrangedCount,
                                                             const SplitAxis& axis);

}  // namespace kavrell
