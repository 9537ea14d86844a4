/*
 * Chooses the boot or user support folder at construction and passes it to InstallExecutable as
 * the destination.
 */
#include "ipc/InstallStartupSupportComponent.h"

#include "foundation/KLPath.h"

namespace kavrell {

namespace {

// A free function taking the flag, because the base is constructed before onStartup_ is set.
std::string supportFolder(bool onStartup) {
  return (onStartup ? KLPath::bootKLApplicationSupportPath() : KLPath::userKLApplicationSupportPath())->path();
}

}  // namespace

InstallStartupSupportComponent::InstallStartupSupportComponent(std::string resourceFolder, std::string resourceName,
                                                               bool onStartup)
    : InstallExecutable(std::move(resourceFolder), std::move(resourceName), supportFolder(onStartup)),
      onStartup_(onStartup) {}

}  // namespace kavrell
