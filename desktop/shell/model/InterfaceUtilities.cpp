/*
 * Stateless rules for the views: each result depends only on the arguments, and the colour lookup
 * leaves the platform question to the caller's predicate.
 */
#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

unsigned IconSizeIndexForView(std::optional<double> backingScaleFactor, double dimension) {
  // 32 points at scale 2.0 are 64 pixels, slot 2; 33 points are 66 pixels, slot 3.
  const double pixels = dimension * backingScaleFactor.value_or(1.0);
  if (pixels < 17) return 0;
  if (pixels < 33) return 1;
  if (pixels < 65) return 2;
  return 3;
}

PlistValue CountIsNonZero(const PlistValue& value) {
  if (const auto* array = value.array()) return PlistValue(array->empty() ? 0 : 1);
  if (const auto* dictionary = value.dictionary()) return PlistValue(dictionary->empty() ? 0 : 1);
  // Values of other kinds, such as strings and numbers, give 0 whatever they hold.
  return PlistValue(0);
}

bool LayoutIsSane(double width, double height) { return width >= 10 && height >= 10; }

std::vector<ViewFrame> MirroredSubviewFrames(double boundsMaxY, std::vector<ViewFrame> frames) {
  // With a largest y of 100, a frame at y 10 and 20 high moves to 70. Mirroring again restores it.
  for (auto& frame : frames) frame.y = boundsMaxY - (frame.y + frame.height);
  return frames;
}

std::string BestSemanticColorName(const std::vector<std::string>& names,
                                  const std::function<bool(const std::string&)>& isKnown) {
  // Order is preference: the search stops at the first known name.
  for (const auto& name : names)
    if (isKnown(name)) return name;
  return "grayColor";
}

std::vector<std::string> SelectedBackgroundColorNames() {
  return {"selectedContentBackgroundColor", "selectedTextBackgroundColor"};
}
std::vector<std::string> ProgressBorderColorNames() { return {"secondaryLabelColor", "darkGrayColor"}; }
std::vector<std::string> ProgressFillColorNames() { return {"controlAccentColor", "selectedTextBackgroundColor"}; }
std::vector<std::string> SearchProgressFillColorNames() { return {"systemRedColor", "selectedTextBackgroundColor"}; }

}  // namespace kavrell
