// InstallStartupSupportComponent: a program installed into the system's support folder
// for the user: the user's own Kavrell support folder, or, for a program that must be
// reachable while the user's home may not be (onStartup), the boot support folder
// (the user's folder when it lies on the boot volume, else the user's folder beneath
// the local support folder). Programs that root runs for every user are not installed
// this way: they go to the system folders (see SetupComponents).
#pragma once

#include "ipc/InstallItem.h"

namespace kavrell {

class InstallStartupSupportComponent : public InstallExecutable {
 public:
  InstallStartupSupportComponent(std::string resourceFolder, std::string resourceName, bool onStartup);

  bool onStartup() const { return onStartup_; }

 private:
  bool onStartup_;
};

}  // namespace kavrell
