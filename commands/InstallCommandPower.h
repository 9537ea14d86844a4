// The install command's power step on this system: the events file kept in
// <local root>/var/lib/kavrell/power-events.plist under the system folders' rules, the
// real-time clock's wake alarm, and the login manager called with the member's ids.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/PowerSchedule.h"

namespace kavrell {

inline constexpr const char* kPowerEventsFileName = "power-events.plist";

// The events file's store: read and written (temporary name, synced, renamed) as root
// beneath the local root, under an exclusive lock of its folder.
PowerSchedule::Store systemPowerEventsStore();
// The schedule the install command works on for the member whose engine runs it.
std::unique_ptr<PowerSchedule> systemPowerSchedule();

}  // namespace kavrell
