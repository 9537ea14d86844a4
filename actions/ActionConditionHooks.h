// ActionConditionHooks: the process-wide services conditions reach through the program
// that runs actions (the scheduler installs them at start-up). With none installed,
// volume conditions rely on their periodic check alone and no application counts as
// running.
//
// Install the hooks before conditions watch; the hooks are called on the thread that
// runs the conditions.
#pragma once

#include <functional>
#include <string>

namespace kavrell {

struct ActionConditionHooks {
  // Starts the volume watcher's notifications ("DiskAppearedNotification").
  std::function<void()> startVolumeWatcher;
  // Whether the application with that identifier runs now.
  std::function<bool(const std::string& applicationID)> isApplicationRunning;
};

void setActionConditionHooks(ActionConditionHooks hooks);
const ActionConditionHooks& actionConditionHooks();

}  // namespace kavrell
