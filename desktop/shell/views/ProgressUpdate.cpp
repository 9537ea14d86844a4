/*
 * Keeps a bar's progress state in dynamic properties on the bar itself. Each update reads that
 * state, applies the dictionary, writes it back and then sets the range and value Qt draws.
 */
#include "desktop/shell/views/ProgressUpdate.h"

#include <cmath>

namespace kavrell {

namespace {
constexpr const char* kMinimum = "kavrellProgressMinimum";
constexpr const char* kMaximum = "kavrellProgressMaximum";
constexpr const char* kValue = "kavrellProgressValue";
constexpr const char* kIndeterminate = "kavrellProgressIndeterminate";
}  // namespace

ProgressIndicatorState progressState(const QProgressBar& bar) {
  ProgressIndicatorState state;
  // progressUpdate writes the maximum every time, so its absence means a bar not yet updated,
  // which gets the default state.
  if (!bar.property(kMaximum).isValid()) return state;
  state.minimum = bar.property(kMinimum).toDouble();
  state.maximum = bar.property(kMaximum).toDouble();
  state.value = bar.property(kValue).toDouble();
  state.indeterminate = bar.property(kIndeterminate).toBool();
  // Not stored separately; it follows from the indeterminate flag.
  state.animating = state.indeterminate;
  return state;
}

void progressUpdate(QProgressBar& bar, const PlistDictionary& progress) {
  ProgressIndicatorState state = progressState(bar);
  state.update(progress);
  bar.setProperty(kMinimum, state.minimum);
  bar.setProperty(kMaximum, state.maximum);
  bar.setProperty(kValue, state.value);
  bar.setProperty(kIndeterminate, state.indeterminate);
  if (state.indeterminate) {
    bar.setRange(0, 0);  // Qt animates a bar without a range
    return;
  }
  bar.setRange(0, kProgressSteps);
  bar.setValue(int(std::lround(state.fraction() * kProgressSteps)));
}

}  // namespace kavrell
