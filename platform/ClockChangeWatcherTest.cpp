#include "platform/ClockChangeWatcher.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavrell {
namespace {

constexpr auto kHangLimit = std::chrono::seconds(20);

class FireCount {
 public:
  void fired() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kHangLimit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Sets the clock to its own reading: a step of a few microseconds, as a setting is.
int setClockToItself() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return clock_settime(CLOCK_REALTIME, &now) == 0 ? 0 : errno;
}

// Other tests running beside this one may set the clock too, so each setting is counted
// as at least one more firing, never as an exact total.
TEST(ClockChangeWatcherTest, EachSettingOfTheClockFiresOnTheQueue) {
  FireCount fires;
  DispatchQueue queue = DispatchQueue::serial("ClockChangeTest");
  bool onQueue = true;
  ClockChangeWatcher watcher(queue, [&] {
    onQueue = onQueue && queue.isCurrent();
    fires.fired();
  });
  if (int error = setClockToItself(); error != 0)
    GTEST_SKIP() << "setting the clock needs CAP_SYS_TIME: " << std::strerror(error);

  ASSERT_TRUE(fires.waitFor(1));
  // Armed again: a second setting is heard as well.
  queue.sync([] {});
  const int afterFirst = fires.count();
  ASSERT_EQ(setClockToItself(), 0);
  ASSERT_TRUE(fires.waitFor(afterFirst + 1));
  EXPECT_TRUE(onQueue);
}

TEST(ClockChangeWatcherTest, NothingIsQueuedAfterTheWatcherHasGone) {
  FireCount fires;
  DispatchQueue queue = DispatchQueue::serial("ClockChangeTest");
  { ClockChangeWatcher watcher(queue, [&] { fires.fired(); }); }
  if (int error = setClockToItself(); error != 0)
    GTEST_SKIP() << "setting the clock needs CAP_SYS_TIME: " << std::strerror(error);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.sync([] {});
  EXPECT_EQ(fires.count(), 0);
}

}  // namespace
}  // namespace kavrell
