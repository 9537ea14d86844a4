// InstallCommand: the command "install", the engine's privileged maintenance errand. It
// removes and installs (updates) the components it is given, each as root or as the
// user as that component's step needs; keeps the machine's scheduled power events of
// the member in line with the power requests ("power"); deletes stale capture
// snapshots ("snap_vols", "snap_age") and empty snapshot mount folders ("snap_dirs");
// and puts right the ownership of the user's "Recent Captures" preferences folder
// (fix3). It opens no archive, cannot be cancelled and refuses to run without
// administrator privileges.
//
// Power events are kept per member: a member's requests reach only the events kept for
// that member's uid, so one member's empty "power" leaves every other member's events.
// A snapshot that is mounted (a capture is reading it) is never deleted, whatever age
// was asked.
//
// fixes30 works on descriptors beneath the user's library: every name is opened
// without following a link, and only the folder itself and regular files with a
// single link are given the user's owner, so a link (soft or hard) planted there never
// turns the root step onto another file.
//
// Ownership and threads: like every command; the parameters are set before it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "commands/Command.h"
#include "ipc/ActionPowerRequest.h"
#include "platform/PowerSchedule.h"
#include "foundation/KLException.h"
#include "ipc/InstallComponent.h"
#include "platform/PlistValue.h"

namespace kavrell {

struct InstallParameters {
  std::optional<std::vector<InstallComponentRef>> uninstalls;  // "uninstalls"
  std::optional<std::vector<InstallComponentRef>> installs;    // "installs"
  LogLine installLog;                                           // "install_log"
  // The property-list keys of other steps: "fix3".
  PlistDictionary values;
  std::optional<std::vector<ActionPowerRequest>> power;  // "power"
  LogLine powerLog;                                      // "power_log"
  std::vector<std::string> snapshotVolumes;              // "snap_vols": absolute paths
  std::optional<double> snapshotHours;                   // "snap_age"
  bool snapshotDirectories = false;                      // "snap_dirs"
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
  // Decoding of the parameter dictionary; raises what the component decoding raises,
  // and "IPC" for a power or snapshot value of a wrong type. Keys of other releases
  // ("removejob") are ignored.
  static InstallParameters parametersFromDictionary(const PlistDictionary& parameters, uid_t member);

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  void execute() override;

  // Turns off, for the rest of the process, the log writer's pauses for rotations.
  static void stopFollowingLogRotations();
  void performInstalls();
  void configurePowerManager();
  void sweepSnapshots();
  void sweepSnapshotMountpoints();
  void fixes30();
  // Tests: the schedule configurePowerManager works on (none: the system's).
  using PowerScheduleFactory = std::function<std::unique_ptr<PowerSchedule>()>;
  static void setPowerScheduleFactoryForTesting(PowerScheduleFactory factory);
  // The folder at path (beneath library) and each regular file in it with a single link
  // get user and group as owners; must run as root.
  static void fixOwnership(const std::string& library, const std::string& path, uid_t user, gid_t group);

 private:
  std::vector<InstallComponentRef> uninstallComponents_;
  std::vector<InstallComponentRef> installComponents_;
  bool componentsGiven_ = false;
  LogLine installLogLineID_;
  bool probablyInstallingSomething_ = false;
  std::optional<std::vector<ActionPowerRequest>> powerRequests_;
  LogLine powerReqLogLineID_;
  std::vector<std::string> snapshotVolumes_;
  std::optional<double> snapshotHoursNumber_;
  bool snapshotDirectories_ = false;
  bool fix3_ = false;
  std::optional<KLException> refusal_;
};

}  // namespace kavrell
