// ActionScheduleRuns: the run dates an action's summary takes from its schedule: the next
// run that no predictive condition vetoes, keeping that date current, and the list of
// coming runs for the client. Pure functions of the schedule, the dates and the veto.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "actions/ActionSchedule.h"

namespace kavrell {

// Whether a predictive condition would cancel a run at the date.
using ActionRunVeto = std::function<bool(PlistDate)>;

struct ActionScheduleRuns {
  // Vetoed candidates are passed over only this far (1.1 days) after the asked date.
  static constexpr double kVetoHorizon = 95040;
  // The coming-runs list holds at most this many dates.
  static constexpr size_t kMaxComingRuns = 48;

  // The schedule's first candidate after date that the veto lets run; a vetoed candidate
  // at or past the horizon ends the search with nothing. No veto vetoes nothing.
  static std::optional<PlistDate> nextScheduledExecution(const ActionSchedule& schedule, PlistDate date,
                                                         PlistDate now, const ActionRunVeto& veto);
  // The next execution to keep at an update: a stored date in the future stays; a passed
  // or absent one is computed again from now (so an action whose candidates were all
  // vetoed gets its next run once a candidate passes).
  static std::optional<PlistDate> updatedNextExecution(const ActionSchedule& schedule,
                                                       const std::optional<PlistDate>& stored, PlistDate now,
                                                       const ActionRunVeto& veto);
  // Up to count scheduled runs after date (at most kMaxComingRuns), none after upTo, the
  // first no earlier than holdUntil; ascending, without repeats.
  static std::vector<PlistDate> comingExecutions(const ActionSchedule& schedule, size_t count, PlistDate date,
                                                 const std::optional<PlistDate>& upTo,
                                                 const std::optional<PlistDate>& holdUntil, PlistDate now,
                                                 const ActionRunVeto& veto);
};

}  // namespace kavrell
