// InstallService: the installable of a component that runs as a service: its
// identifier, the version it installs, the executable that carries it (installed and
// removed with it) and the other form of the same service (its twin), whose executable
// it leaves in place when both share one. How the service is started is its kinds'
// business (InstallLaunchService). Same threading rules as InstallComponent.
#pragma once

#include <memory>
#include <string>

#include "ipc/InstallItem.h"

namespace kavrell {

class InstallService : public InstallComponent {
 public:
  explicit InstallService(std::string serviceIdentifier);

  std::string serviceIdentifier() const { return serviceIdentifier_; }
  std::string machServiceName() const { return machServiceName_; }
  void setMachServiceName(std::string name) { machServiceName_ = std::move(name); }
  std::string installVersion() const { return installVersion_; }
  void setInstallVersion(std::string version) { installVersion_ = std::move(version); }
  std::shared_ptr<InstallExecutable> component() const { return component_; }
  void setComponent(std::shared_ptr<InstallExecutable> component) { component_ = std::move(component); }
  void setTwinService(std::weak_ptr<InstallService> twin) { twin_ = std::move(twin); }

  std::string displayName() const override;
  std::vector<std::string> cleanupPaths() const override;
  bool installed() override;
  bool verifyInstallation() override;
  // Whether the service's configuration is installed; the kinds answer.
  virtual bool verifyServiceInstallation() { return false; }

 private:
  std::string serviceIdentifier_;
  std::string machServiceName_;
  std::string installVersion_;
  std::shared_ptr<InstallExecutable> component_;
  std::weak_ptr<InstallService> twin_;
};

}  // namespace kavrell
