// Dates stored as seconds since 2001-01-01 in a double, as archived objects and
// preference values keep them. Reading and writing are exact inverses of each other:
// a date read from a double writes back to a double that reads as the same date.
#pragma once

#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

// The instant a stored interval names, to the nearest nanosecond; none when the interval
// is not a number or lies beyond what the clock holds (about 285 years either side of 1970).
std::optional<PlistDate> dateFromReferenceInterval(double interval);

// The interval that names the date, rounded to the nearest double.
double referenceIntervalOfDate(const PlistDate& date);

}  // namespace kavrell
