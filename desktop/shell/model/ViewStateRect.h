// ViewStateRect: a window or view frame as view states keep it, in the design's
// coordinates (y grows upwards, so the top edge is maxY); the views convert from their
// toolkit's. Stored as {"x", "y", "width", "height"}.
#pragma once

#include <cmath>
#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

struct ViewStateRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const ViewStateRect&) const = default;

  PlistValue toPlist() const {
    return PlistDictionary{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  }
  // None unless a dictionary with four finite numbers.
  static std::optional<ViewStateRect> fromPlist(const PlistValue& value) {
    const auto* dict = value.dictionary();
    if (!dict) return std::nullopt;
    for (const char* key : {"x", "y", "width", "height"})
      if (!value[key].isNumber() || !std::isfinite(value[key].realValue())) return std::nullopt;
    return ViewStateRect{value["x"].realValue(), value["y"].realValue(), value["width"].realValue(),
                         value["height"].realValue()};
  }
};

}  // namespace kavrell
