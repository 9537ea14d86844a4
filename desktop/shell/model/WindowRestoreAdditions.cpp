/*
 * Stores a frame as whole numbers and applies them to another frame; both directions treat key.y
 * as the top edge, so the height may differ between saving and restoring.
 */
#include "desktop/shell/model/WindowRestoreAdditions.h"

#include <cmath>

#include "foundation/WBUserPreferences.h"

namespace kavrell {
namespace {

std::optional<int64_t> storedInteger(WBUserPreferences& defaults, const std::string& domain, const std::string& key) {
  return preferenceIntegerReading(defaults.valueForKey(key, domain));
}

// Cuts towards zero, 100.7 to 100. NaN and infinity become 0, because converting them to an
// integer is undefined.
int64_t truncated(double value) { return std::isfinite(value) ? int64_t(value) : 0; }

}  // namespace

void setFrameOriginAndWidthTo(WBUserPreferences& defaults, const std::string& domain, const std::string& key,
                              const ViewStateRect& frame) {
  defaults.setInteger(truncated(frame.x), key + ".x", domain);
  defaults.setInteger(truncated(frame.maxY()), key + ".y", domain);
  defaults.setInteger(truncated(frame.width), key + ".width", domain);
}

bool restoreFrameOriginAndWidthFrom(WBUserPreferences& defaults, const std::string& domain, const std::string& key,
                                    ViewStateRect& frame) {
  auto x = storedInteger(defaults, domain, key + ".x");
  auto y = storedInteger(defaults, domain, key + ".y");
  auto width = storedInteger(defaults, domain, key + ".width");
  bool origin = x && y;
  if (!origin && !width) return false;
  ViewStateRect restored = frame;
  if (origin) {
    restored.x = double(*x);
    // The origin is the bottom edge: a stored top of 250 and a current height of 400 give y =
    // -150.
    restored.y = double(*y) - frame.height;
  }
  if (width) restored.width = double(*width);
  frame = restored;
  return true;
}

}  // namespace kavrell
