// Application units from a stand-in user manager on a private bus.
#include "platform/RunningApplications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInUserManager.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Covers both suffixes, with and without a launcher. Among the refused names,
// "app-gnome-org.gnome.Terminal.scope" has no random part: the text after its last dash is
// "org.gnome.Terminal", whose dots are not allowed there.
TEST(RunningApplicationsTest, TheApplicationIdOfAUnit) {
  struct Case {
    const char* unit;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"app-gnome-org.gnome.Terminal-4711.scope", "org.gnome.Terminal"},
      {"app-flatpak-org.example.Editor-12345.scope", "org.example.Editor"},
      {"app-gnome-org.gnome.Nautilus@a1b2c3.service", "org.gnome.Nautilus"},
      {"app-kde-com.kavrell.client@0f.service", "com.kavrell.client"},
      {"app-com.kavrell.client@0f.service", "com.kavrell.client"},  // no launcher
      {"app-org.example.Viewer-99.scope", "org.example.Viewer"},
      {"app-gnome-my\\x2dtool-7.scope", "my-tool"},  // an escaped dash
      {"app-gnome-org.example.Broken\\x2-7.scope", std::nullopt},
      {"app-gnome-org.example.Broken\\x-7.scope", std::nullopt},
      {"app-a-b-c-7.scope", std::nullopt},  // a bare dash in the ID
      {"app-gnome-org.gnome.Terminal.scope", std::nullopt},
      {"app-gnome-org.gnome.Terminal-.scope", std::nullopt},
      {"app.slice", std::nullopt},
      {"dbus.service", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"app-.service", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RunningApplications::applicationIdOfUnit(c.unit), c.id) << c.unit;
}

// Gathers the callbacks' lines from the queue and lets the test's thread wait for them; lock_
// covers every use of lines_.
class Heard {
 public:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  bool waitForCount(size_t count) {
    std::unique_lock guard(lock_);
    // The condition is tested before the first wait and after each wake-up, so lines that came
    // earlier count; false means twenty seconds passed without enough of them.
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Holds what a test's RunningApplications depends on. The tests keep that object in a local
// variable, so it is destroyed, its thread joined, before the queue and heard_ that its callbacks
// use.
class RunningApplicationsBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    bus_ = std::make_unique<testing::PrivateBus>(folder_);
    ASSERT_FALSE(bus_->address().empty());
  }
  std::unique_ptr<RunningApplications> applications() {
    RunningApplications::Settings settings;
    settings.address = bus_->address();
    settings.queue = queue_;
    settings.launched = [this](const std::string& id) { heard_.add("launched " + id); };
    settings.ended = [this](const std::string& id) { heard_.add("ended " + id); };
    return std::make_unique<RunningApplications>(settings);
  }

  testing::TemporaryFolder folder_{"applications"};
  std::unique_ptr<testing::PrivateBus> bus_;
  DispatchQueue queue_ = DispatchQueue::serial("ApplicationsTest");
  Heard heard_;
};

// Two units of one application are one launch and, when both have gone, one end.
TEST_F(RunningApplicationsBusTest, LaunchesAndEndsFollowTheApplicationsUnits) {
  // Started before the object under test, so that it is there to answer Subscribe and ListUnits.
  // Of the four units, one is inactive and dbus.service carries no app- prefix, which leaves two
  // IDs.
  testing::StandInUserManager manager(bus_->address(), {{"app-gnome-org.gnome.Terminal-1.scope", "active"},
                                                        {"app-gnome-org.old.Gone-2.scope", "inactive"},
                                                        {"app-gnome-com.kavrell.client@3.service", "active"},
                                                        {"dbus.service", "active"}});
  ASSERT_TRUE(manager.ready());
  auto applications = this->applications();
  ASSERT_TRUE(applications->followsManager());
  EXPECT_EQ(manager.subscriptions(), 1);
  EXPECT_EQ(applications->running(), (std::vector<std::string>{"com.kavrell.client", "org.gnome.Terminal"}));

  manager.addUnit("app-gnome-org.gnome.Terminal-5.scope");   // a second window: no launch
  // Editor goes from 0 units to 1, a launch; Terminal then goes from 2 to 1 in silence and from 1
  // to 0, an end. The unit never seen and session-2.scope change nothing.
  manager.addUnit("app-gnome-org.example.Editor-6.scope");
  manager.removeUnit("app-gnome-org.gnome.Terminal-1.scope");
  manager.removeUnit("app-gnome-org.gnome.Terminal-5.scope");
  manager.removeUnit("app-gnome-org.never.Seen-9.scope");
  manager.addUnit("session-2.scope");
  manager.removeUnit("app-gnome-com.kavrell.client@3.service");
  ASSERT_TRUE(heard_.waitForCount(3));
  // An empty block run through the serial queue comes after the callbacks already queued, so a
  // surplus fourth line would show in the comparison.
  queue_.sync([] {});
  EXPECT_EQ(heard_.lines(), (std::vector<std::string>{"launched org.example.Editor", "ended org.gnome.Terminal",
                                                      "ended com.kavrell.client"}));
  // The maps are changed before a callback is queued, so they are settled once the last line has
  // been heard.
  EXPECT_EQ(applications->running(), (std::vector<std::string>{"org.example.Editor"}));
}

TEST_F(RunningApplicationsBusTest, WithoutAUserManagerTheListIsEmpty) {
  auto applications = this->applications();
  EXPECT_FALSE(applications->followsManager());
  EXPECT_TRUE(applications->running().empty());
}

}  // namespace
}  // namespace kavrell
