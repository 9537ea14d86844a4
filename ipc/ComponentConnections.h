// The process's shared connections to the scheduler and the monitor: each is made on
// first use and kept for the life of the process, and finds its peer by the name it is
// published under, through the switchboard connection of the moment (no peer while
// there is none). Any thread may use them.
#pragma once

#include <memory>

#include "ipc/KLConnection.h"

namespace kavrell {

// "com.kavrell.scheduler", speaking the callers' interface of VarnixScheduling.
std::shared_ptr<KLConnection> schedulerConnection();
// "com.kavrell.monitor", speaking VarnixMonitoring.
std::shared_ptr<KLConnection> monitorConnection();

}  // namespace kavrell
