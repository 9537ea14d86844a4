// LogRotationSchedule: the scheduler's rotation of the shared log files on the schedule
// the user chose in the client. A check (logRotationTime) rotates when the schedule says
// the last rotation is old enough: it tells every program through the switchboard to stop
// writing ("LogRotationDidBegin" from "LogRotator"), rotates the shared rotating logger
// two seconds later on the main queue, and tells them to resume ("LogRotationDidFinish").
// The scheduler calls the check from its daily timer and sets that timer to the date the
// check answers (the next local midnight).
//
// Main thread only. The clock, the poster and the delayed run are the environment's, so
// tests need neither a switchboard nor real waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/WBUserPreferences.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RotatingLogr;

class LogRotationSchedule {
 public:
  static constexpr const char* kScheduleKey = "KLLogRotationSchedule";
  static constexpr const char* kKeepKey = "KLLogRotationKeep";
  static constexpr const char* kLastRotationKey = "KLLastLogRotation";
  static constexpr const char* kClientDomain = "com.kavrell.client";
  static constexpr const char* kSchedulerDomain = "com.kavrell.scheduler";
  static constexpr const char* kSource = "LogRotator";
  static constexpr const char* kBeginNotice = "LogRotationDidBegin";
  static constexpr const char* kFinishNotice = "LogRotationDidFinish";
  // Schedule numbers: 0 never, 1 daily, 2 weekly, 3 every two weeks, 4 monthly (the
  // default), 5 every two months, 6 every six months, 7 yearly.
  static constexpr int64_t kNever = 0, kMonthly = 4, kYearly = 7;
  static constexpr int64_t kMostKept = 8;
  // How long the other programs get to stop writing before the files move.
  static constexpr std::chrono::seconds kRotationDelay{2};

  struct Environment {
    std::shared_ptr<WBUserPreferences> preferences;          // default: the shared preferences
    std::function<PlistDate()> clock;                          // default: the system clock
    std::function<void(const std::string& notice)> post;      // default: the switchboard, from kSource
    std::function<void(DispatchClock::duration, DispatchBlock)> later;  // default: the main queue
  };

  LogRotationSchedule();
  explicit LogRotationSchedule(Environment environment);

  // The check: rotates when due, stores the last rotation when it changed or was
  // missing, and answers the next local midnight, when the next check is due.
  PlistDate logRotationTime();

  // When a schedule of 1..7 next rotates after the last rotation; none for another
  // number, or when that lies beyond the calendar's range.
  static std::optional<PlistDate> dueDateAfter(PlistDate lastRotation, int64_t schedule);
  // The next local midnight strictly after now.
  static PlistDate nextMidnightAfter(PlistDate now);

 private:
  int64_t readSchedule();
  std::optional<PlistDate> readLastRotation();
  void rotateLater(std::shared_ptr<RotatingLogr> logger, unsigned keep);

  Environment environment_;
};

}  // namespace kavrell
