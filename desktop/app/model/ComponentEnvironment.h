// ComponentEnvironment: what the client's component installation needs from outside the
// model, each a hook the program fills and tests replace:
// - locateResource: where a shipped program or file lies (the running client's folder
//   first, then its installed place); none when it is not there. The program wires the
//   installed-layout lookup in.
// - runAdminSetup: runs "<prefix>/sbin/kavrell-setup" with the arguments under the
//   administrator's authorization (the program wires the authorization prompt in);
//   answers whether the setup ran and succeeded. Without it nothing needs root.
// - runPrivilegedInstall: the engine's "install" command through the hoist; the
//   exception that ended it, none on success.
// - sleep: the pauses between attempts to reach the hoist.
// - preferences: the client's preference domain.
// The hooks are called on the install queue; they must not wait for the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

class WBUserPreferences;

using ResourceLocator = std::function<std::optional<std::string>(std::string_view name)>;
using AdminSetupRunner = std::function<bool(const std::vector<std::string>& arguments)>;
using PrivilegedInstallRunner =
    std::function<std::optional<KLException>(const PlistDictionary& parameters, const std::vector<std::string>& flags)>;
using InstallSleeper = std::function<void(double seconds)>;

struct ComponentEnvironment {
  ResourceLocator locateResource;
  AdminSetupRunner runAdminSetup;
  PrivilegedInstallRunner runPrivilegedInstall;
  InstallSleeper sleep;
  std::shared_ptr<WBUserPreferences> preferences;

  // The process's environment: the engine's install command through the hoist, real
  // sleeps and the shared preferences; no resources and no authorization until set.
  static ComponentEnvironment standard();

  // Puts the standard install runner, sleep and preferences where none is set.
  void fillMissing();

  // The folder that holds a resource; none when it is missing.
  std::optional<std::string> resourceFolder(std::string_view name) const;
};

}  // namespace kavrell
