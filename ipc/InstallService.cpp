#include "ipc/InstallService.h"

namespace kavrell {

InstallService::InstallService(std::string serviceIdentifier) : serviceIdentifier_(std::move(serviceIdentifier)) {}

std::string InstallService::displayName() const {
  std::string name = InstallComponent::displayName();
  if (name.empty() && component_) name = component_->displayName();
  return name.empty() ? serviceIdentifier_ : name;
}

std::vector<std::string> InstallService::cleanupPaths() const {
  auto paths = InstallComponent::cleanupPaths();
  if (!component_) return paths;
  // An executable both forms share stays while the other form may still use it.
  auto twin = twin_.lock();
  if (twin && twin->component() && twin->component()->installedPath() == component_->installedPath()) return paths;
  for (const auto& path : component_->cleanupPaths()) paths.push_back(path);
  return paths;
}

bool InstallService::installed() { return component_ && component_->installed(); }

bool InstallService::verifyInstallation() {
  if (component_ && !component_->verifyInstallation()) return false;
  return verifyServiceInstallation();
}

}  // namespace kavrell
