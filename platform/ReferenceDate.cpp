#include "platform/ReferenceDate.h"

#include <cmath>
#include <cstdint>

namespace kavrell {

namespace {

// Nanoseconds between 1970-01-01 and 2001-01-01 UTC.
constexpr int64_t kReferenceOffsetNanoseconds = int64_t(978307200) * 1000000000;
// Intervals beyond this are refused, so that the nanoseconds since 1970 stay well inside
// 64 bits whichever side of the reference date they lie.
constexpr double kLargestInterval = 8.0e9;

// The double nearest to a count of nanoseconds since the reference date; reading and
// writing both round through here, so they agree on which double a date has.
double intervalOfNanoseconds(long double sinceReference) { return static_cast<double>(sinceReference / 1e9L); }

}  // namespace

// The interval is scaled from the reference date itself, never after adding the offset in
// a double, and the arithmetic runs in long double, whose mantissa holds every 64-bit
// nanosecond count exactly. A double that is the nearest one to a whole microsecond reads
// as that microsecond, so dates kept to the microsecond (as property lists keep them) come
// back exactly; any other reads as the nearest nanosecond. Either way the date writes back
// to a double that reads as the same date.
std::optional<PlistDate> dateFromReferenceInterval(double interval) {
  if (!std::isfinite(interval) || std::fabs(interval) > kLargestInterval) return std::nullopt;
  const long double scaled = static_cast<long double>(interval);
  const long double micros = std::roundl(scaled * 1e6L);
  const long double sinceReference = intervalOfNanoseconds(micros * 1000.0L) == interval
                                         ? micros * 1000.0L
                                         : std::roundl(scaled * 1e9L);
  return PlistDate(std::chrono::nanoseconds(static_cast<int64_t>(sinceReference) + kReferenceOffsetNanoseconds));
}

double referenceIntervalOfDate(const PlistDate& date) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  return intervalOfNanoseconds(static_cast<long double>(nanoseconds) - static_cast<long double>(kReferenceOffsetNanoseconds));
}

}  // namespace kavrell
