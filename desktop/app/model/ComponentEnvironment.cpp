/*
 * Supplies stock hooks for component installation and fills them in where a caller set none. The
 * set made by standard finds no resources and has no admin setup runner, and fillMissing borrows
 * the other hooks from it. resourceFolder turns the answer of the lookup hook into the folder that
 * holds the file.
 */
#include "desktop/app/model/ComponentEnvironment.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/WBUserPreferences.h"
#include "ipc/CommandInHelper.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/KLConnection.h"

namespace kavrell {

ComponentEnvironment ComponentEnvironment::standard() {
  ComponentEnvironment environment;
  environment.locateResource = [](std::string_view) { return std::optional<std::string>(); };
  // The hoist is probed first only when the flags hold "privileged"; the uninstall in
  // ComponentInstaller passes no flags and goes straight to the command.
  environment.runPrivilegedInstall = [](const PlistDictionary& parameters,
                                        const std::vector<std::string>& flags) -> std::optional<KLException> {
    // A hoist that cannot be reached answers with its connection's failure ("IPC"), so
    // the caller can tell it from a command that ran and failed.
    if (std::find(flags.begin(), flags.end(), "privileged") != flags.end()) {
      KLServiceConnection hoist("com.kavrell.hoist", std::nullopt, hoistingProtocol());
      std::optional<KLException> failure;
      const bool answered = hoist.syncReturningError(&failure);
      hoist.disconnect();
      if (!answered) return failure ? *failure : KLException(KLException::IPC, "cannot reach service");
    }
    return CommandInPrivilegedHelper::runInstallWithParameters(parameters, flags);
  };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  environment.preferences = WBUserPreferences::sharedPreferences();
  return environment;
}

// locateResource and runAdminSetup stay as they are, even when empty, which is why resourceFolder
// tests for an unset lookup.
void ComponentEnvironment::fillMissing() {
  if (runPrivilegedInstall && sleep && preferences) return;
  ComponentEnvironment fallback = standard();
  if (!runPrivilegedInstall) runPrivilegedInstall = fallback.runPrivilegedInstall;
  if (!sleep) sleep = fallback.sleep;
  if (!preferences) preferences = fallback.preferences;
}

std::optional<std::string> ComponentEnvironment::resourceFolder(std::string_view name) const {
  if (!locateResource) return std::nullopt;
  std::optional<std::string> path = locateResource(name);
  if (!path || path->empty()) return std::nullopt;
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/opt/k/kavrell" gives "/opt/k"; "/kavrell" has its slash at 0 and gives "/" instead of an
  // empty string.
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

}  // namespace kavrell
