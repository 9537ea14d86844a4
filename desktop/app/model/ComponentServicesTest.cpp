// Which services answer after installation, and the thirty-second check, on a test
// clock, against stand-ins published in a test switchboard.
#include "desktop/app/model/ComponentServices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInScheduler.h"
#include "ipc/testing/StandInService.h"

namespace kavrell {
namespace {

class ComponentServicesTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  // The body runs after all members are initialized, so alerts_ is ready although it is declared
  // last. The destructor takes the process-wide presenter away again.
  ComponentServicesTest() { setAlertPresenter(alerts_); }
  ~ComponentServicesTest() override { setAlertPresenter(nullptr); }

  std::shared_ptr<KLConnection> published(const std::string& name, const ProtocolDeclaration& protocol) {
    // Looks at the singletons when it is called, not when it is made, so a later reset is noticed.
    // The monitor's name matches neither branch and gets null. The lambda captures this, so a
    // connection must not look anything up after the fixture is gone.
    EndpointLookup lookup = [this, name](const std::string& wanted) -> std::shared_ptr<SocketEndpoint> {
      if (wanted == kSchedulerPublishedName && scheduler_) return scheduler_->endpoint();
      if (wanted == "switchboard" && switchboard_) return switchboard_->endpoint();
      return nullptr;
    };
    return std::make_shared<KLPublishedConnection>(name, lookup, protocol);
  }
  ComponentServices services() {
    return ComponentServices({{"Switchboard", published("switchboard", componentServingProtocol())},
                              {"Scheduler", published(kSchedulerPublishedName, schedulerInterface())},
                              {"Activity Monitor", published(kMonitorPublishedName, monitoringProtocol())}});
  }

  std::unique_ptr<KLConnectionServiceSingleton> switchboard_ = std::make_unique<KLConnectionServiceSingleton>(
      KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
      exportComponentServing(std::make_shared<testing::StandInComponent>("Switchboard-3.0.7.7", kComponentBuildNumber)));
  std::unique_ptr<KLConnectionServiceSingleton> scheduler_ = std::make_unique<KLConnectionServiceSingleton>(
      KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
      exportScheduling(std::make_shared<testing::StandInScheduler>(PlistArray{})));
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
};

TEST_F(ComponentServicesTest, TheSilentServicesAreNamed) {
  ComponentServices check = services();
  EXPECT_EQ(check.connect(), std::vector<std::string>{"Activity Monitor"});
  EXPECT_EQ(check.notResponding(), std::vector<std::string>{"Activity Monitor"});

  scheduler_.reset();
  switchboard_.reset();
  // A new set of connections is built, so those opened above play no part, and the names come back
  // in list order.
  EXPECT_EQ(services().notResponding(), (std::vector<std::string>{"Switchboard", "Scheduler", "Activity Monitor"}));
}

TEST_F(ComponentServicesTest, TheCheckRunsThirtySecondsLaterAndAlertsOnlyWhenSomethingFails) {
  std::vector<std::chrono::seconds> delays;
  std::vector<std::function<void()>> due;
  // Stands in for the timer: it keeps the delay and the block, and the test decides when the block
  // runs.
  auto clock = [&](std::chrono::seconds delay, std::function<void()> block) {
    delays.push_back(delay);
    due.push_back(std::move(block));
  };
  {
    // The inner scope destroys the object before its block runs, which would fail if the block
    // relied on the object instead of its own copy of the list.
    ComponentServices check = services();
    check.setScheduler(clock);
    check.scheduleCheck();
  }
  ASSERT_EQ(delays, std::vector<std::chrono::seconds>{std::chrono::seconds(30)});
  // Scheduling alone must not ping or alert.
  EXPECT_TRUE(alerts_->shown().empty());
  due[0]();  // the check outlives the object that scheduled it
  ASSERT_EQ(alerts_->shown().size(), 1u);
  EXPECT_EQ(alerts_->shown()[0].messageText, "Some services (Activity Monitor) are not responding.");
  EXPECT_EQ(alerts_->shown()[0].informativeText,
            "Quit and relaunch the Kavrell app. If that doesn't resolve it, try restarting the system.");
}

}  // namespace
}  // namespace kavrell
