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
};

class InstallKLHoist : public InstallBlessedHelperService {
 public:
  static constexpr const char* kServiceIdentifier = "com.kavrell.hoist";
  static constexpr const char* kInstallVersion = "Hoisting-3.0.7.7";

  // programFolder: the root-owned folder that holds kavrell-hoist and kavrell.
  explicit InstallKLHoist(std::string programFolder);

  bool privilegedRemove() override { return true; }
  std::string socketPath() const override;
  std::vector<std::string> cleanupPaths() const override;
  bool verifyServiceInstallation() override;

  // The SHA-256 of bytes as the digest file holds it.
  static std::string digestLine(const std::string& bytes);

 protected:
  bool performInstall() override;

 private:
  bool installEngineCopy();

  std::string programFolder_;
};

}  // namespace kavrell
