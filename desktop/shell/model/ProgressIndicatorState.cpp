/*
 * Folds partial progress dictionaries into a bar's range, value and mode, where a key left out
 * keeps its earlier setting.
 */
#include "desktop/shell/model/ProgressIndicatorState.h"

#include <algorithm>

namespace kavrell {

void ProgressIndicatorState::update(const PlistDictionary& progress) {
  auto min = progress.find("min");
  if (min != progress.end() && !min->second.isNone()) minimum = min->second.realValue();

  auto max = progress.find("max");
  if (max != progress.end()) {
    double newMaximum = max->second.isNone() ? 0 : max->second.realValue();
    if (newMaximum == 0) {
      indeterminate = true;
      animating = true;
      return;
    }
    indeterminate = false;
    animating = false;
    maximum = newMaximum;
  } else if (indeterminate) {
    return;
  }

  auto newValue = progress.find("value");
  if (newValue != progress.end() && !newValue->second.isNone()) value = newValue->second.realValue();
}

double ProgressIndicatorState::fraction() const {
  // An empty or reversed range stops here, before the division; value 15 in 10 to 20 gives 0.5,
  // and 50 in 0 to 10 is held to 1.
  if (indeterminate || maximum <= minimum) return 0;
  return std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0);
}

}  // namespace kavrell
