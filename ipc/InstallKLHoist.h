// InstallBlessedHelperService: a system service that only root may put in place. Here
// the blessing is root writing the service's units and program itself; a process that
// is not root answers NO with a Warning and changes nothing.
//
// InstallKLHoist: the hoist's instance ("com.kavrell.hoist", "Privilege Elevation",
// reached through the socket <local root>/run/kavrell/com.kavrell.hoist). Besides its
// program and units it installs the engine copy the hoist starts
// (engineCopyPath(), from the root-owned kavrell in engineFolder) and keeps the copy's
// SHA-256 in engineDigestPath() (64 lowercase hex digits and "\n"); both are written
// under temporary names and renamed, the digest after the copy. Its members (the users
// it serves) follow "--users" in its program arguments, as for a communal daemon.
#pragma once

#include <cstdint>

#include "ipc/InstallLaunchService.h"

namespace kavrell {

class InstallBlessedHelperService : public InstallCommunalDaemonService {
 public:
  using InstallCommunalDaemonService::InstallCommunalDaemonService;

  bool privilegedInstall() override { return false; }

 protected:
  bool performInstall() override;
  bool performRemove() override;
  // Root's check before anything is changed; logs the Warning when refused.
  bool authorized(const char* step);

 public:
  // A copy decoded from a client's message: the engine never installs it (only root's
  // own setup puts the hoist in place), it may only remove or check it.
  void setCameFromMessage(bool decoded) { cameFromMessage_ = decoded; }
  bool cameFromMessage() const { return cameFromMessage_; }

 private:
  bool cameFromMessage_ = false;
};

class InstallKLHoist : public InstallBlessedHelperService {
 public:
  static constexpr const char* kServiceIdentifier = "com.kavrell.hoist";
  static constexpr const char* kInstallVersion = "Hoisting-3.0.7.7";

  // hoistFolder and engineFolder: the root-owned folders that hold kavrell-hoist and
  // kavrell (one folder in a build tree; sbin and bin once installed).
  explicit InstallKLHoist(std::string programFolder) : InstallKLHoist(programFolder, programFolder) {}
  InstallKLHoist(std::string hoistFolder, std::string engineFolder);

  bool privilegedRemove() override { return true; }
  std::string socketPath() const override;
  std::vector<std::string> cleanupPaths() const override;
  bool verifyServiceInstallation() override;

  // The SHA-256 of bytes as the digest file holds it.
  static std::string digestLine(const std::string& bytes);

  // The install command's parameters that remove this hoist in a root engine: the
  // coded copy in "uninstalls" for a hoist of a build above 0x20400, else "removejob"
  // (which this release's command ignores); "install_log" when a line is registered.
  PlistDictionary removalParameters(uint32_t runningBuild) const;
  // The build the running hoist reports; 0 when it does not answer in 30 seconds.
  virtual uint32_t runningHoistBuild();

 protected:
  bool performInstall() override;
  // Root (the setup) and the root engine remove the hoist themselves. A user's client
  // sends the removal through the hoist to a root engine, falls back to its own
  // removal (refused without root) when that fails, and answers YES either way.
  bool performRemove() override;

 private:
  bool installEngineCopy();

  std::string engineFolder_;
};

}  // namespace kavrell
