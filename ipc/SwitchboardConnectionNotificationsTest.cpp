/*
 * Each test installs a connection over a fake link, with a temporary folder standing for the one
 * where start notices appear, and posts from a second connection to the same fake switchboard.
 * What is checked is what the foundation's observers hear, first in normal use and then after the
 * switchboard restarts.
 */
#include "ipc/SwitchboardConnectionNotifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/testing/FakeSwitchboardLink.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::FakeSwitchboard;
using testing::FakeSwitchboardLink;

const std::string kUserService = "com.kavrell.switchboard.501";

// A program that installed its switchboard connection at start, and another program of
// the same user.
class InstalledSwitchboardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The watcher goes first, which joins its thread, so no notice is handled while the
    // process-wide connection and notifications are being cleared for the next test.
    installed.startNotices.reset();
    SwitchboardNotifications::install(nullptr);
    KLSwitchboardConnection::setShared(nullptr);
  }

  // Members are initialized in the order they are declared: the link needs the board and the
  // folder, and the installation needs the link.
  std::shared_ptr<FakeSwitchboard> userBoard = std::make_shared<FakeSwitchboard>(kUserService);
  testing::TemporaryFolder runtime;
  std::shared_ptr<FakeSwitchboardLink> link = std::make_shared<FakeSwitchboardLink>(
      std::vector<std::shared_ptr<FakeSwitchboard>>{userBoard}, std::vector<std::string>{runtime.path()});
  InstalledSwitchboard installed = installSwitchboardConnection(link, 501, kUserService);
  std::shared_ptr<KLSwitchboardConnection> other = KLSwitchboardConnection::make(
      std::make_shared<FakeSwitchboardLink>(std::vector<std::shared_ptr<FakeSwitchboard>>{userBoard}), 501,
      kUserService);
};

TEST_F(InstalledSwitchboardTest, TheFoundationsNotificationsCrossPrograms) {
  auto notifications = SwitchboardNotifications::shared();
  EXPECT_EQ(KLSwitchboardConnection::shared(), installed.connection);
  EXPECT_EQ(notifications->identifier(), kUserService);

  std::vector<std::string> heard;
  notifications->addObserver("log.rotation.begin", "LogRotation", "LogRotator",
                             [&](const PlistDictionary& info) { heard.push_back("rotator:" + *info.at("step").string()); });
  notifications->addObserver("any.source", "LogRotation", "",
                             [&](const PlistDictionary& info) { heard.push_back("any:" + *info.at("step").string()); });
  EXPECT_TRUE(notifications->connected());
  other->postNotification("LogRotation", std::string("LogRotator"), {{"step", "begin"}});
  other->postNotification("LogRotation", std::string("Command"), {{"step", "other"}});
  // A post with an empty source is posted without one.
  notifications->postNotification("LogRotation", "", {{"step", "none"}});
  // Sorted because the order in which two observers hear the same post is not under test.
  std::sort(heard.begin(), heard.end());
  // The "begin" post matches both observers; "other" comes from Command and "none" has no source,
  // so those two reach only the observer of every source.
  EXPECT_EQ(heard, (std::vector<std::string>{"any:begin", "any:none", "any:other", "rotator:begin"}));

  // The prefix "log.rotation" covers "log.rotation.begin"; the other observer is removed by its
  // exact identifier.
  notifications->removeObserversWithPrefix("log.rotation");
  notifications->removeObserver("any.source");
  heard.clear();
  other->postNotification("LogRotation", std::string("LogRotator"), {{"step", "late"}});
  EXPECT_TRUE(heard.empty());
}

TEST_F(InstalledSwitchboardTest, ARestartedSwitchboardsNoticeRegistersEverythingAgain) {
  auto notifications = SwitchboardNotifications::shared();
  int heard = 0;
  notifications->addObserver("Command.monitor", "com.kavrell.monitor", "", [&](const PlistDictionary&) { ++heard; });
  ASSERT_TRUE(installed.connection->ping());
  // Counted after the ping succeeded, so the first link is already included and any increase comes
  // from the restart.
  int links = link->linksMade();

  userBoard->restart();
  EXPECT_FALSE(notifications->connected());
  std::ofstream(runtime.at(".notice")).put('\n');
  // The rename is what the watcher reacts to; creating the hidden file alone raises no notice.
  ASSERT_EQ(std::rename(runtime.at(".notice").c_str(), runtime.at(kUserService + ".started").c_str()), 0);
  for (int i = 0; i < 4000 && link->linksMade() == links; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(link->linksMade(), links + 1);

  other->postNotification("com.kavrell.monitor", std::string("Monitor"), {});
  // The test never adds the observer again, so hearing the post exactly once shows that it was
  // registered on the new link, and not twice.
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace kavrell
