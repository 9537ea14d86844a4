// The components root's setup puts in place for a list of member users: the hoist
// (with the engine copy it starts) and the system switchboard, one object of each per
// member (each adds or removes its member from the shared service). Their programs come
// from programFolder, the root-owned folder of the setup program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ipc/InstallComponent.h"

namespace kavrell {

std::vector<InstallComponentRef> setupComponents(const std::string& programFolder, const std::vector<uid_t>& members);

}  // namespace kavrell
