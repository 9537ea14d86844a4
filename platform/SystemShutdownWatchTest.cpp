// Shutdown announcements from a stand-in login manager on a private bus.
#include "platform/SystemShutdownWatch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInLoginManager.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::StandInLoginManager;

TEST(SystemShutdownWatchTest, OnlyAShutdownThatBeginsIsHeard) {
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
  testing::TemporaryFolder folder;
  PrivateBus bus(folder);
  ASSERT_FALSE(bus.address().empty());
  StandInLoginManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  // A serial queue, so that the empty block given to sync below runs after the handler calls
  // queued before it.
  DispatchQueue queue = DispatchQueue::serial("shutdown.test");
  std::atomic<int> heard{0};
  std::string failure;
  // The match is in place when make returns, so the signals sent right after it are not missed.
  auto watch = SystemShutdownWatch::make(queue, [&] { ++heard; }, failure, bus.address());
  ASSERT_TRUE(watch) << failure;

  manager.prepareForShutdown(false);  // called off
  manager.prepareForSleep(true);
  manager.prepareForShutdown(true);
  ASSERT_TRUE(testing::waitUntil([&] { return heard > 0; }, 20s));
  // The later signals came after the earlier ones: had those counted, they would show.
  manager.prepareForShutdown(true);
  ASSERT_TRUE(testing::waitUntil([&] { return heard > 1; }, 20s));
  queue.sync([] {});
  // Two of the four signals sent are PrepareForShutdown(true). Had the one called off or the sleep
  // counted as well, the number would be 3 or more.
  EXPECT_EQ(heard, 2);
}

// Nothing listens at a path in the fresh temporary folder, so opening the bus fails and start
// gives its reason before any thread exists; make then returns an empty pointer.
TEST(SystemShutdownWatchTest, NoWatchWithoutABus) {
  testing::TemporaryFolder folder;
  std::string failure;
  auto watch = SystemShutdownWatch::make(DispatchQueue::serial("shutdown.test"), [] {}, failure,
                                         "unix:path=" + folder.at("no-bus"));
  EXPECT_FALSE(watch);
  EXPECT_NE(failure.find("no message bus"), std::string::npos) << failure;
}

}  // namespace
}  // namespace kavrell
