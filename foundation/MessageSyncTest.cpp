#include "foundation/MessageSync.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrell {
namespace {

using namespace std::chrono_literals;

TEST(MessageSyncTest, ReplyWaitTimesOutOrSeesAnEarlierReply) {
  auto lock = messageLock();
  EXPECT_EQ(lock->condition(), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForMessageReplyBeforeInterval(*lock, 0.03));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(waitForMessageReplyBeforeInterval(*lock, -1));

  // A reply after the interval is not seen by that wait.
  std::thread late([lock] {
    std::this_thread::sleep_for(60ms);
    messageReplied(*lock);
  });
  EXPECT_FALSE(waitForMessageReplyBeforeInterval(*lock, 0.01));
  late.join();
  // A reply that came before the wait began is seen at once, and stays until rearmed.
  EXPECT_TRUE(waitForMessageReplyBeforeInterval(*lock, 0));
  waitForMessageReply(*lock);
  rearmMessageSync(*lock);
  EXPECT_FALSE(waitForMessageReplyBeforeInterval(*lock, 0));
}

TEST(MessageSyncTest, ReplyFromAnotherThreadWakesTheRequester) {
  auto lock = messageLock();
  std::thread replier([lock] {
    std::this_thread::sleep_for(10ms);
    messageReplied(*lock);
  });
  EXPECT_TRUE(waitForMessageReplyBeforeInterval(*lock, 10));
  replier.join();
}

TEST(MessageSyncTest, ConditionTransitions) {
  ConditionLock lock(3);
  EXPECT_FALSE(conditionallyTranstionFrom(lock, 2, 5));
  EXPECT_EQ(lock.condition(), 3);
  EXPECT_TRUE(conditionallyTranstionFrom(lock, 3, 5));
  EXPECT_EQ(lock.condition(), 5);
  transitionToCondition(lock, 7);
  std::thread mover([&] { transitionFromCondition(lock, 8, 9); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lock.condition(), 7);  // the mover waits for 8
  transitionToCondition(lock, 8);
  sleepUntilCondition(lock, 9);
  mover.join();
  EXPECT_EQ(lock.condition(), 9);
}

}  // namespace
}  // namespace kavrell
