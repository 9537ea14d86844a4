#include "desktop/shell/model/IdleNotificationQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavrell {
namespace {

// A private center that records what reaches it and on which thread.
class Recorder {
 public:
  Recorder() {
    center.addObserver("", {}, [this](const Notification& n) {
      posted.push_back(n);
      onMain.push_back(isMainThread());
    });
  }
  std::vector<std::pair<std::string, NotificationObject>> namesAndObjects() const {
    std::vector<std::pair<std::string, NotificationObject>> out;
    for (const auto& n : posted) out.emplace_back(n.name, n.object);
    return out;
  }
  NotificationCenter center;
  std::vector<Notification> posted;
  std::vector<bool> onMain;
};

int windowA = 0, windowB = 0;
const void* const kA = &windowA;
const void* const kB = &windowB;

TEST(IdleNotificationQueueTest, OnePerNameAndWindowBetweenIdlePointsInOrder) {
  ASSERT_TRUE(isMainThread());
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  queue.enqueueIdleNotificationWithName("PresentTimelines", kA, {{"n", 1}});
  queue.enqueueIdleNotificationWithName("PresentTimelineHistory", kA);
  queue.enqueueIdleNotificationWithName("PresentTimelines", kB);
  queue.enqueueIdleNotificationWithName("PresentTimelines", kA, {{"n", 2}});
  EXPECT_TRUE(recorder.posted.empty());  // nothing before the idle point

  runMainIdleHandlers();
  using P = std::pair<std::string, NotificationObject>;
  EXPECT_EQ(recorder.namesAndObjects(),
            (std::vector<P>{{"PresentTimelines", kA}, {"PresentTimelineHistory", kA}, {"PresentTimelines", kB}}));
  EXPECT_EQ(recorder.posted[0].userInfo.at("n").intValue(), 1);  // the first one is kept

  // After the idle point the same notice is new again.
  queue.enqueueIdleNotificationWithName("PresentTimelines", kA);
  runMainIdleHandlers();
  runMainIdleHandlers();
  EXPECT_EQ(recorder.posted.size(), 4u);
}

// Only the same name with the same object coalesces: an object of another kind (none, a
// text, a pointer) or another value is another notice, however many are pending.
TEST(IdleNotificationQueueTest, CoalescesOnlyTheSameNameAndObjectAmongManyPending) {
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  using P = std::pair<std::string, NotificationObject>;
  const std::vector<P> distinct = {{"N", {}}, {"N", std::string("")}, {"N", std::string("x")},
                                   {"N", kA},  {"N", kB},             {"M", kA},
                                   {"", {}},   {"x", {}}};
  for (int i = 0; i < 3000; ++i) queue.enqueueIdleNotificationWithName("filler " + std::to_string(i), kA);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, object] : distinct) queue.enqueueIdleNotificationWithName(name, object);
    for (int i = 0; i < 3000; i += 7) queue.enqueueIdleNotificationWithName("filler " + std::to_string(i), kA);
  }
  EXPECT_EQ(queue.pendingCount(), 3000u + distinct.size());
  runMainIdleHandlers();
  const auto posted = recorder.namesAndObjects();
  ASSERT_EQ(posted.size(), 3000u + distinct.size());
  EXPECT_EQ(std::vector<P>(posted.begin() + 3000, posted.end()), distinct);
  EXPECT_EQ(queue.pendingCount(), 0u);
}

// Thousands of windows under one name (pointers alike in their low bits), the table
// growing many times, then every one again among new ones: the first of each is kept, in
// its place, and the late ones follow in order.
TEST(IdleNotificationQueueTest, ManyWindowsUnderOneNameThenTheSameAgain) {
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  std::vector<int64_t> windows(20000);
  for (size_t i = 0; i < windows.size(); ++i)
    queue.enqueueIdleNotificationWithName("ItemDidChange", &windows[i], {{"n", int64_t(i)}});
  for (size_t i = windows.size(); i-- > 0;) {
    queue.enqueueIdleNotificationWithName("ItemDidChange", &windows[i], {{"n", -1}});
    if (i % 1000 == 0) queue.enqueueIdleNotificationWithName("Late " + std::to_string(i), &windows[i]);
  }
  EXPECT_EQ(queue.pendingCount(), windows.size() + 20);
  runMainIdleHandlers();
  ASSERT_EQ(recorder.posted.size(), windows.size() + 20);
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& notice = recorder.posted[i];
    ASSERT_EQ(notice.object, NotificationObject(static_cast<const void*>(&windows[i]))) << i;
    ASSERT_EQ(notice.userInfo.at("n").intValue(), int64_t(i)) << i;
  }
  for (size_t late = 0; late < 20; ++late)
    EXPECT_EQ(recorder.posted[windows.size() + late].name, "Late " + std::to_string((19 - late) * 1000));
}

