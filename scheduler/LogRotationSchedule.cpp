/*
 * Decides at a check whether the shared logs are due to rotate, starts the rotation and works out
 * the next check. logRotationTime reads the settings and the stored last rotation from the
 * preferences on every call, asks dueDateAfter for the due date and, once that has come, posts the
 * begin notice before rotateLater queues the move. What carries over between checks is the stored
 * date, so a schedule object can be made afresh for each one. Clock, posting and delay go through
 * environment_, whose gaps withDefaults fills during construction.
 */
#include "scheduler/LogRotationSchedule.h"

#include <ctime>

#include "actions/ActionIntervalSchedule.h"
#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/RotatingLogr.h"
#include "foundation/SwitchboardNotifications.h"

namespace kavrell {

namespace {

// By schedule number: how many units, and which (interval scales for 1-3, calendar
// scales for 4-7).
constexpr long kCounts[] = {0, 1, 1, 2, 1, 2, 6, 1};
constexpr int32_t kIntervalScales[] = {0, ActionIntervalSchedule::kDays, ActionIntervalSchedule::kWeeks,
                                       ActionIntervalSchedule::kWeeks};
constexpr unsigned kCalendarScales[] = {kScaleMonth, kScaleMonth, kScaleMonth, kScaleYear};
constexpr int64_t kFirstCalendarSchedule = 4;

// 2006-01-01 00:00 in the local time zone: the grid of the interval schedules.
PlistDate intervalAnchor() {
  struct tm midYear {};
  // July 1 in UTC lies in 2006 in every time zone, so startOfYear gives the local 2006-01-01.
  // January 1 00:00 UTC would still be 2005 west of Greenwich.
  midYear.tm_year = 2006 - 1900;
  midYear.tm_mon = 6;
  midYear.tm_mday = 1;
  return startOfYear(std::chrono::system_clock::from_time_t(timegm(&midYear)));
}

bool isDue(PlistDate checkTime, const std::optional<PlistDate>& dueDate) { return dueDate && checkTime >= *dueDate; }

LogRotationSchedule::Environment withDefaults(LogRotationSchedule::Environment environment) {
  if (!environment.preferences) environment.preferences = WBUserPreferences::sharedPreferences();
  if (!environment.clock) environment.clock = [] { return std::chrono::system_clock::now(); };
  if (!environment.post) {
    environment.post = [](const std::string& notice) {
      SwitchboardNotifications::shared()->postNotification(notice, LogRotationSchedule::kSource, {});
    };
  }
  if (!environment.later) {
    environment.later = [](DispatchClock::duration delay, DispatchBlock block) {
      DispatchQueue::main().after(delay, std::move(block));
    };
  }
  return environment;
}

}  // namespace

LogRotationSchedule::LogRotationSchedule() : LogRotationSchedule(Environment{}) {}

LogRotationSchedule::LogRotationSchedule(Environment environment)
    : environment_(withDefaults(std::move(environment))) {}

std::optional<PlistDate> LogRotationSchedule::dueDateAfter(PlistDate lastRotation, int64_t schedule) {
  // The bound also keeps the table indexes below in range.
  if (schedule <= kNever || schedule > kYearly) return std::nullopt;
  if (schedule < kFirstCalendarSchedule) {
    ActionIntervalSchedule interval;
    interval.setIntervalScale(kIntervalScales[schedule]);
    interval.setIntervalFrequency(uint64_t(kCounts[schedule]));
    interval.setAnchorDate(intervalAnchor());
    return interval.nextExecutionAfter(lastRotation, lastRotation);
  }
  try {
    // Counting from the first of the month avoids days the target month lacks: January 31 becomes
    // January 1, and one month on is February 1. Likewise yearly from 2024-08-15 falls due on
    // 2025-08-01.
    return dateOffsetBy(startOfMonth(lastRotation), kCounts[schedule],
                        kCalendarScales[schedule - kFirstCalendarSchedule]);
  } catch (const KLException& e) {
    // A stored date at the end of the calendar's range: nothing falls due after it.
    Logr::log(kLogDebug, e);
    return std::nullopt;
  }
}

PlistDate LogRotationSchedule::nextMidnightAfter(PlistDate now) {
  PlistDate midnight = dateWithHour(now, 0, 0);
  // At exactly 00:00 the midnight found equals now, so the answer is the following day and the
  // timer is never set to the present moment.
  return midnight > now ? midnight : dateOffsetBy(midnight, 1, kScaleDay);
}

PlistDate LogRotationSchedule::logRotationTime() {
  WBUserPreferences& preferences = *environment_.preferences;
  PlistDate now = environment_.clock();
  // A check that comes up to one second before the due date still counts as due.
  PlistDate checkTime = now + std::chrono::seconds(1);
  std::optional<PlistDate> lastRotation = readLastRotation();
  bool store = !lastRotation;
  // With no stored date, the waiting period starts at this check.
  if (!lastRotation) lastRotation = checkTime;
  int64_t schedule = readSchedule();
  auto keep = unsigned(preferences.integerForKey(kKeepKey, kClientDomain, 0, 0, kMostKept));
  auto logger = std::dynamic_pointer_cast<RotatingLogr>(Logr::shared());
  if (logger && schedule != kNever && isDue(checkTime, dueDateAfter(*lastRotation, schedule))) {
    environment_.post(kBeginNotice);
    rotateLater(logger, keep);
    // This is now plus two seconds in all, the moment kRotationDelay sets for the move. It is
    // stored before the move runs, so a failed move is not tried again until the next due date.
    lastRotation = checkTime + std::chrono::seconds(1);
    store = true;
  }
  if (store) preferences.setValue(PlistValue(*lastRotation), kLastRotationKey, kSchedulerDomain);
  return nextMidnightAfter(now);
}

int64_t LogRotationSchedule::readSchedule() {
  int64_t schedule = environment_.preferences->integerForKey(kScheduleKey, kClientDomain, kMonthly);
  if (schedule >= kNever && schedule <= kYearly) return schedule;
  Logr::logFormat(kLogCurious, nullptr, "Log rotation schedule setting (#%lld) is invalid, using schedule #%lld",
                  (long long)schedule, (long long)kYearly);
  return kYearly;
}

std::optional<PlistDate> LogRotationSchedule::readLastRotation() {
  PlistValue stored = environment_.preferences->valueForKey(kLastRotationKey, kSchedulerDomain);
  if (const PlistDate* date = stored.date()) return *date;
  if (!stored.isNone()) Logr::debugMessage("KLLastLogRotation is not a date; taken as missing");
  return std::nullopt;
}

// The files move on the main queue once the other programs have stopped writing; the
// finish notice goes out even when the move fails, so that none of them waits for it.
void LogRotationSchedule::rotateLater(std::shared_ptr<RotatingLogr> logger, unsigned keep) {
  // The block takes its own copy of the poster and no pointer to this object, which may be gone
  // when the delay ends.
  auto post = environment_.post;
  environment_.later(kRotationDelay, [logger = std::move(logger), keep, post] {
    try {
      // The file just rotated comes on top of the setting, so 0 still leaves one older file.
      logger->rotateLogKeeping(keep + 1);
    } catch (const std::exception& e) {
      Logr::log(kLogWarning, e);
    }
    post(kFinishNotice);
  });
}

}  // namespace kavrell
