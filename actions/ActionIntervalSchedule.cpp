/*
 * Finds the next run of an action that repeats at a fixed interval, by counting whole steps from
 * an anchor date. Scale and frequency together give the step; isValid guards both the unit table
 * and the division, and the date arithmetic uses 128-bit nanoseconds so that it cannot overflow
 * midway. The setters also keep the inherited power requests in line with the interval.
 */
#include "actions/ActionIntervalSchedule.h"

#include <cinttypes>
#include <cstdio>

#include "actions/ActionTypedDecoding.h"
#include "foundation/CalendarDate.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

using Nanoseconds = std::chrono::nanoseconds;

// Indexed by scale, so the order must follow kMinutes to kWeeks.
constexpr int64_t kUnitSeconds[] = {60, 3600, 86400, 604800};

__int128 nanosecondsOf(PlistDate date) {
  return std::chrono::duration_cast<Nanoseconds>(date.time_since_epoch()).count();
}

// Rounds towards minus infinity.
__int128 floorDivide(__int128 a, __int128 b) {
  // C++ division drops the fraction towards zero, so -1800 / 3600 gives 0; the correction makes it
  // -1, which a date before the anchor needs.
  __int128 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

ActionIntervalSchedule::ActionIntervalSchedule() : anchorDate_(todayWithHour(1, 0)) {}

void ActionIntervalSchedule::setIntervalScale(int32_t scale) {
  // The check runs in each setter, so the order of two changes matters: going from 1 day to 30
  // minutes by scale first passes through 1 minute, below the 1800-second limit, and clears the
  // power requests.
  intervalScale_ = scale;
  fixPowerRequests();
}

void ActionIntervalSchedule::setIntervalFrequency(uint64_t frequency) {
  intervalFrequency_ = frequency;
  fixPowerRequests();
}

double ActionIntervalSchedule::scaleInterval() const {
  if (intervalScale_ < kMinutes || intervalScale_ > kWeeks) return 1;
  return double(kUnitSeconds[intervalScale_]);
}

double ActionIntervalSchedule::interval() const { return scaleInterval() * double(intervalFrequency_); }

bool ActionIntervalSchedule::isValid() const {
  return intervalScale_ >= kMinutes && intervalScale_ <= kWeeks && intervalFrequency_ >= 1;
}

std::optional<PlistDate> ActionIntervalSchedule::nextExecutionAfter(PlistDate date, PlistDate) const {
  // Also rules out a frequency of 0, which would make the step zero and the division below
  // undefined.
  if (!isValid()) return std::nullopt;
  PlistDate anchor = anchorDate_ ? *anchorDate_ : *dateFromReferenceInterval(0);
  // A frequency beyond any date answers nothing rather than overflowing.
  constexpr uint64_t kLongestInterval = uint64_t(INT64_MAX) / 1000000000;
  uint64_t seconds = uint64_t(kUnitSeconds[intervalScale_]);
  // Dividing the limit avoids a wrapped product: 9223372036 / 604800 allows 15250 weeks and
  // refuses 15251.
  if (intervalFrequency_ > kLongestInterval / seconds) return std::nullopt;
  __int128 step = __int128(seconds * intervalFrequency_) * 1000000000;
  __int128 origin = nanosecondsOf(anchor);
  // The + 1 makes the result strictly later: hourly from 01:00, a date of 03:00 gives 2 + 1 steps,
  // 04:00, while 00:30 gives -1 + 1 steps, the anchor itself.
  __int128 next = origin + step * (floorDivide(nanosecondsOf(date) - origin, step) + 1);
  if (next > INT64_MAX || next < INT64_MIN) return std::nullopt;
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(Nanoseconds(int64_t(next))));
}

std::string ActionIntervalSchedule::displayDescription() const {
  if (!isValid()) return "";
  static const char* const kSingular[] = {"minute", "hour", "day", "week"};
  static const char* const kPlural[] = {"%" PRIu64 " minutes", "%" PRIu64 " hours", "%" PRIu64 " days",
                                        "%" PRIu64 " weeks"};
  if (intervalFrequency_ == 1) return std::string("Every ") + kSingular[intervalScale_];
  char text[64];
  snprintf(text, sizeof text, kPlural[intervalScale_], intervalFrequency_);
  return std::string("Every ") + text;
}

ActionScheduleRef ActionIntervalSchedule::copy() const { return std::make_shared<ActionIntervalSchedule>(*this); }

bool ActionIntervalSchedule::equalFields(const ActionSchedule& other) const {
  // The cast is unchecked: other must already be known to be an ActionIntervalSchedule.
  const auto& interval = static_cast<const ActionIntervalSchedule&>(other);
  return ActionSchedule::equalFields(other) && intervalScale_ == interval.intervalScale_ &&
         intervalFrequency_ == interval.intervalFrequency_ && anchorDate_ == interval.anchorDate_;
}

void ActionIntervalSchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionSchedule::encodeWithCoder(coder);
  coder.encodeInt64(intervalScale_, kScaleKey);
  coder.encodeInt64(int64_t(intervalFrequency_), kFrequencyKey);
  if (anchorDate_) coder.encodeObject(PlistValue(*anchorDate_), kAnchorKey);
}

void ActionIntervalSchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionSchedule::decodeFields(coder);
  // Fields are set directly, so the setters' power request check does not run and the range is
  // left to isValid.
  intervalScale_ = int32_t(actioncoding::decodeInteger(coder, kScaleKey));
  intervalFrequency_ = uint64_t(actioncoding::decodeInteger(coder, kFrequencyKey));
  anchorDate_ = actioncoding::decodeDate(coder, kAnchorKey);
}

}  // namespace kavrell
