// Small rules the client's views share, kept here so they are tested without a window:
// the icon size slot of a drawn icon, the count-to-flag value of interface bindings,
// the degenerate-layout guard, mirroring subviews in a flipped view, and the semantic
// colour fallback.
//
// Threads: pure functions, any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

// The icon size slot (0-3: 16, 32, 64, 128 pixels) of an icon drawn at `dimension`
// points in a window of the backing scale factor: below 17 pixels slot 0, below 33
// slot 1, below 65 slot 2, else slot 3. Without a window (no scale) the points count as
// pixels.
unsigned IconSizeIndexForView(std::optional<double> backingScaleFactor, double dimension);

// 1 when the value has a count (an array or a dictionary) that is not 0, else 0.
PlistValue CountIsNonZero(const PlistValue& value);

// Whether a view of this size lays out its subviews: both sides at least 10 points.
bool LayoutIsSane(double width, double height);

// A subview frame in a view's bounds (y upward).
struct ViewFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ViewFrame&) const = default;
};

// The frames mirrored top to bottom in the bounds whose largest y is `boundsMaxY`:
// each origin y becomes boundsMaxY minus the frame's largest y; x and sizes stay.
std::vector<ViewFrame> MirroredSubviewFrames(double boundsMaxY, std::vector<ViewFrame> frames);

// The first of the names the platform knows as a colour (isKnown), else "grayColor".
std::string BestSemanticColorName(const std::vector<std::string>& names,
                                  const std::function<bool(const std::string&)>& isKnown);

// The names tried for the client's semantic colours, in order.
std::vector<std::string> SelectedBackgroundColorNames();
std::vector<std::string> ProgressBorderColorNames();
std::vector<std::string> ProgressFillColorNames();
std::vector<std::string> SearchProgressFillColorNames();

}  // namespace kavrell
