/*
 * Checks the queue's marks, the release of its waiters and its ordering, using shared pointers to
 * ints. A blocked call is watched from outside: PendingPush or a plain thread makes it and sets an
 * atomic flag when it returns. A flag still false after 20 or 30 ms counts as waiting, while a
 * call that should return gets up to five seconds, so that a slow machine does not fail the test.
 * Each blocked thread has to be released by pops or a kill before it is joined, or the test hangs.
 */
#include "foundation/BlockingFIFO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

using namespace std::chrono_literals;
using Item = std::shared_ptr<int>;
using Clock = BlockingFIFO<Item>::Clock;

Item item(int value) { return std::make_shared<int>(value); }

// Starts a push on another thread and reports whether it has returned.
class PendingPush {
 public:
  PendingPush(BlockingFIFO<Item>& fifo, Item object)
      : thread_([this, &fifo, object] {
          fifo.push(object);
          done_ = true;
        }) {}
  // Joins without a time limit, so the push must be able to finish by now. The queue has to be
  // declared before this object, so that it is destroyed after the thread has ended.
  ~PendingPush() { thread_.join(); }
  bool done() const { return done_.load(); }
  // Whether the push returns within the time.
  bool finishesWithin(std::chrono::milliseconds limit) const {
    return waitUntil([this] { return done(); }, limit);
  }

 private:
  // Declared before the thread: members are initialised in this order, and the thread may set the
  // flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(BlockingFIFOTest, CapacityTwoMarksFullOnThirdPushAndReleasesBelowLimit) {
  BlockingFIFO<Item> fifo(2);
  fifo.push(item(1));
  fifo.push(item(2));
  fifo.push(item(3));  // finds 2 queued: adds and marks full
  EXPECT_EQ(fifo.count(), 3u);
  {
    PendingPush fourth(fifo, item(4));
    EXPECT_FALSE(fourth.finishesWithin(30ms));
    EXPECT_EQ(*fifo.pop(), 1);  // 2 left: not fewer than the capacity
    EXPECT_FALSE(fourth.finishesWithin(20ms));
    EXPECT_EQ(*fifo.pop(), 2);  // 1 left: pushers go on
    EXPECT_TRUE(fourth.finishesWithin(5000ms));
  }
  // The inner scope has joined the pusher, so object 4 is surely queued behind 3.
  EXPECT_EQ(*fifo.pop(), 3);
  EXPECT_EQ(*fifo.pop(), 4);
  EXPECT_FALSE(fifo.hasObjects());
}

TEST(BlockingFIFOTest, OverflowRaisesTheHighWaterMarkOnly) {
  BlockingFIFO<Item> fifo(2, 3);
  EXPECT_EQ(fifo.limit(), 2u);
  EXPECT_EQ(fifo.overflow(), 3u);
  for (int i = 1; i <= 6; ++i) fifo.push(item(i));  // the sixth finds 5 and marks full
  EXPECT_EQ(fifo.count(), 6u);
  PendingPush seventh(fifo, item(7));
  EXPECT_FALSE(seventh.finishesWithin(30ms));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*fifo.pop(), i);  // 2 left
  EXPECT_FALSE(seventh.finishesWithin(20ms));
  // Leaves one object, fewer than the capacity of 2, which clears the mark set at 2 + 3 = 5.
  EXPECT_EQ(*fifo.pop(), 5);
  EXPECT_TRUE(seventh.finishesWithin(5000ms));
}

// A pusher that comes after the pops, while the queue is still marked full with fewer
// than the high water mark queued, waits too.
TEST(BlockingFIFOTest, APushArrivingWhileMarkedFullWaitsUntilBelowTheLimit) {
  BlockingFIFO<Item> fifo(2, 3);
  for (int i = 1; i <= 6; ++i) fifo.push(item(i));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*fifo.pop(), i);  // 2 left, still marked full
  PendingPush late(fifo, item(7));
  EXPECT_FALSE(late.finishesWithin(30ms));
  // Two queued is well under the high water mark of 5, so only the full mark can be holding the
  // push back.
  EXPECT_EQ(fifo.count(), 2u);
  EXPECT_EQ(*fifo.pop(), 5);
  EXPECT_TRUE(late.finishesWithin(5000ms));
  EXPECT_EQ(*fifo.pop(), 6);
  EXPECT_EQ(*fifo.pop(), 7);
}

