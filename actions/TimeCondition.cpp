/*
 * Decides from clock times whether a run is to be cancelled or stopped. The stop kinds compute a
 * date in stopAt() from the run's scheduled execution time; the base uses that date both to start
 * the timer and, recomputed on each call, to answer test(). The timer only announces a change and
 * decides nothing itself. The between-times kind inherits the empty stopAt(), so monitoring it
 * starts no timer.
 */
#include "actions/TimeCondition.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/CalendarDate.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

std::string shortTime(ActionCondition::TimeOfDay time) {
  return stringWithReadableShortTime(todayWithHour(time.hour, time.minute));
}

// Each time of day takes two numeric parameters: "start" becomes "start.hr" and "start.mn".
std::map<std::string, ActionCondition::ParameterType> timeParameterTypes(std::initializer_list<const char*> keys) {
  std::map<std::string, ActionCondition::ParameterType> types;
  for (const char* key : keys) {
    types[std::string(key) + ".hr"] = ActionCondition::ParameterType::Number;
    types[std::string(key) + ".mn"] = ActionCondition::ParameterType::Number;
  }
  return types;
}

}  // namespace

void TimeCondition::startMonitoringCondition() {
  std::optional<PlistDate> stopDate = stopAt();
  if (!stopDate) return;
  // The condition owns the timer, so a strong reference in the callback could keep both alive for
  // good. A callback that runs after the condition is gone finds an empty pointer and does
  // nothing.
  std::weak_ptr<ActionCondition> weakSelf = weak_from_this();
  stopTimer_ = ActionConditionTimer::make(*stopDate, kRepeatInterval, [weakSelf] {
    if (auto self = std::static_pointer_cast<TimeCondition>(weakSelf.lock())) self->conditionTimer();
  });
}

void TimeCondition::stopMonitoringCondition() { stopTimer_.reset(); }

bool TimeCondition::stopDateHasPassed() const {
  std::optional<PlistDate> stopDate = stopAt();
  // Without a stop date the answer is false, so the run goes on.
  return stopDate && inThePast(*stopDate);
}

std::string CancelBetweenCondition::description() const {
  return "Ignore between " + shortTime(startTime()) + " and " + shortTime(stopTime());
}

// Goes through testDate so that a test now and a prediction for a later date apply the same
// window.
bool CancelBetweenCondition::test() const { return testDate(std::chrono::system_clock::now()); }

bool CancelBetweenCondition::testDate(PlistDate date) const {
  return betweenMinute(date, startTime().minutes(), stopTime().minutes());
}

std::map<std::string, ActionCondition::ParameterType> CancelBetweenCondition::parameterTypes() const {
  return timeParameterTypes({"start", "stop"});
}

std::optional<PlistDate> StopTimeCondition::stopAt() const {
  ActionConditionInfoRef info = actionInfo();
  std::optional<PlistDate> scheduled = info ? info->scheduledExecutionTime() : std::nullopt;
  // With no run or no scheduled time there is nothing to count from: no timer starts and test() is
  // false.
  if (!scheduled) return std::nullopt;
  TimeOfDay time = stopTime();
  return nextHour(*scheduled, time.hour, time.minute);
}

std::string StopTimeCondition::description() const { return "Stop at " + shortTime(stopTime()); }

std::map<std::string, ActionCondition::ParameterType> StopTimeCondition::parameterTypes() const {
  return timeParameterTypes({"stop"});
}

std::optional<PlistDate> StopIntervalCondition::stopAt() const {
  ActionConditionInfoRef info = actionInfo();
  std::optional<PlistDate> scheduled = info ? info->scheduledExecutionTime() : std::nullopt;
  // The calendar counts in 32 bits: a longer duration would wrap into the past.
  if (!scheduled || duration() > std::numeric_limits<int32_t>::max() ||
      duration() < std::numeric_limits<int32_t>::min()) {
    // For example, 3000000000 cut to 32 bits would become -1294967296 and put the stop date before
    // the scheduled time.
    return std::nullopt;
  }
  try {
    // The scale is clamped before the cast to unsigned: -1 becomes 0 instead of a huge number, and
    // everything above kScaleYear becomes kScaleYear + 1.
    return dateOffsetBy(*scheduled, long(duration()), unsigned(std::clamp<int64_t>(scale(), 0, kScaleYear + 1)));
  } catch (const KLException&) {
    // A duration beyond the calendar's range never ends the run.
    return std::nullopt;
  }
}

std::string StopIntervalCondition::description() const {
  std::string length;
  if (scale() == kScaleMinute) length = std::to_string(uint64_t(duration())) + " minutes";
  if (scale() == kScaleHour) length = std::to_string(uint64_t(duration())) + " hours";
  return "Stop after " + length;
}

std::map<std::string, ActionCondition::ParameterType> StopIntervalCondition::parameterTypes() const {
  // Both are single numbers under their plain keys, without the hour and minute suffixes of the
  // time-of-day kinds.
  return {{"duration", ParameterType::Number}, {"scale", ParameterType::Number}};
}

}  // namespace kavrell
