/*
 * Converts arranged subviews to a list of divider fractions and back; both directions need the
 * same kind of axis, since saving subtracts the minimum and divides by the extent, and restoring
 * reverses that.
 */
#include "desktop/shell/model/SplitViewState.h"

#include <cmath>

namespace kavrell {

PlistValue splitViewState(const std::vector<SplitSubviewExtent>& arranged, const SplitAxis& axis) {
  PlistArray entries;
  // Writing i + 1 < size() also covers an empty vector, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < arranged.size(); ++i) {
    if (arranged[i].collapsed)
      entries.emplace_back();
    else
      entries.emplace_back(axis.boundsExtent > 0 ? (arranged[i].end - axis.boundsMin) / axis.boundsExtent : 0.0);
  }
  return entries;
}

std::optional<std::vector<double>> splitViewDividerPositions(const PlistValue& state, size_t arrangedCount,
                                                             const SplitAxis& axis) {
  const auto* entries = state.array();
  if (!entries || arrangedCount == 0 || entries->size() + 1 != arrangedCount) return std::nullopt;
  std::vector<double> positions;
  double position = axis.boundsMin;
  for (const auto& entry : *entries) {
    // Booleans are no fractions; neither is a number that is not finite.
    bool fraction = entry.isNumber() && entry.kind() != PlistValue::Kind::Boolean && std::isfinite(entry.realValue());
    if (fraction) position = std::round(entry.realValue() * axis.boundsExtent + axis.boundsMin);
    positions.push_back(position);
    // Steps over the divider, so a following entry without a fraction lands at its far edge: 110
    // with thickness 1 gives 111.
    position += axis.dividerThickness;
  }
  return positions;
}

}  // namespace kavrell
