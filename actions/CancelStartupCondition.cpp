/*
 * Tells whether the run was due before the system started, taking the start as now minus the
 * uptime. Without run information or a scheduled time the answer is no.
 */
#include "actions/CancelStartupCondition.h"

#include <chrono>

#include "foundation/Process.h"

namespace kavrell {

bool CancelStartupCondition::test() const {
  ActionConditionInfoRef info = actionInfo();
  std::optional<PlistDate> scheduled = info ? info->scheduledExecutionTime() : std::nullopt;
  if (!scheduled) return false;
  // The uptime is read as seconds in a double, so it must be cast to the clock's own duration
  // before the subtraction.
  auto sinceStart = std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(Process::upTimeInterval()));
  return *scheduled < std::chrono::system_clock::now() - sinceStart;
}

}  // namespace kavrell
