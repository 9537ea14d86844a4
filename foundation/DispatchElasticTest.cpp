/*
 * Checks the dispatch layer on real queues and threads. Where order matters, semaphores act as
 * gates that hold a block in place until the test has set the scene; short sleeps only create
 * overlap or give a thread time to block. Many blocks capture locals by reference, so a test has
 * to wait for them, through join, a semaphore or the main queue, before its locals go away. Work
 * sent to the main queue stays there until a test drains or runs that queue, which lets the tests
 * look at the state before and after.
 */
#include "foundation/DispatchElastic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/AtomicSetOnce.h"
#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using namespace kavrell::testing;

// Silences the report of exceptions that escape blocks on purpose.
class QuietUncaught {
 public:
  // The handler points at this object, so the destructor has to remove it, and blocks that throw
  // must be finished before then.
  QuietUncaught() {
    setDispatchUncaughtHandler([this](const std::string&, std::exception_ptr) { ++count; });
  }
  ~QuietUncaught() { setDispatchUncaughtHandler(nullptr); }
  std::atomic<int> count{0};
};

TEST(DispatchElasticTest, WaitingBlocksStartNewestFirstOrOldestFirstWhenOrdered) {
  struct Case {
    bool ordered;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{false, {1, 3, 2}}, Case{true, {1, 2, 3}}}) {
    DispatchElastic elastic(DispatchQueue::concurrent("test.elastic", 8));
    elastic.setLimit(1);
    elastic.setOrdered(c.ordered);
    DispatchSemaphore firstRunning(0);
    DispatchSemaphore gate(0);
    Recorder recorder;
    // Holds the only slot until the gate opens, so 2 and 3 are both waiting when it ends. Newest
    // first then gives 1, 3, 2 and oldest first 1, 2, 3.
    elastic.dispatch([&, firstRunning, gate] {
      firstRunning.signal();
      gate.wait();
      recorder.add(1);
    });
    ASSERT_TRUE(firstRunning.waitFor(5s));
    elastic.dispatch([&] { recorder.add(2); });
    elastic.dispatch([&] { recorder.add(3); });
    gate.signal();
    // Returns after both waiting blocks in either mode, because the join marker is placed where it
    // is taken last.
    elastic.join();
    EXPECT_EQ(recorder.values(), c.expected) << "ordered=" << c.ordered;
  }
}

TEST(DispatchElasticTest, LimitBoundsBlocksInFlightAndJoinWaitsForAll) {
  DispatchElastic elastic(DispatchQueue::concurrent("test.bounded", 16));
  elastic.setLimit(3);
  elastic.setOrdered(true);
  Concurrency concurrency;
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    elastic.dispatch([&] {
      concurrency.enter();
      std::this_thread::sleep_for(2ms);
      concurrency.leave();
      ++done;
    });
  }
  elastic.join();
  EXPECT_EQ(done.load(), 30);
  // Exactly 3: a higher peak would break the limit, a lower one would mean that slots stay empty
  // while blocks wait.
  EXPECT_EQ(concurrency.peak.load(), 3);
}

TEST(DispatchElasticTest, FailingBlockHandsItsSlotOnAndItsExceptionContinuesOnTheQueue) {
  QuietUncaught quiet;
  DispatchElastic elastic(DispatchQueue::serial("test.failing"));
  elastic.setLimit(1);
  std::atomic<int> ran{0};
  elastic.dispatch([] { throw std::runtime_error("first fails"); });
  // These can run only in the slot of the block that throws; had it been lost, join would never
  // return.
  for (int i = 0; i < 5; ++i) elastic.dispatch([&] { ++ran; });
  elastic.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(quiet.count.load(), 1);
}

TEST(DispatchElasticTest, JoinWithNothingInFlightReturns) {
  DispatchElastic onSerial(DispatchQueue::serial("test.idle"));
  onSerial.join();
  DispatchElastic onGlobal;
  onGlobal.join();
  EXPECT_GE(onGlobal.limit(), 1u);
  EXPECT_FALSE(onGlobal.ordered());
}

TEST(DispatchElasticTest, DestroyedWhileBlocksWaitStillRunsThem) {
  DispatchSemaphore gate(0);
  DispatchSemaphore last(0);
  std::atomic<int> ran{0};
  {
    DispatchElastic elastic(DispatchQueue::concurrent("test.elastic.gone", 4));
    elastic.setLimit(1);
    elastic.setOrdered(true);
    // Keeps the single slot busy, so the six blocks after it are still waiting when the dispatcher
    // is destroyed.
    elastic.dispatch([gate] { gate.wait(); });
    for (int i = 0; i < 5; ++i) elastic.dispatch([&] { ++ran; });
    // Ordered and one at a time, this runs after the five counting blocks. It stands in for join,
    // which is gone together with the object.
    elastic.dispatch([last] { last.signal(); });
  }
  gate.signal();
  ASSERT_TRUE(last.waitFor(5s));
  EXPECT_EQ(ran.load(), 5);
}

