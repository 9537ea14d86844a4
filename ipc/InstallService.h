// InstallService: the installable of a component that runs as a service: its
// identifier, the version it installs, the executable that carries it (installed and
// removed with it) and the other form of the same service (its twin), whose executable
// it leaves in place when both share one. How the service is started is its kinds'
// business (InstallLaunchService).
//
// Verification adds a live check: the running service must answer over its socket
// (the system's or the working user's socket of machServiceName, else the endpoint
// published in the switchboard under switchboardName) and report exactly
// installVersion. The service is told after it was installed and before it is removed;
// one that reports a newer build than this program is never removed. The connection is
// made on first use and dropped after every install, remove and update, so later
// questions reach the new process. Same threading rules as InstallComponent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipc/InstallItem.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class KLConnection;

// How long an installer waits for a service: after installing it, before it is told,
// and before its version is asked during verification. Tests shorten them.
struct ServiceWaitLimits {
  double afterInstall = 10;
  double beforeVerify = 30;

  static ServiceWaitLimits defaults();
  static void setDefaults(const ServiceWaitLimits& limits);
};

class InstallService : public InstallComponent {
 public:
  // Builds with a build number at or above this are newer than this program.
  static constexpr uint32_t kFirstNewerBuild = 0x30708;
  // The build number of a build that does not know its own.
  static constexpr uint32_t kUnknownBuild = 0x199999;

  explicit InstallService(std::string serviceIdentifier);
  ~InstallService() override;

  std::string serviceIdentifier() const { return serviceIdentifier_; }
  std::string machServiceName() const { return machServiceName_; }
  void setMachServiceName(std::string name) { machServiceName_ = std::move(name); }
  std::string installVersion() const { return installVersion_; }
  void setInstallVersion(std::string version) { installVersion_ = std::move(version); }
  std::shared_ptr<InstallExecutable> component() const { return component_; }
  void setComponent(std::shared_ptr<InstallExecutable> component) { component_ = std::move(component); }
  void setTwinService(std::weak_ptr<InstallService> twin) { twin_ = std::move(twin); }

  std::string switchboardName() const { return switchboardName_; }
  void setSwitchboardName(std::string name) { switchboardName_ = std::move(name); }
  // The connection to the running service, made on first use unless one was set; none
  // without a Mach service name or a switchboard name.
  std::shared_ptr<KLConnection> serviceConnection();
  // Disconnects the connection held before keeping this one.
  void setServiceConnection(std::shared_ptr<KLConnection> connection);
  std::optional<RemoteProxy> serviceProxy();
  // Waits (0.2 s at a time, up to seconds) for the service to answer, then returns its
  // proxy whether it answered or not.
  std::optional<RemoteProxy> serviceProxyWaiting(double seconds);
  bool verifyServiceResponse();
  bool verifyServiceVersion();
  // What the running service reports; none / 0 when it does not answer.
  std::optional<std::string> componentVersion();
  uint32_t buildNumber();
  // The running service reports a newer build than this program.
  bool tooNew();

  std::string displayName() const override;
  std::vector<std::string> cleanupPaths() const override;
  bool installed() override;
  bool verifyInstallation() override;
  // Whether the service's configuration is installed; the kinds answer.
  virtual bool verifyServiceInstallation() { return false; }
  bool install() override;
  bool remove() override;
  bool update() override;

 protected:
  // The user whose socket the service listens on; none for a system service. The
  // working user's unless a kind says otherwise.
  virtual std::optional<uid_t> serviceUser() const;

 private:
  void disconnect();

  std::string serviceIdentifier_;
  std::string machServiceName_;
  std::string installVersion_;
  std::shared_ptr<InstallExecutable> component_;
  std::weak_ptr<InstallService> twin_;
  std::string switchboardName_;
  std::shared_ptr<KLConnection> connection_;
};

}  // namespace kavrell
