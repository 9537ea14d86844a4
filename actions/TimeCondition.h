// TimeCondition and its kinds: conditions about the clock. The between-times condition
// (tag 5) cancels runs whose time of day falls in a daily window, also for future dates
// (it is predictive); the stop-time (10) and stop-interval (11) conditions stop a run
// once their stop date has passed, and while watching announce a change at the stop
// date and every second after it.
#pragma once

#include <memory>
#include <optional>

#include "actions/ActionCondition.h"
#include "actions/ActionConditionTimer.h"

namespace kavrell {

class TimeCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "TimeCondition";
  static constexpr std::chrono::milliseconds kRepeatInterval{1000};

  // The date the run is stopped at; none in the base and without a run.
  virtual std::optional<PlistDate> stopAt() const { return std::nullopt; }
  // Target of the stop timer.
  void conditionTimer() { fireConditionDidChange(); }

 protected:
  void startMonitoringCondition() override;
  void stopMonitoringCondition() override;
  // Whether the stop date has passed.
  bool stopDateHasPassed() const;

 private:
  std::unique_ptr<ActionConditionTimer> stopTimer_;
};

class CancelBetweenCondition : public TimeCondition {
 public:
  static constexpr const char* kClassName = "CancelBetweenCondition";
  std::string className() const override { return kClassName; }

  TimeOfDay startTime() const { return timeOfDayParameterForKey("start", 9, 0); }
  TimeOfDay stopTime() const { return timeOfDayParameterForKey("stop", 17, 0); }
  void setStartTime(TimeOfDay time) { setTimeOfDayParameter(time, "start"); }
  void setStopTime(TimeOfDay time) { setTimeOfDayParameter(time, "stop"); }

  std::string description() const override;
  unsigned behavior() const override { return kCancelBehavior; }
  bool test() const override;
  bool isPredictive() const override { return true; }
  bool testDate(PlistDate date) const override;
  std::set<std::string> propertyKeysAffectedByParameters() const override { return {"startTime", "stopTime"}; }

 protected:
  std::map<std::string, ParameterType> parameterTypes() const override;
};

class StopTimeCondition : public TimeCondition {
 public:
  static constexpr const char* kClassName = "StopTimeCondition";
  StopTimeCondition() = default;
  std::string className() const override { return kClassName; }

  TimeOfDay stopTime() const { return timeOfDayParameterForKey("stop", 6, 0); }
  void setStopTime(TimeOfDay time) { setTimeOfDayParameter(time, "stop"); }
  // The stop time on the day of the run's scheduled time, or on the next day when that
  // moment is not in the future.
  std::optional<PlistDate> stopAt() const override;

  std::set<int> mutuallyExclusiveTags() const override { return {11}; }
  std::string description() const override;
  unsigned behavior() const override { return kStopBehavior; }
  bool test() const override { return stopDateHasPassed(); }
  std::set<std::string> propertyKeysAffectedByParameters() const override { return {"stopTime"}; }

 protected:
  std::map<std::string, ParameterType> parameterTypes() const override;
};

class StopIntervalCondition : public TimeCondition {
 public:
  static constexpr const char* kClassName = "StopIntervalCondition";
  std::string className() const override { return kClassName; }

  int64_t duration() const { return intParameterForKey("duration"); }
  int64_t scale() const { return intParameterForKey("scale"); }
  void setDuration(int64_t duration) { setIntParameter(duration, "duration"); }
  void setScale(int64_t scale) { setIntParameter(scale, "scale"); }
  // The run's scheduled time moved on by the duration in the scale's unit.
  std::optional<PlistDate> stopAt() const override;

  std::set<int> mutuallyExclusiveTags() const override { return {10}; }
  std::string description() const override;
  unsigned behavior() const override { return kStopBehavior; }
  bool test() const override { return stopDateHasPassed(); }
  std::set<std::string> propertyKeysAffectedByParameters() const override { return {"duration", "scale"}; }

 protected:
  std::map<std::string, ParameterType> parameterTypes() const override;
};

}  // namespace kavrell
