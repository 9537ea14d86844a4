/*
 * Checks which blocks a post reaches, that a block can remove its own observer, and that removal
 * waits for a block running on another thread. Each test makes its own center, so no observer
 * carries over to the next.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavrell {
namespace {

TEST(NotificationCenter, DeliversByNameAndObject) {
  NotificationCenter center;
  std::vector<std::string> seen;
  int sender = 0;
  center.addObserver("Ping", NotificationObject(std::string("LogRotator")),
                     [&](const Notification& n) { seen.push_back("source:" + n.userInfo.at("n").stringValue()); });
  center.addObserver("Ping", {}, [&](const Notification& n) { seen.push_back("any:" + n.userInfo.at("n").stringValue()); });
  center.addObserver("", NotificationObject(static_cast<const void*>(&sender)),
                     [&](const Notification& n) { seen.push_back("identity:" + n.name); });

  center.post("Ping", NotificationObject(std::string("LogRotator")), {{"n", "1"}});
  center.post("Ping", NotificationObject(std::string("Other")), {{"n", "2"}});
  center.post("Pong", NotificationObject(static_cast<const void*>(&sender)));
  // The sender name suits the first observer but Pong does not, and the identity observer wants
  // the pointer, so nobody is called.
  center.post("Pong", NotificationObject(std::string("LogRotator")));
  EXPECT_EQ(seen, (std::vector<std::string>{"source:1", "any:1", "any:2", "identity:Pong"}));
}

TEST(NotificationCenter, RemovedObserversAreNotCalled) {
  NotificationCenter center;
  int calls = 0;
  NotificationCenter::Observer self = 0;
  // self is captured by reference because the token exists only after addObserver returns; the
  // block reads it during the post.
  self = center.addObserver("Once", {}, [&](const Notification&) {
    ++calls;
    center.removeObserver(self);  // from inside its own block
  });
  center.post("Once");
  center.post("Once");
  EXPECT_EQ(calls, 1);
  center.removeObserver(self);  // removing twice is harmless
}

TEST(NotificationCenter, RemovalWaitsForARunningBlock) {
  NotificationCenter center;
  std::atomic<bool> inside{false}, finished{false};
  auto observer = center.addObserver("Slow", {}, [&](const Notification&) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread poster([&] { center.post("Slow"); });
  while (!inside) std::this_thread::yield();
  // The loop above has seen the block running, so its calling lock is held; finished is true
  // afterwards only if removal waited out the sleep.
  center.removeObserver(observer);
  EXPECT_TRUE(finished);
  poster.join();
}

}  // namespace
}  // namespace kavrell
