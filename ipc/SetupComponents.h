// The components root's setup puts in place for a list of member users: the hoist
// (with the engine copy it starts) and the system switchboard, one object of each per
// member (each adds or removes its member from the shared service). Their programs come
// from the layout (platform/InstalledLayout.h): the root-owned folder of the setup program
// first, then their installed place. Members whose scheduler runs in the background get
// the kick-start daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ipc/InstallComponent.h"
#include "platform/InstalledLayout.h"

namespace kavrell {

std::vector<InstallComponentRef> setupComponents(const InstalledLayout& layout, const std::vector<uid_t>& members);

// The kick-start daemon "com.kavrell.scheduler.kickstart" (system, started at load, the
// members as its arguments), one object per member, for members whose scheduler runs
// in the background.
std::vector<InstallComponentRef> backgroundComponents(const InstalledLayout& layout, const std::vector<uid_t>& members);
// Lets each member's service manager run from boot without a login (lingering): the
// kick-start reaches the schedulers there. Answers the failure of the first member
// refused; empty when every member's manager may linger.
std::string enableBackgroundLingering(const std::vector<uid_t>& members);

// The user's own agents, which the user installs for itself; both run where the layout
// finds them (beside the setup program, else installed). First the per-user switchboard
// "com.kavrell.switchboard.<uid>" (its socket the user's manager listens on and hands
// over; the service started at once too), then the scheduler "com.kavrell.scheduler": the
// agent in the graphical session, or with background the background scheduler, whose
// install also keeps the user's manager running without a login. Both forms are one
// unit: a unit of the other form is listed first, uninstall only, so its start at the
// other target goes before the chosen one is installed.
std::vector<InstallComponentRef> userAgentComponents(const InstalledLayout& layout, bool background);
// KLUseSchedulerDaemon of the client's preferences: the scheduler runs in the background.
bool useDaemonScheduler();
// Installs (or removes) the components in this process, one after another as the client
// does with those that need no root: a component that fails or raises is logged and the
// rest still run. Answers whether every one succeeded.
bool applyUserComponents(const std::vector<InstallComponentRef>& components, bool removing);
// Installs (or updates) the user's agents in order, as kavrell-setup does. When one
// fails, it and every one this call installed are removed again, in reverse order, so a
// failed setup leaves none of the units it wrote (those in place and answering before it
// stay). Answers the one that failed; none when every one is in place.
InstallComponentRef installUserComponents(const std::vector<InstallComponentRef>& components);
// Empty when the working user's service manager answers; otherwise what its control
// program said (no manager runs for a session without one: su, ssh, a container).
std::string userServiceManagerRefusal();

}  // namespace kavrell