TEST(BlockingFIFOTest, KillReleasesWaitingPopperAndPusher) {
  BlockingFIFO<Item> empty(1);
  std::atomic<bool> popped{false};
  // Starts non-null, so the null check after the join proves that pop delivered its "none".
  Item result = item(0);
  std::thread popper([&] {
    result = empty.pop();
    popped = true;
  });
  BlockingFIFO<Item> full(2);
  for (int i = 1; i <= 3; ++i) full.push(item(i));
  PendingPush pusher(full, item(4));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(popped.load());
  EXPECT_FALSE(pusher.done());
  empty.kill();
  full.kill();
  popper.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(pusher.finishesWithin(5000ms));
  EXPECT_FALSE(empty.isAlive());
  // A killed queue still hands out what it holds, then none without waiting.
  EXPECT_EQ(full.count(), 4u);
  // Three objects from the loop plus the one whose push the kill released.
  EXPECT_EQ(full.popUpTo(10).size(), 4u);
  EXPECT_EQ(full.pop(), nullptr);
}

TEST(BlockingFIFOTest, PopBeforeDateTimesOutOnLiveQueueAndNeverHangsOnKilledOne) {
  BlockingFIFO<Item> fifo;
  auto start = Clock::now();
  // With the deadline already past, the wait only checks the empty mark and gives up at once.
  EXPECT_EQ(fifo.popBeforeDate(Clock::now() - 1s), nullptr);
  EXPECT_EQ(fifo.popBeforeDate(Clock::now() + 20ms), nullptr);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_FALSE(fifo.hasObjectsBeforeDate(Clock::now() + 5ms));
  fifo.kill();
  EXPECT_EQ(fifo.popBeforeDate(Clock::now() - 1s), nullptr);
  EXPECT_EQ(fifo.pop(), nullptr);
}

TEST(BlockingFIFOTest, RemoveObjectTakesOnlyTheFirstOccurrenceByIdentity) {
  BlockingFIFO<Item> fifo;
  Item twice = item(7);
  Item lookalike = item(7);
  fifo.push(twice);
  fifo.push(item(8));
  fifo.push(twice);
  // Equal numbers in different objects: shared pointers compare by address, so nothing is removed.
  EXPECT_FALSE(fifo.removeObject(lookalike));
  EXPECT_TRUE(fifo.removeObject(twice));
  EXPECT_EQ(fifo.count(), 2u);
  EXPECT_EQ(*fifo.pop(), 8);
  EXPECT_EQ(fifo.pop(), twice);
}

TEST(BlockingFIFOTest, HandsOverBetweenThreadsInOrder) {
  BlockingFIFO<Item> fifo(4);
  constexpr int kCount = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; i += 5) {
      fifo.push(item(i));
      fifo.pushArray({item(i + 1), item(i + 2), item(i + 3), item(i + 4)});
    }
    fifo.waitUntilEmpty();
    // The consumer loop ends only on a null pop, which takes a killed queue.
    fifo.kill();
  });
  std::vector<int> received;
  for (;;) {
    // Comes back empty only when the queue is killed and drained; the pop below then answers null
    // without waiting.
    std::vector<Item> batch = fifo.popUpTo(3);
    if (batch.empty()) {
      Item one = fifo.pop();
      if (!one) break;
      received.push_back(*one);
      continue;
    }
    for (const Item& got : batch) received.push_back(*got);
  }
  producer.join();
  ASSERT_EQ(received.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

TEST(BlockingFIFOTest, WaitUntilCaughtUpWaitsForEmptyOnlyWhenMarkedFull) {
  BlockingFIFO<Item> fifo(2);
  fifo.push(item(1));
  fifo.waitUntilCaughtUp();  // not full: returns at once
  fifo.push(item(2));
  fifo.push(item(3));  // marked full
  std::atomic<bool> caughtUp{false};
  std::thread waiter([&] {
    fifo.waitUntilCaughtUp();
    caughtUp = true;
  });
  // Gives the waiter time to read the full mark before the second pop clears it; from then on it
  // waits for an empty queue whatever the mark says.
  std::this_thread::sleep_for(20ms);
  fifo.pop();
  fifo.pop();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(caughtUp.load());  // not full any more, but not empty either
  fifo.pop();
  waiter.join();
  EXPECT_TRUE(caughtUp.load());
  fifo.waitUntilNotFull();
}

TEST(BlockingFIFOTest, UnboundedQueueNeverWaitsToPushAndSaturatesOverflow) {
  BlockingFIFO<Item> fifo;
  fifo.setOverflow(10);
  // Adding 10 to the largest uint64_t stays at that value, so the difference from the limit is 0.
  EXPECT_EQ(fifo.overflow(), 0u);  // the high water mark cannot pass unbounded
  for (int i = 0; i < 10000; ++i) fifo.push(item(i));
  EXPECT_EQ(fifo.count(), 10000u);
  fifo.pushArray({});
  EXPECT_EQ(fifo.count(), 10000u);
}

}  // namespace
}  // namespace kavrell
