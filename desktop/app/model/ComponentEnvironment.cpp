#include "desktop/app/model/ComponentEnvironment.h"

#include <chrono>
#include <thread>

#include "foundation/WBUserPreferences.h"
#include "ipc/CommandInHelper.h"

namespace kavrell {

ComponentEnvironment ComponentEnvironment::standard() {
  ComponentEnvironment environment;
  environment.locateResource = [](std::string_view) { return std::optional<std::string>(); };
  environment.runPrivilegedInstall = [](const PlistDictionary& parameters, const std::vector<std::string>& flags) {
    return CommandInPrivilegedHelper::runInstallWithParameters(parameters, flags);
  };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  environment.preferences = WBUserPreferences::sharedPreferences();
  return environment;
}

std::optional<std::string> ComponentEnvironment::resourceFolder(std::string_view name) const {
  if (!locateResource) return std::nullopt;
  std::optional<std::string> path = locateResource(name);
  if (!path || path->empty()) return std::nullopt;
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

}  // namespace kavrell
