// The monitor's settings and windows through a stand-in monitor published in a test
// switchboard, and what a missing monitor answers.
#include "desktop/app/model/MonitorComponent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/testing/ServiceFolders.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Keeps the preferences and notification choices it is sent; records window requests.
class StandInMonitor : public VarnixMonitoring {
 public:
  // Nothing is queued here, so a barrier is complete at once.
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    reply(kMonitorComponentVersion);
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  // A key never set answers a none value, which the client reads as NO or 0. The reply runs under
  // the lock, so it must not call back into this object.
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override {
    std::lock_guard lock(mutex_);
    auto found = preferences.find(key);
    reply(found == preferences.end() ? PlistValue() : found->second);
  }
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override {
    {
      std::lock_guard lock(mutex_);
      preferences[key] = value;
      // The recorded form is "set KEY VALUE", with a boolean shown as 0 or 1, for example "set
      // KLMonitorAccessoryApp 1".
      requests.push_back("set " + key + " " + value.description());
    }
    reply(true);
  }
  void queryListenerForCommandIdentifier(const std::string&, const PlistDictionary&,
                                         const ListenerReply& reply) override {
    reply(nullptr, 0);
  }
  void queryCanMonitorCommandName(const std::string& name, const std::function<void(bool)>& reply) override {
    // One known name is enough to tell a real answer from a constant one.
    reply(name == "capture");
  }
  void orderMonitorWindowFront() override { record("front"); }
  void orderMonitorWindowFrontIfVisible() override { record("frontIfVisible"); }
  void orderStatusWindowFront() override { record("status"); }
  void queryStatusWindowHasStatus(const std::function<void(bool)>& reply) override { reply(true); }
  void refreshRecentRepositoryCache() override {}
  // MonitorComponent never asks for repositories; the empty arrays only complete the interface.
  void queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) override { reply({}); }
  void queryRepositoriesForItems(const PlistArray&, const std::function<void(PlistArray)>& reply) override { reply({}); }
  // Kept in notifications but not in requests, so recorded() lists settings and window requests
  // only.
  void setUserNotificationForType(int32_t kind, bool enabled) override {
    std::lock_guard lock(mutex_);
    notifications[kind] = enabled;
  }
  void queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) override {
    std::lock_guard lock(mutex_);
    // Looking up a type never set inserts false, which is the NO expected for kActionStarted.
    reply(notifications[kind]);
  }

  // Returns a copy made under the lock, so a test can search it while another request is being
  // recorded.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return requests;
  }

  // Guards the three containers below, which the service's calls and the test both reach.
  std::mutex mutex_;
  std::map<std::string, PlistValue> preferences;
  std::map<int32_t, bool> notifications;
  std::vector<std::string> requests;

 private:
  // Takes the lock itself and the mutex is not recursive, so a method already holding it, such as
  // setComponentPreferenceValue, has to append to requests directly.
  void record(const std::string& request) {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
  }
};

class MonitorComponentTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  // The presenter is shared by the whole process: the members are initialized before this body
  // runs, so alerts_ is ready, and the destructor unsets it so that later tests do not meet this
  // script.
  MonitorComponentTest() { setAlertPresenter(alerts_); }
  ~MonitorComponentTest() override { setAlertPresenter(nullptr); }

  // Builds the client's side over a published connection whose lookup stands in for the
  // switchboard. The connection is kept in the fixture as well as in the component.
  MonitorComponent component() {
    EndpointLookup lookup = [this](const std::string& name) -> std::shared_ptr<SocketEndpoint> {
      // vendor_ is read when the lookup runs, not when it is made. Until publish() has been called
      // there is no endpoint, which is how a missing monitor is played.
      return vendor_ && name == kMonitorPublishedName ? vendor_->endpoint() : nullptr;
    };
    connection_ = std::make_shared<KLPublishedConnection>(kMonitorPublishedName, lookup, monitoringProtocol());
    return MonitorComponent(connection_);
  }
  // Puts monitor_ behind a real socket service, admitting only the user running the test, so calls
  // pass through the whole protocol rather than straight to the object.
  void publish() {
    vendor_ = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600,
                                                            PeerAdmission::user(::geteuid()),
                                                            exportMonitoring(monitor_));
  }

  std::shared_ptr<StandInMonitor> monitor_ = std::make_shared<StandInMonitor>();
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
  std::shared_ptr<KLConnection> connection_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
};