// Observers that enqueue again every notice of a large batch while it is posted: none
// coalesces with the batch on its way out, and all wait for the next idle point, in the
// order they came back in.
TEST(IdleNotificationQueueTest, ABatchReenqueuedWhileItIsPostedWaitsWhole) {
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  bool echo = true;
  recorder.center.addObserver("", {}, [&](const Notification& notice) {
    if (!echo) return;
    queue.enqueueIdleNotificationWithName(notice.name, notice.object);
    queue.enqueueIdleNotificationWithName("Echo", kB);
  });
  for (int i = 0; i < 5000; ++i) queue.enqueueIdleNotificationWithName("N" + std::to_string(i), kA);
  runMainIdleHandlers();
  EXPECT_EQ(recorder.posted.size(), 5000u);
  EXPECT_EQ(queue.pendingCount(), 5001u);  // the batch again, and one echo
  echo = false;
  runMainIdleHandlers();
  ASSERT_EQ(recorder.posted.size(), 10001u);
  EXPECT_EQ(recorder.posted[5000].name, "N0");
  EXPECT_EQ(recorder.posted[5001].name, "Echo");
  EXPECT_EQ(recorder.posted[5002].name, "N1");
  EXPECT_EQ(recorder.posted.back().name, "N4999");
}

// An observer that frees the queue while a batch is posted: the batch on its way out is
// posted to the end, and what was enqueued meanwhile is dropped with the queue.
TEST(IdleNotificationQueueTest, AQueueFreedWhileItPostsFinishesTheBatch) {
  Recorder recorder;
  auto queue = std::make_unique<IdleNotificationQueue>(recorder.center);
  recorder.center.addObserver("N10", {}, [&](const Notification&) {
    queue->enqueueIdleNotificationWithName("Dropped", kA);
    queue.reset();
  });
  for (int i = 0; i < 100; ++i) queue->enqueueIdleNotificationWithName("N" + std::to_string(i), kA);
  runMainIdleHandlers();
  runMainIdleHandlers();
  ASSERT_EQ(recorder.posted.size(), 100u);
  EXPECT_EQ(recorder.posted.back().name, "N99");
}

TEST(IdleNotificationQueueTest, NoticesEnqueuedWhilePostingWaitForTheNextIdlePoint) {
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  int reposts = 0;
  recorder.center.addObserver("Ping", {}, [&](const Notification&) {
    if (reposts++ == 0) queue.enqueueIdleNotificationWithName("Ping", kA);
  });
  queue.enqueueIdleNotificationWithName("Ping", kA);
  runMainIdleHandlers();
  EXPECT_EQ(recorder.posted.size(), 1u);
  EXPECT_EQ(queue.pendingCount(), 1u);
  runMainIdleHandlers();
  EXPECT_EQ(recorder.posted.size(), 2u);
}

TEST(IdleNotificationQueueTest, NoticesFromOtherThreadsArriveOnTheMainThread) {
  Recorder recorder;
  IdleNotificationQueue queue(recorder.center);
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) queue.enqueueIdleNotificationWithName("ItemChanged", std::string("window"));
    queue.enqueueIdleNotificationWithName("Other", std::string("window"));
  });
  worker.join();
  EXPECT_EQ(queue.pendingCount(), 0u);  // still on its way to the main queue
  drainMainQueue();
  runMainIdleHandlers();
  ASSERT_EQ(recorder.posted.size(), 2u);
  EXPECT_EQ(recorder.posted[0].name, "ItemChanged");
  EXPECT_EQ(recorder.posted[1].name, "Other");
  EXPECT_EQ(recorder.onMain, (std::vector<bool>{true, true}));
}

TEST(IdleNotificationQueueTest, AQueueThatIsGoneDropsWhatIsPendingAndWhatIsOnItsWay) {
  Recorder recorder;
  {
    IdleNotificationQueue queue(recorder.center);
    queue.enqueueIdleNotificationWithName("Pending", kA);
    std::thread([&] { queue.enqueueIdleNotificationWithName("OnItsWay", kA); }).join();
  }
  drainMainQueue();
  runMainIdleHandlers();
  EXPECT_TRUE(recorder.posted.empty());
}

}  // namespace
}  // namespace kavrell
