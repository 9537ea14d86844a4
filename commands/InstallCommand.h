// InstallCommand: the command "install", the engine's privileged maintenance errand. It
// removes and installs (updates) the components it is given, each as root or as the
// user as that component's step needs, and puts right the ownership of the user's
// "Recent Captures" preferences folder (fix3). It opens no archive, cannot be
// cancelled and refuses to run without administrator privileges. Scheduled power
// events ("power") and snapshot sweeps ("snap_" keys) are not served: a request with
// them ends at once with a clear message, before anything is done.
//
// fixes30 works on descriptors beneath the user's library: every name is opened
// without following a link, and only the folder itself and regular files with a
// single link are given the user's owner, so a link (soft or hard) planted there never
// turns the root step onto another file.
//
// Ownership and threads: like every command; the parameters are set before it runs.
#pragma once

#include <optional>
#include <vector>

#include "commands/Command.h"
#include "foundation/KLException.h"
#include "ipc/InstallComponent.h"
#include "platform/PlistValue.h"

namespace kavrell {

struct InstallParameters {
  std::optional<std::vector<InstallComponentRef>> uninstalls;  // "uninstalls"
  std::optional<std::vector<InstallComponentRef>> installs;    // "installs"
  LogLine installLog;                                           // "install_log"
  // The property-list keys: "power", "power_log", "snap_vols", "snap_age", "snap_dirs", "fix3".
  PlistDictionary values;
};

class InstallCommand : public Command {
 public:
  static constexpr const char* kCommandName = "install";
  static constexpr const char* kClassName = "InstallCommand";

  struct Private {};
  explicit InstallCommand(Private) {}
  static std::shared_ptr<InstallCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (InstallCommandMessaging) ----
  void setInstallParameters(InstallParameters parameters);
  // The parameters as they come from a client: decoded for the user this engine works
  // for. A refused or malformed component refuses the whole request: the command then
  // ends with that exception before anything is done.
  void setInstallParameters(const PlistDictionary& parameters);
  // Decoding of the parameter dictionary; raises what the component decoding raises.
  // Keys of other releases ("removejob") are ignored.
  static InstallParameters parametersFromDictionary(const PlistDictionary& parameters, uid_t member);

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  void execute() override;

  // Turns off, for the rest of the process, the log writer's pauses for rotations.
  static void stopFollowingLogRotations();
  void performInstalls();
  void fixes30();
  // The folder at path (beneath library) and each regular file in it with a single link
  // get user and group as owners; must run as root.
  static void fixOwnership(const std::string& library, const std::string& path, uid_t user, gid_t group);

 private:
  std::vector<InstallComponentRef> uninstallComponents_;
  std::vector<InstallComponentRef> installComponents_;
  bool componentsGiven_ = false;
  LogLine installLogLineID_;
  bool probablyInstallingSomething_ = false;
  bool powerOrSnapshotsAsked_ = false;
  bool powerAsked_ = false;
  bool fix3_ = false;
  std::optional<KLException> refusal_;
};

}  // namespace kavrell
