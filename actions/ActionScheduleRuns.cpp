/*
 * Turns a schedule's one-step search into the dates an action needs: a single next run, a kept or
 * recomputed next run, and a bounded list of coming runs. The other two functions go through
 * nextScheduledExecution, which asks the schedule for candidate after candidate until the veto
 * lets one pass. Nothing is remembered between calls, so the caller supplies now and keeps the
 * result.
 */
#include "actions/ActionScheduleRuns.h"

#include <algorithm>

#include "foundation/CalendarDate.h"

namespace kavrell {

std::optional<PlistDate> ActionScheduleRuns::nextScheduledExecution(const ActionSchedule& schedule, PlistDate date,
                                                                    PlistDate now, const ActionRunVeto& veto) {
  auto horizon = date + std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(kVetoHorizon));
  std::optional<PlistDate> candidate = schedule.nextExecutionAfter(date, now);
  // Candidates grow strictly, so the walk ends at the horizon.
  while (candidate && veto && veto(*candidate)) {
    // Only a vetoed candidate is measured against the horizon; an allowed one is returned however
    // far off it is. From Friday 23:00 the horizon is Sunday 01:24, so a vetoed Saturday 22:00
    // leads on to Sunday 22:00, whose veto ends the search.
    if (*candidate >= horizon) return std::nullopt;
    candidate = schedule.nextExecutionAfter(*candidate, now);
  }
  return candidate;
}

std::optional<PlistDate> ActionScheduleRuns::updatedNextExecution(const ActionSchedule& schedule,
                                                                  const std::optional<PlistDate>& stored,
                                                                  PlistDate now, const ActionRunVeto& veto) {
  if (stored && *stored > now) return stored;
  return nextScheduledExecution(schedule, now, now, veto);  // nothing for a schedule that is not valid
}

std::vector<PlistDate> ActionScheduleRuns::comingExecutions(const ActionSchedule& schedule, size_t count,
                                                            PlistDate date, const std::optional<PlistDate>& upTo,
                                                            const std::optional<PlistDate>& holdUntil, PlistDate now,
                                                            const ActionRunVeto& veto) {
  std::vector<PlistDate> runs;
  size_t wanted = std::min(count, kMaxComingRuns);
  std::optional<PlistDate> run = nextScheduledExecution(schedule, date, now, veto);
  // The hold moves the first run; it is no run by itself.
  if (run) run = LaterOfDates(run, holdUntil);
  while (runs.size() < wanted && run && (!upTo || *run <= *upTo)) {
    if (runs.empty() || runs.back() != *run) runs.push_back(*run);
    // Searching on from a held first run skips what the hold covers: 09:30 is followed by 10:00 on
    // an hourly schedule.
    run = nextScheduledExecution(schedule, *run, now, veto);
  }
  return runs;
}

}  // namespace kavrell
