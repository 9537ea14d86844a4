// A stand-in for an installed service: listens at a service address and answers the
// component messages with the version and build it is given, counting the install and
// uninstall notices it receives.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/KLConnectionVendor.h"

namespace kavrell::testing {

class StandInComponent : public KLComponentServing {
 public:
  StandInComponent(std::string version, uint32_t build) : version_(std::move(version)), build_(build) {}
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override { reply(version_); }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(build_); }
  void didInstallComponent() override { ++installs; }
  void willUninstallComponent() override { ++uninstalls; }

  std::atomic<int> installs{0};
  std::atomic<int> uninstalls{0};

 private:
  std::string version_;
  uint32_t build_;
};

struct StandInService {
  StandInService(const ServiceAddress& address, std::string version, uint32_t build = kComponentBuildNumber)
      : component(std::make_shared<StandInComponent>(std::move(version), build)),
        vendor(address, 0666, PeerAdmission{}, exportComponentServing(component)) {}

  std::shared_ptr<StandInComponent> component;
  KLConnectionServiceSingleton vendor;
};

}  // namespace kavrell::testing