TEST(DispatchOrderedBatchTest, ConsumersRunOneAtATimeInItemOrder) {
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  Concurrency producers;
  Concurrency consumers;
  Recorder consumed;
  DispatchOrderedBatch(
      items,
      [&](int item, size_t) {
        producers.enter();
        // Item 0 sleeps 2000 microseconds and item 39 only 50, so finishing order alone would not
        // give item order.
        std::this_thread::sleep_for(std::chrono::microseconds((40 - item) * 50));  // later items finish first
        producers.leave();
        return std::make_shared<int>(item * 10);
      },
      [&](int item, const std::shared_ptr<int>& result, size_t index) {
        consumers.enter();
        EXPECT_EQ(*result, item * 10);
        EXPECT_EQ(size_t(item), index);
        consumed.add(item);
        consumers.leave();
      });
  EXPECT_EQ(consumed.values(), items);
  EXPECT_EQ(consumers.peak.load(), 1);
  // The number of parallel producers follows the processor count, so a single processor gives no
  // overlap to check.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(producers.peak.load(), 1);
  }
}

// Odd items yield an empty optional and are skipped. Item 0 yields an optional that holds 0, which
// is not empty, so its consumer does run.
TEST(DispatchOrderedBatchTest, NilResultSkipsOnlyItsConsumer) {
  std::vector<int> items = {0, 1, 2, 3, 4, 5};
  Recorder consumed;
  DispatchOrderedBatch(
      items, [](int item, size_t) { return item % 2 ? std::optional<int>() : std::optional<int>(item); },
      [&](int, const std::optional<int>& result, size_t) { consumed.add(*result); });
  EXPECT_EQ(consumed.values(), (std::vector<int>{0, 2, 4}));
}

TEST(DispatchOrderedBatchTest, FirstProducerFailureSkipsLaterWorkAndIsRaised) {
  std::vector<int> items(200);
  for (int i = 0; i < 200; ++i) items[i] = i;
  std::atomic<bool> lastProduced{false};
  Recorder consumed;
  try {
    DispatchOrderedBatch(
        items,
        [&](int item, size_t) {
          // The failures come late enough for the producers before them to have started.
          if (item == 2 || item == 3) std::this_thread::sleep_for(20ms);
          if (item == 2) throw KLException(KLException::Data, "third item is bad");
          if (item == 3) throw KLException(KLException::IO, "a later failure loses");
          std::this_thread::sleep_for(5ms);
          if (item == 199) lastProduced = true;
          return std::make_shared<int>(item);
        },
        [&](int item, const std::shared_ptr<int>&, size_t) { consumed.add(item); });
    FAIL() << "the batch did not raise";
  } catch (const KLException& e) {
    // Producer 3 may run at the same time as 2; whichever records first wins.
    EXPECT_TRUE(e.reason() == "third item is bad" || e.reason() == "a later failure loses") << e.reason();
  }
  std::vector<int> values = consumed.values();
  // Items 0 and 1 come before both failing ones and are consumed. Producers already running at the
  // time of the failure still deliver their items, so the rest of the list can vary; only item 2
  // must be missing.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], 1);
  EXPECT_EQ(std::set<int>(values.begin(), values.end()).count(2), 0u);
  // The last item's producer starts long after the failure is recorded, so it is skipped.
  EXPECT_FALSE(lastProduced.load());
}

TEST(DispatchOrderedBatchTest, ConsumerFailureIsRaisedAfterTheConsumersAreDone) {
  std::vector<int> items = {0, 1, 2, 3};
  Recorder consumed;
  EXPECT_THROW(DispatchOrderedBatch(
                   items, [](int item, size_t) { return std::make_shared<int>(item); },
                   [&](int item, const std::shared_ptr<int>&, size_t) {
                     // Recorded before the throw, so item 1 counts as consumed.
                     consumed.add(item);
                     if (item == 1) throw std::runtime_error("consumer fails");
                   }),
               std::runtime_error);
  std::vector<int> values = consumed.values();
  // Items 2 and 3 may follow or not: it depends on whether their producers started before the
  // failure was recorded.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], 1);
}

