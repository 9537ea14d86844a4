// ProgressIndicatorState: a progress bar's range, value and mode as a command's
// progress dictionary sets them. "min" (null counts as absent) sets the minimum; "max"
// (null counts as 0) of 0 makes the bar indeterminate and spinning and ends the update;
// any other "max" makes it determinate with that maximum; without "max" an
// indeterminate bar takes nothing more; then "value" sets the value.
// A plain value; any thread (the views apply it on the GUI thread).
#pragma once

#include "platform/PlistValue.h"

namespace kavrell {

struct ProgressIndicatorState {
  double minimum = 0;
  double maximum = 100;
  double value = 0;
  bool indeterminate = false;
  bool animating = false;

  void update(const PlistDictionary& progress);
  // The value's share of the range, 0 to 1 (0 while indeterminate or for an empty range).
  double fraction() const;

  bool operator==(const ProgressIndicatorState&) const = default;
};

}  // namespace kavrell