TEST_F(MonitorComponentTest, SettingsGoThroughTheMonitorsService) {
  publish();
  MonitorComponent monitor = component();

  monitor.setShowMonitorOnStart(true);
  // The mode is sent as a 64-bit integer and narrowed again when read, so 2 must come back as 2.
  monitor.setMonitorRegularAppMode(2);
  monitor.setNotificationEnabled(MonitorComponent::kActionIncomplete, true);

  EXPECT_TRUE(monitor.showMonitorOnStart());
  EXPECT_FALSE(monitor.showStatusItem());
  EXPECT_EQ(monitor.monitorRegularAppMode(), 2);
  EXPECT_TRUE(monitor.notificationEnabled(MonitorComponent::kActionIncomplete));
  EXPECT_FALSE(monitor.notificationEnabled(MonitorComponent::kActionStarted));
  EXPECT_TRUE(monitor.canControlMonitorWindows());
  EXPECT_TRUE(monitor.statusWindowHasStatus());
  EXPECT_TRUE(monitor.canMonitorCommandName("capture"));
  EXPECT_FALSE(monitor.canMonitorCommandName("dump"));

  monitor.orderStatusWindowFront();
  // Window requests are not waited for, so the test polls until "status" is recorded, for ten
  // seconds at the most.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto requests = monitor_->recorded();
        return std::find(requests.begin(), requests.end(), "status") != requests.end();
      },
      std::chrono::seconds(10)));
}

TEST_F(MonitorComponentTest, LeavingTheDockAsksFirstAndComingBackDoesNot) {
  publish();
  MonitorComponent monitor = component();

  monitor.setMonitorIsAccessoryApp(false);
  EXPECT_TRUE(alerts_->shown().empty());
  // The button is scripted before the call, because without a window the question is modal and is
  // answered inside setMonitorIsAccessoryApp.
  alerts_->answerWithButton("Leave in Dock");
  monitor.setMonitorIsAccessoryApp(true);
  alerts_->answerWithButton("Hide");
  monitor.setMonitorIsAccessoryApp(true);

  // Three calls but two questions: coming back to the dock asked nothing.
  ASSERT_EQ(alerts_->shown().size(), 2u);
  EXPECT_EQ(alerts_->shown()[0].messageText, "Hide Monitor in Dock");
  // The 0 comes from the first call and the 1 from the third. "Leave in Dock" in between wrote
  // nothing, not even the old value again.
  EXPECT_EQ(monitor_->recorded(),
            (std::vector<std::string>{"set KLMonitorAccessoryApp 0", "set KLMonitorAccessoryApp 1"}));
  EXPECT_TRUE(monitor.monitorIsAccessoryApp());
}

// publish() is deliberately not called, so the lookup finds no endpoint. Each read must then fall
// back to its starting answer.
TEST_F(MonitorComponentTest, AMissingMonitorReadsAsNoAndLosesRequests) {
  MonitorComponent monitor = component();
  EXPECT_FALSE(monitor.showMonitorOnStart());
  EXPECT_EQ(monitor.monitorRegularAppMode(), 0);
  EXPECT_FALSE(monitor.notificationEnabled(MonitorComponent::kNeedsRepair));
  EXPECT_FALSE(monitor.statusWindowHasStatus());
  EXPECT_FALSE(monitor.canControlMonitorWindows());
  EXPECT_FALSE(monitor.canMonitorCommandName("capture"));
  // The two calls cover both ways out: a window request through send(), and a setting through a
  // synchronous block.
  EXPECT_NO_THROW(monitor.orderMonitorWindowFront());
  EXPECT_NO_THROW(monitor.setShowStatusItem(true));
}

}  // namespace
}  // namespace kavrell
