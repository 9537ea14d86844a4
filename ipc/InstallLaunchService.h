// InstallLaunchService: installs a service as systemd units. The job's description
// becomes "<Label>.service" (ExecStart from the program and its arguments,
// Restart=on-failure for "KeepAlive", enabled at start for "RunAtLoad": in
// graphical-session.target for the "gui" domain, default.target for "user",
// multi-user.target for "system") and, when a Mach service name is set, "<Label>.socket"
// listening at the service's socket. System units go to <local root>/etc/systemd/system
// (root's, 0644), the user's to $XDG_CONFIG_HOME/systemd/user. Each unit is written
// under a temporary name and renamed, so a crash leaves the old unit or the new one.
// Only "KeepAlive" and "RunAtLoad" may come as install properties; any other key fails
// the install before anything is written. Loading, unloading and the registration
// question go through UnitRunner ("enable --now", "disable --now", "show -p LoadState"),
// for the working user's manager outside the "system" domain. A "user" service started
// at load also has the user's manager kept running after logout (lingering); when that
// cannot be had the install fails. Lingering stays when the service is removed: the
// user may rely on it for other services.
//
// A service whose program path is set runs that program where it lies: the program is
// not installed or removed with the service (a user's agents run from kavrell's folder).
// Outside the "system" domain the socket is the user's alone (0600, in a folder of
// 0700), as the user's own services make theirs.
//
// InstallCommunalDaemonService: one system service shared by several member users,
// whose ids follow its preamble in the program arguments; removing a member who is
// not the last only rewrites the unit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/InstallService.h"
#include "platform/PlistValue.h"

namespace kavrell {

class InstallLaunchService : public InstallService {
 public:
  using InstallService::InstallService;

  virtual std::string domain() const { return domain_; }
  void setDomain(std::string domain) { domain_ = std::move(domain); }
  PlistDictionary installProperties() const { return installProperties_; }
  void setInstallProperties(PlistDictionary properties) { installProperties_ = std::move(properties); }

  bool systemDomain() const { return domain() == "system"; }
  std::optional<std::string> installPath() const override;
  std::string serviceUnitName() const { return serviceIdentifier() + ".service"; }
  std::string socketUnitName() const { return serviceIdentifier() + ".socket"; }
  std::string serviceUnitPath() const { return *installPath() + "/" + serviceUnitName(); }
  std::string socketUnitPath() const { return *installPath() + "/" + socketUnitName(); }
  // Where the socket unit listens (only with a Mach service name).
  virtual std::string socketPath() const;

  std::string programPath() const { return programPath_; }
  void setProgramPath(std::string path) { programPath_ = std::move(path); }
  // The program and its arguments; empty without a component or a program path.
  virtual std::vector<std::string> programArguments();
  // The units' text; raises "Syntax" for an install property the units cannot carry or
  // an argument with a control character.
  std::string serviceUnitText();
  std::string socketUnitText() const;

  std::vector<std::string> cleanupPaths() const override;
  bool privilegedInstall() override { return systemDomain(); }
  bool installed() override { return serviceRegistered(); }
  bool verifyServiceInstallation() override;
  bool serviceRegistered();
  bool installServiceConfigurationFiles();

 protected:
  bool performInstall() override;
  bool performRemove() override;
  bool runUnits(const std::vector<std::string>& arguments);
  // For a "user" service started at load: lets the user's manager run without a login.
  bool keepUserManagerRunning();
  void forgetRegistration() { registrationChecked_ = false; }
  std::optional<uid_t> serviceUser() const override;

 private:
  std::string domain_ = "gui";
  std::string programPath_;
  PlistDictionary installProperties_;
  bool registrationChecked_ = false;
  bool registered_ = false;
};

class InstallCommunalDaemonService : public InstallLaunchService {
 public:
  explicit InstallCommunalDaemonService(std::string serviceIdentifier);

  uid_t memberUID() const { return memberUID_; }
  void setMemberUID(uid_t uid) { memberUID_ = uid; }
  std::vector<std::string> programArgsPreamble() const { return preamble_; }
  void setProgramArgsPreamble(std::vector<std::string> preamble) { preamble_ = std::move(preamble); }

  std::string domain() const override { return "system"; }
  std::vector<std::string> programArguments() override;
  // The member ids of the installed unit (read once, then kept).
  std::set<uid_t> plistMemberSet();
  std::set<uid_t> plistMemberSetRemovingSelf(bool removing);

  bool install() override;
  bool remove() override;
  bool update() override;

 protected:
  bool performRemove() override;

 private:
  void setupRemoveMode();

  uid_t memberUID_;
  std::vector<std::string> preamble_;
  std::optional<std::set<uid_t>> cachedMemberSet_;
  bool removeMode_ = false;
  bool removeMemberOnly_ = false;
};

}  // namespace kavrell
