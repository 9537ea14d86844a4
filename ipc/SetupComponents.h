// The components root's setup puts in place for a list of member users: the hoist
// (with the engine copy it starts) and the system switchboard, one object of each per
// member (each adds or removes its member from the shared service). Their programs come
// from programFolder, the root-owned folder of the setup program. Members whose scheduler
// runs in the background get the kick-start daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ipc/InstallComponent.h"

namespace kavrell {

std::vector<InstallComponentRef> setupComponents(const std::string& programFolder, const std::vector<uid_t>& members);

// The kick-start daemon "com.kavrell.scheduler.kickstart" (system, started at load, the
// members as its arguments), one object per member, for members whose scheduler runs
// in the background.
std::vector<InstallComponentRef> backgroundComponents(const std::string& programFolder,
                                                      const std::vector<uid_t>& members);
// Lets each member's service manager run from boot without a login (lingering): the
// kick-start reaches the schedulers there. Answers the failure of the first member
// refused; empty when every member's manager may linger.
std::string enableBackgroundLingering(const std::vector<uid_t>& members);

}  // namespace kavrell
