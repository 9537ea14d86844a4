/*
 * Tests how ListenerConnection merges, orders and ends its messages, mostly through
 * ListenerDirectConnection delivering to a RecordingListener in the same process. A test sends
 * reports, a start or an end, flushes the delivery queue and then reads what the listener
 * recorded. The flush has to come before those reads, because reports and the end may still be
 * queued when the send call returns. The base class is also used on its own, to check its defaults
 * and that it refuses to send.
 */
#include "ipc/ListenerConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ipc/ListenerDirectConnection.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using testing::RecordingListener;

void flush(const DispatchQueue& queue) { testing::flushQueue(queue); }

TEST(ListenerConnectionTest, SlowListenerGetsOneMergedReportWithTheLatestValues) {
  auto listener = std::make_shared<RecordingListener>();
  auto queue = DispatchQueue::serial("test.listener");
  auto connection = std::make_shared<ListenerDirectConnection>(listener, "helper.create.1", queue);

  // Holding the listener inside its first report keeps the delivery queue busy, so the three
  // reports sent next have to wait and merge. Without the wait for the entry below, they could
  // merge into the first one and the count of two would not hold.
  listener->hold();
  connection->sendUpdate({{"task", "first"}, {"value", 1}});
  listener->waitForUpdatesEntered(1);  // the first report is on its way
  connection->sendUpdate({{"value", 2}, {"item", "a"}});
  connection->sendUpdate({{"value", 3}});
  connection->sendUpdate({{"item", PlistValue()}, {"max", 10}});
  listener->release();
  flush(queue);

  auto updates = listener->updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], (PlistDictionary{{"task", "first"}, {"value", 1}}));
  // The later value of a key wins: value goes 2, then 3; item goes "a", then null; max joins as
  // 10. The null stays in the report as the sign to drop the key, which is why view() has no item.
  EXPECT_EQ(updates[1], (PlistDictionary{{"value", 3}, {"item", PlistValue()}, {"max", 10}}));
  EXPECT_EQ(listener->view(), (PlistDictionary{{"task", "first"}, {"value", 3}, {"max", 10}}));

  // Nothing under way: the next report goes out on its own, unmerged.
  connection->sendUpdate({{"value", 4}});
  flush(queue);
  ASSERT_EQ(listener->updates().size(), 3u);
  EXPECT_EQ(listener->updates()[2], (PlistDictionary{{"value", 4}}));
}

TEST(ListenerConnectionTest, ReportsFromManyThreadsArriveOnceEachOrMergedAndInOrderPerSender) {
  auto listener = std::make_shared<RecordingListener>();
  auto connection = std::make_shared<ListenerDirectConnection>(listener, "helper.create.1");
  constexpr int kThreads = 4;
  constexpr int kReports = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Threads report under keys of their own, k0 to k3, with values 1 to 500, so order can be
    // checked per sender however they interleave. t is copied because the loop variable moves on.
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kReports; ++i) connection->sendUpdate({{"k" + std::to_string(t), i}});
    });
  }
  for (auto& thread : threads) thread.join();
  flush(connection->deliveryQueue());

  // Each key's values only grow, and the last value of every sender is delivered.
  std::map<std::string, int64_t> last;
  for (const auto& update : listener->updates()) {
    for (const auto& [key, value] : update) {
      // A key not seen yet starts at 0 in the map, so a first value of 1 or more passes. A
      // repeated or late report would bring an equal or smaller value and fail; merging only skips
      // values.
      EXPECT_GT(value.intValue(), last[key]) << key;
      last[key] = value.intValue();
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last["k" + std::to_string(t)], kReports);
  EXPECT_FALSE(connection->updateToDeliver().has_value());
}

TEST(ListenerConnectionTest, StartWaitsForPrepareAndMessagesKeepTheirOrder) {
  auto listener = std::make_shared<RecordingListener>(3);
  auto connection = std::make_shared<ListenerDirectConnection>(listener, "helper.create.1");
  EXPECT_EQ(connection->listenerRoles(), 3u);
  EXPECT_EQ(connection->commandIdentifier(), "helper.create.1");

  connection->sendCommandStarting();
  EXPECT_EQ(listener->kinds().front(), "prepare");  // ran before sendCommandStarting returned
  connection->sendUpdate({{"task", "x"}});
  bool completed = false;
  connection->sendCommandStoppedWithException(KLException("IO", "disk gone"), [&] { completed = true; });
  flush(connection->deliveryQueue());

  EXPECT_EQ(listener->kinds(), (std::vector<std::string>{"prepare", "started", "update", "stopped"}));
  EXPECT_TRUE(completed);
  auto data = listener->events().back().exceptionData;
  ASSERT_TRUE(data.has_value());
  KLException rebuilt = exceptionFromData(*data);
  EXPECT_EQ(rebuilt.name(), "IO");
  EXPECT_EQ(rebuilt.reason(), "disk gone");

  // A successful end carries no exception data.
  auto second = std::make_shared<RecordingListener>();
  auto other = std::make_shared<ListenerDirectConnection>(second, "helper.create.1");
  other->sendCommandStoppedWithException(std::nullopt, nullptr);
  flush(other->deliveryQueue());
  ASSERT_EQ(second->kinds(), std::vector<std::string>{"stopped"});
  EXPECT_FALSE(second->events()[0].exceptionData.has_value());
}

TEST(ListenerConnectionTest, IdentifiersAndRoles) {
  auto a = std::make_shared<RecordingListener>(0);
  auto b = std::make_shared<RecordingListener>();
  ListenerDirectConnection first(a, "cmd");
  ListenerDirectConnection second(b, "cmd");
  EXPECT_NE(first.connectionIdentifier(), second.connectionIdentifier());
  // rfind with position 0 matches only at the start, so this is a prefix check. The address
  // follows, and it differs between the two because both listeners are alive.
  EXPECT_EQ(first.connectionIdentifier().rfind("RecordingListener.", 0), 0u) << first.connectionIdentifier();
  EXPECT_EQ(first.listenerRoles(), 1u);  // a role of 0 counts as 1

  ListenerConnection base("id", "cmd");
  EXPECT_TRUE(base.valid());
  EXPECT_EQ(base.listenerRoles(), 1u);
  EXPECT_THROW(base.sendCommandStarting(), KLException);
  EXPECT_THROW(base.sendCommandStoppedWithException(std::nullopt, nullptr), KLException);
}

// A listener that fails must not stop later reports or the end's completion.
TEST(ListenerConnectionTest, AFailingListenerStillGetsLaterReportsAndTheEndCompletes) {
  struct Throwing : RecordingListener {
    void progressUpdate(const PlistDictionary& update) override {
      // Recording before throwing lets updates() count the deliveries that failed.
      RecordingListener::progressUpdate(update);
      throw KLException("Bug", "listener broke");
    }
    void commandStoppedWithExceptionData(const std::optional<PlistData>&) override {
      throw KLException("Bug", "listener broke");
    }
  };
  auto listener = std::make_shared<Throwing>();
  auto connection = std::make_shared<ListenerDirectConnection>(listener, "cmd");
  connection->sendUpdate({{"value", 1}});
  // Delivers the first report before the second is sent; otherwise they could merge into one and
  // the count of 2 below would fail.
  flush(connection->deliveryQueue());
  connection->sendUpdate({{"value", 2}});
  bool completed = false;
  connection->sendCommandStoppedWithException(std::nullopt, [&] { completed = true; });
  flush(connection->deliveryQueue());
  EXPECT_EQ(listener->updates().size(), 2u);
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace kavrell