// The template names items.front() only inside decltype, which is not evaluated, so an empty
// vector is never read.
TEST(DispatchOrderedBatchTest, EmptyBatchDoesNothing) {
  int calls = 0;
  DispatchOrderedBatch(
      std::vector<int>{}, [&](int, size_t) { return std::make_shared<int>(++calls); },
      [&](int, const std::shared_ptr<int>&, size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(DispatchHelpersTest, ExecuteOnQueueRaisesTheBlocksExceptionInTheCaller) {
  DispatchQueue queue = DispatchQueue::serial("test.execute");
  bool ranOnQueue = false;
  ExecuteOnQueue(queue, [&] { ranOnQueue = queue.isCurrent(); });
  EXPECT_TRUE(ranOnQueue);
  try {
    // The exception crosses from the queue to the caller with its type, name and reason intact,
    // which the catch below depends on.
    ExecuteOnQueue(queue, [] { throw KLException(KLException::IO, "on the queue").setFilePosition(42); });
    FAIL() << "nothing raised";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "on the queue");
  }
}

TEST(DispatchHelpersTest, MainQueueHelpersRunInlineOnMainAndQueueElsewhere) {
  // The inline checks below hold only if the test body itself runs on the main queue.
  ASSERT_TRUE(IsMainQueue());
  std::thread::id ran;
  ExecuteOnMain([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());

  std::atomic<bool> onWorker{true};
  std::atomic<bool> compelled{false};
  DispatchQueue worker = DispatchQueue::serial("test.compel");
  worker.sync([&] {
    onWorker = !IsMainQueue();
    CompelOnMain([&] { compelled = IsMainQueue(); });
  });
  EXPECT_TRUE(onWorker.load());
  // The main thread was blocked in sync, and nothing has run its queue since.
  EXPECT_FALSE(compelled.load());  // waits for the main queue to run
  drainMainQueue();
  EXPECT_TRUE(compelled.load());

  // ExecuteOnMain from a worker waits for the main queue to run the block.
  DispatchSemaphore done(0);
  std::atomic<bool> executed{false};
  worker.async([&, done] {
    ExecuteOnMain([&] { executed = true; });
    done.signal();
    // Queued only after ExecuteOnMain has returned, so the loop below cannot stop before the
    // executed block has run. Without it the loop would not end.
    DispatchQueue::main().async([] { stopMainQueue(); });
  });
  runMainQueueUntilStopped();
  EXPECT_TRUE(done.waitFor(5s));
  EXPECT_TRUE(executed.load());
}

TEST(DispatchHelpersTest, ExhaustSemaphoreWaitsForHoldersAndLeavesItAsFound) {
  DispatchSemaphore semaphore(2);
  ExhaustSemaphore(semaphore, 0);  // returns at once

  // Takes one of the two units.
  ASSERT_TRUE(semaphore.waitFor(0ms));  // one holder away
  std::atomic<bool> exhausted{false};
  std::thread waiter([&] {
    ExhaustSemaphore(semaphore, 2);
    exhausted = true;
  });
  // Gives the waiter time to take the one free unit and block on the second.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(exhausted.load());
  semaphore.signal();  // the holder gives it back
  waiter.join();
  EXPECT_TRUE(exhausted.load());
  // Two units can be taken and a third cannot, so the count is back at exactly 2.
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_FALSE(semaphore.waitFor(0ms));
}

TEST(DispatchHelpersTest, DisposeOffMainReleasesOffTheMainThread) {
  ASSERT_TRUE(isMainThread());
  struct Tracked {
    Tracked(std::atomic<bool>* onMain, std::atomic<bool>* done) : releasedOnMain(onMain), released(done) {}
    std::atomic<bool>* releasedOnMain;
    std::atomic<bool>* released;
    ~Tracked() {
      *releasedOnMain = isMainThread();
      *released = true;
    }
  };
  // Starts as true, so the check at the end passes only if the destructor really ran elsewhere.
  std::atomic<bool> releasedOnMain{true};
  std::atomic<bool> released{false};
  std::weak_ptr<Tracked> watch;
  {
    auto object = std::make_shared<Tracked>(&releasedOnMain, &released);
    watch = object;
    // Passes a copy of the pointer; once the scope ends, the disposal list holds the last
    // reference.
    DisposeOffMain(object);
  }
  EXPECT_FALSE(watch.expired());  // kept until the main queue runs
  drainMainQueue();
  // The drain only hands the object to the background queue, so its release has to be waited for.
  // The destructor sets releasedOnMain before released, so the next check reads a final value.
  EXPECT_TRUE(waitUntil([&] { return released.load(); }, 500ms));
  EXPECT_FALSE(releasedOnMain.load());

  // Off the main thread nothing is kept.
  std::weak_ptr<int> plain;
  DispatchQueue::serial("test.dispose").sync([&] {
    auto object = std::make_shared<int>(1);
    plain = object;
    DisposeOffMain(object);
  });
  // Already expired when sync returns: the local pointer was the last reference.
  EXPECT_TRUE(plain.expired());
}

TEST(AtomicSetOnceTest, FirstNonNullObjectWinsAcrossThreads) {
  std::atomic<std::shared_ptr<int>> slot;
  // Offering null leaves the slot empty, so a later object can still win.
  AtomicSetOnce(slot, std::shared_ptr<int>());
  EXPECT_EQ(slot.load(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> go{0};
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&, i] {
      // Spins until all eight threads exist, so that their calls collide as closely as possible.
      while (go.load() == 0) {
      }
      // The call returns 0 to the losers as well as to the winner.
      EXPECT_EQ(AtomicSetOnce(slot, std::make_shared<int>(i)), 0);
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  std::shared_ptr<int> winner = slot.load();
  ASSERT_NE(winner, nullptr);
  // The slot is taken, so 99 is turned away and the first winner stays.
  AtomicSetOnce(slot, std::make_shared<int>(99));
  EXPECT_EQ(slot.load(), winner);
}

}  // namespace
}  // namespace kavrell
