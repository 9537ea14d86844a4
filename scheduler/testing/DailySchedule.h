// A schedule for the scheduler's tests: once a day, from anchor on.
#pragma once

#include <memory>

#include "actions/ActionIntervalSchedule.h"

namespace kavrell::testing {

inline std::shared_ptr<ActionIntervalSchedule> dailyScheduleFrom(PlistDate anchor) {
  auto schedule = std::make_shared<ActionIntervalSchedule>();
  schedule->setIntervalScale(ActionIntervalSchedule::kDays);
  schedule->setIntervalFrequency(1);
  schedule->setAnchorDate(anchor);
  return schedule;
}

}  // namespace kavrell::testing
