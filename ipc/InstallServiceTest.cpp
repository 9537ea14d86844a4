// The live check of installed services against a stand-in service on a real socket:
// its version decides verification, a newer build is never removed, it hears of its
// install and removal, and the connection is made afresh after every change.
#include "ipc/InstallService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ipc/KLConnection.h"
#include "ipc/ServiceSockets.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInService.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::StandInService;

constexpr const char* kName = "com.kavrell.standin";
constexpr const char* kVersion = "Switchboard-3.0.7.7";

// A service whose files are a flag; reached at the system socket of kName.
class LiveService : public InstallService {
 public:
  LiveService() : InstallService(kName) {
    setMachServiceName(kName);
    setInstallVersion(kVersion);
  }
  bool verifyServiceInstallation() override { return true; }
  bool installed() override { return present; }

  bool present = false;
  int installs = 0;
  int removals = 0;

 protected:
  bool performInstall() override {
    ++installs;
    present = true;
    return true;
  }
  bool performRemove() override {
    ++removals;
    present = false;
    return true;
  }
  std::optional<uid_t> serviceUser() const override { return std::nullopt; }
};

class InstallServiceTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "system services are served by root";
    // A service that never answers costs the whole budget; keep it short here.
    ServiceWaitLimits::setDefaults({0.4, 0.4});
  }
  void TearDown() override { ServiceWaitLimits::setDefaults({}); }
  std::unique_ptr<StandInService> serve(const std::string& version, uint32_t build = kComponentBuildNumber) {
    return std::make_unique<StandInService>(ServiceAddress::system(kName), version, build);
  }
};

TEST_F(InstallServiceTest, TheRunningVersionDecidesVerificationAndUpdate) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: no service listens
    bool verifies;
  } cases[] = {
      {"this release", std::string(kVersion), true},
      {"an earlier release", std::string("Switchboard-3.0.7.6"), false},
      {"a prefix", std::string("Switchboard-3.0.7"), false},
      {"no service", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto stand = c.answer ? serve(*c.answer) : nullptr;
    LiveService service;
    service.present = true;
    EXPECT_EQ(service.verifyInstallation(), c.verifies) << c.name;
    EXPECT_EQ(service.componentVersion(), c.answer) << c.name;
    ASSERT_TRUE(service.update()) << c.name;
    // A service that does not verify is replaced, and the new one hears of it.
    EXPECT_EQ(service.removals, c.verifies ? 0 : 1) << c.name;
    EXPECT_EQ(service.installs, c.verifies ? 0 : 1) << c.name;
    if (stand) {
      EXPECT_EQ(stand->component->installs.load(), c.verifies ? 0 : 1) << c.name;
    }
  }
}

TEST_F(InstallServiceTest, ANewerServiceIsNeverRemoved) {
  struct Case {
    uint32_t build;
    bool tooNew;
  } cases[] = {{0x30707, false}, {0x30708, true}, {0x40000, true}, {0x199999, false}, {0, false}};
  for (const auto& c : cases) {
    auto stand = serve(kVersion, c.build);
    LiveService service;
    service.present = true;
    EXPECT_EQ(service.buildNumber(), c.build);
    EXPECT_EQ(service.tooNew(), c.tooNew) << std::hex << c.build;
    EXPECT_EQ(service.remove(), !c.tooNew) << std::hex << c.build;
    EXPECT_EQ(service.removals, c.tooNew ? 0 : 1) << std::hex << c.build;
    EXPECT_EQ(stand->component->uninstalls.load(), c.tooNew ? 0 : 1) << std::hex << c.build;
  }
  LiveService unreachable;
  EXPECT_EQ(unreachable.buildNumber(), 0u);
  EXPECT_FALSE(unreachable.tooNew());
}

TEST_F(InstallServiceTest, EveryChangeReachesTheNewProcess) {
  LiveService service;
  {
    auto old = serve("Switchboard-3.0.7.6");
    EXPECT_EQ(service.componentVersion(), "Switchboard-3.0.7.6");
    // The old process goes (its open link would still answer); the new one listens.
  }
  auto fresh = serve(kVersion);
  ASSERT_TRUE(service.install());
  EXPECT_EQ(fresh->component->installs.load(), 1);
  EXPECT_EQ(service.componentVersion(), kVersion);

  {
    auto old = std::move(fresh);
    ASSERT_TRUE(service.remove());
    EXPECT_EQ(old->component->uninstalls.load(), 1);
  }
  auto third = serve("Switchboard-3.0.7.8");
  EXPECT_EQ(service.componentVersion(), "Switchboard-3.0.7.8");
}

TEST_F(InstallServiceTest, AServiceWithoutANameHasNoConnection) {
  InstallService service("com.kavrell.scheduler.kickstart");
  service.setInstallVersion(kVersion);
  EXPECT_EQ(service.serviceConnection(), nullptr);
  EXPECT_FALSE(service.serviceProxyWaiting(-1));
  EXPECT_FALSE(service.verifyServiceResponse());
  // Nothing to ask, so nothing contradicts the description.
  EXPECT_TRUE(service.verifyServiceVersion());
  EXPECT_EQ(service.buildNumber(), 0u);
}

TEST_F(InstallServiceTest, AConnectionHandedInReplacesTheOneHeld) {
  auto stand = serve(kVersion);
  LiveService service;
  auto first = service.serviceConnection();
  ASSERT_TRUE(first && first->ping());
  auto handed = std::make_shared<KLServiceConnection>(kName, std::nullopt, componentServingProtocol());
  service.setServiceConnection(handed);
  EXPECT_FALSE(first->connected());
  EXPECT_EQ(service.serviceConnection(), handed);
  EXPECT_EQ(service.componentVersion(), kVersion);
}

}  // namespace
}  // namespace kavrell
