/*
 * Exercises the dispatch layer through its public handles: queues, the main queue with its wake
 * hook and idle handlers, groups, semaphores, timers and ConditionLock. Tests submit blocks that
 * write to locals captured by reference, then wait on a semaphore, a group or an empty sync before
 * reading the results. On a serial queue an empty sync works as a fence, because it runs after the
 * blocks submitted earlier. Main-queue tests run their blocks on the test thread itself, so they
 * need the process's initial thread. The uncaught-exception handler, the wake hook and the idle
 * handlers are process-wide, so tests that install them also remove them.
 */
#include "platform/Dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using namespace kavrell::testing;

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
  DispatchQueue queue = DispatchQueue::serial("test.serial");
  Recorder recorder;
  Concurrency concurrency;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      concurrency.enter();
      recorder.add(i);
      concurrency.leave();
    });
  }
  // This empty block runs after the 200 before it, so once it returns the recorder is complete and
  // the captured locals are no longer in use.
  queue.sync([] {});
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(recorder.values(), expected);
  EXPECT_EQ(concurrency.peak.load(), 1);
}

// A peak of exactly 3 proves both halves: a higher one would break the width, a lower one would
// mean the queue never used it. Completion is awaited through a group, because a plain sync on a
// concurrent queue does not wait for earlier blocks.
TEST(DispatchQueueTest, ConcurrentQueueStaysWithinItsWidthAndUsesIt) {
  DispatchQueue queue = DispatchQueue::concurrent("test.concurrent", 3);
  Concurrency concurrency;
  DispatchGroup group;
  for (int i = 0; i < 12; ++i) {
    group.async(queue, [&] {
      concurrency.enter();
      // Stay until the queue has used its whole width once (bounded, so that a queue
      // that never does fails the check below instead of hanging), however loaded the
      // machine is.
      const auto limit = std::chrono::steady_clock::now() + 2s;
      while (concurrency.peak.load() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      // Lingering after the peak was reached keeps blocks overlapping, so a queue that let a
      // fourth one in would have a chance to show it.
      std::this_thread::sleep_for(1ms);
      concurrency.leave();
    });
  }
  ASSERT_TRUE(group.waitFor(10s));
  EXPECT_EQ(concurrency.peak.load(), 3);
}

TEST(DispatchQueueTest, BarrierWaitsForEarlierBlocksAndHoldsBackLaterOnes) {
  DispatchQueue queue = DispatchQueue::concurrent("test.barrier", 4);
  std::atomic<int> finishedBefore{0};
  std::atomic<int> startedAfter{0};
  // Both values start at -1, which the barrier block cannot store, so a barrier that never ran is
  // told apart from one that read 0.
  int seenAtBarrier = -1;
  int startedAtBarrier = -1;
  for (int i = 0; i < 4; ++i) {
    queue.async([&] {
      std::this_thread::sleep_for(5ms);
      ++finishedBefore;
    });
  }
  queue.barrierAsync([&] {
    seenAtBarrier = finishedBefore.load();
    // The pause gives later blocks time to start if the barrier fails to hold them back; without
    // it a 0 could just mean that no worker had reached them yet.
    std::this_thread::sleep_for(5ms);
    startedAtBarrier = startedAfter.load();
  });
  for (int i = 0; i < 4; ++i) queue.async([&] { ++startedAfter; });
  // A second barrier serves as the fence here: it waits for the first barrier and the four
  // increments, which a plain sync on a concurrent queue would not do.
  queue.barrierSync([] {});
  EXPECT_EQ(seenAtBarrier, 4);
  EXPECT_EQ(startedAtBarrier, 0);
  EXPECT_EQ(startedAfter.load(), 4);
}

TEST(DispatchQueueTest, SyncReturnsTheBlocksExceptionToTheCaller) {
  DispatchQueue queue = DispatchQueue::serial("test.sync");
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
  bool ran = false;
  queue.sync([&] { ran = true; });  // the queue carries on
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, SyncOntoItselfFailsForSerialAndRunsInlineForConcurrent) {
  DispatchQueue serial = DispatchQueue::serial("test.self");
  bool refused = false;
  // The outer sync makes the calling thread run a block of this queue, so the inner one would wait
  // for its own caller. The refusal is caught inside the block, as otherwise the outer sync would
  // raise it again in the test.
  serial.sync([&] {
    try {
      serial.sync([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);

  // Width 1 is the tightest case: the outer block fills the only slot, so an inner block that
  // needed a slot of its own would never start.
  DispatchQueue concurrent = DispatchQueue::concurrent("test.self.c", 1);
  bool inner = false;
  concurrent.sync([&] { concurrent.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(DispatchQueueTest, CurrentQueueAndLabelAsThreadName) {
  DispatchQueue queue = DispatchQueue::serial("kavrell.a-very-long-queue-label");
  bool current = false;
  bool otherCurrent = true;
  char name[32] = {};
  DispatchQueue other = DispatchQueue::serial("other");
  queue.sync([&] {
    current = queue.isCurrent() && DispatchQueue::current() == queue;
    otherCurrent = other.isCurrent();
  });
  // Submitted with async so that the name read is that of a queue worker; the sync on the next
  // line waits until the buffer is filled.
  queue.async([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  queue.sync([] {});
  EXPECT_TRUE(current);
  EXPECT_FALSE(otherCurrent);
  EXPECT_FALSE(queue.isCurrent());
  // The label is cut to 15 bytes: "kavrell." is 8 and "a-very-" is 7. Linux thread names hold 16
  // bytes including the terminating null.
  EXPECT_STREQ(name, "kavrell.a-very-");
}

TEST(DispatchQueueTest, DroppedQueueStillRunsItsPendingBlocks) {
  DispatchSemaphore gate(0);
  DispatchSemaphore done(0);
  std::atomic<int> ran{0};
  {
    DispatchQueue queue = DispatchQueue::serial("test.dropped");
    // Holds the serial queue until the gate is signalled, so the ten counting blocks and the final
    // signal are still pending when the handle goes away. The semaphore is captured by value; the
    // copy names the same state.
    queue.async([gate] { gate.wait(); });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    queue.async([&] { done.signal(); });
  }  // last handle gone while blocks wait
  gate.signal();
  // The signalling block was submitted last to a serial queue, so by the time it runs the ten
  // increments are done.
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(ran.load(), 10);
}

TEST(DispatchQueueTest, ExceptionOfAnAsyncBlockGoesToTheHandlerAndTheQueueCarriesOn) {
  std::mutex mutex;
  std::string label;
  std::string what;
  // The handler is called on the worker that caught the exception, hence the mutex around the two
  // strings it shares with the test.
  setDispatchUncaughtHandler([&](const std::string& queueLabel, std::exception_ptr error) {
    std::lock_guard<std::mutex> guard(mutex);
    label = queueLabel;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    }
  });
  DispatchQueue queue = DispatchQueue::serial("test.raise");
  queue.async([] { throw std::runtime_error("lost block"); });
  bool after = false;
  // Shows that the queue survives, and also acts as the fence: the failing block must be dealt
  // with before this one can run.
  queue.sync([&] { after = true; });
  // The handler refers to locals of this test, so it must be replaced before they go out of scope.
  setDispatchUncaughtHandler(nullptr);
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(label, "test.raise");
  EXPECT_EQ(what, "lost block");
  EXPECT_TRUE(after);
}

// The longer delay is submitted first, so running in submission order would record 2, 1 instead of
// the expected 1, 2. The start is taken before either call, so the measured time cannot come out
// shorter than the delay because of a late reading.
TEST(DispatchQueueTest, AfterRunsNoSoonerThanItsDelayAndInDeadlineOrder) {
  DispatchQueue queue = DispatchQueue::serial("test.after");
  Recorder recorder;
  DispatchSemaphore done(0);
  auto start = DispatchClock::now();
  DispatchTime firstRan;
  queue.after(60ms, [&] {
    recorder.add(2);
    done.signal();
  });
  queue.after(20ms, [&] {
    firstRan = DispatchClock::now();
    recorder.add(1);
  });
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
  EXPECT_GE(firstRan - start, 20ms);
}

TEST(DispatchQueueTest, QueuesKeepWorkingInAForkedChild) {
  // Crash tests fork a process that has used queues: the child must be able to use
  // them even though the workers (and any block they were running) stayed behind.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator can be left locked in a child forked while "
                  "other threads allocate";
#endif
  DispatchQueue serial = DispatchQueue::serial("test.fork.serial");
  DispatchQueue global = DispatchQueue::global();
  DispatchSemaphore release(0);
  DispatchSemaphore started(0);
  serial.async([&] {
    started.signal();
    release.wait();  // still running in the parent when the child is made
  });
  // Forking only after this signal guarantees that the serial queue is occupied by a running block
  // at that moment.
  ASSERT_TRUE(started.waitFor(5s));
  // Leave idle global workers behind in the parent.
  DispatchGroup warmUp;
  for (int i = 0; i < 8; ++i) warmUp.async(global, [] {});
  warmUp.wait();
  int status = runInChild([&] {
    // Bounds the child's life: if a queue hangs there, SIGALRM ends the process by default instead
    // of leaving the test waiting.
    alarm(60);
    std::atomic<int> ran{0};
    // The block that occupies this queue in the parent does not exist as a running thread in the
    // child, so the queue must not wait for it here.
    serial.sync([&] { ++ran; });
    global.sync([&] { ++ran; });
    DispatchGroup group;
    for (int i = 0; i < 16; ++i) group.async(global, [&] { ++ran; });
    group.wait();
    DispatchSemaphore fired(0);
    global.after(10ms, [&] { fired.signal(); });
    if (!fired.waitFor(5s)) return 2;
    // One serial block, one global block and 16 group blocks make 18. A wrong count gives 1, a
    // timer that never fired gives 2.
    return ran == 18 ? 0 : 1;
  });
  // Lets the parent's blocked worker go on; the sync below then waits for its block to end, since
  // that block uses semaphores local to this test.
  release.signal();
  EXPECT_EQ(status, 0);
  serial.sync([] {});
}

TEST(DispatchQueueTest, GlobalQueuesAreSharedPerPriority) {
  EXPECT_TRUE(DispatchQueue::global() == DispatchQueue::global(DispatchPriority::Default));
  EXPECT_FALSE(DispatchQueue::global(DispatchPriority::High) == DispatchQueue::global(DispatchPriority::Low));
  EXPECT_FALSE(DispatchQueue::global().isSerial());
  // A barrier on a global queue is an ordinary block and does not stall it.
  DispatchSemaphore blocker(0);
  DispatchQueue global = DispatchQueue::global(DispatchPriority::Background);
  global.async([blocker] { blocker.wait(); });
  bool ran = false;
  // The blocker is released only after this call returns, so a barrier that waited for earlier
  // blocks would hang here.
  global.barrierSync([&] { ran = true; });
  blocker.signal();
  EXPECT_TRUE(ran);
}

TEST(DispatchMainQueueTest, RunsOnTheCallingThreadUntilStopped) {
  ASSERT_TRUE(isMainThread()) << "the test runner calls tests on the initial thread";
  DispatchQueue main = DispatchQueue::main();
  Recorder recorder;
  std::thread::id ranOn;
  bool wasCurrent = false;
  // The main blocks are submitted from a worker because main.sync blocks its caller until the test
  // thread is running the main queue below. The stop request follows that sync, so it cannot come
  // before both blocks have run.
  DispatchQueue::global().async([&] {
    main.async([&] { recorder.add(1); });
    main.sync([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = main.isCurrent();
      recorder.add(2);
    });
    stopMainQueue();
  });
  runMainQueueUntilStopped();
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
  // The main thread counts as the main queue outside of blocks too.
  EXPECT_TRUE(main.isCurrent());
  EXPECT_THROW(main.sync([] {}), std::logic_error);
}

TEST(DispatchMainQueueTest, DrainRunsOnlyWhatIsPending) {
  int ran = 0;
  DispatchQueue::main().async([&] {
    ++ran;
    DispatchQueue::main().async([&] { ++ran; });
  });
  // The first block adds the second while the drain is under way, and the same drain picks it up,
  // giving 2.
  EXPECT_EQ(drainMainQueue(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(drainMainQueue(), 0u);
}

// Removes the wake hook and empties the main queue whatever a test left behind.
struct WakeHookReset {
  // The hook is removed first, so blocks added during the final drain no longer call it.
  ~WakeHookReset() {
    setMainQueueWakeHook(nullptr);
    drainMainQueue();
  }
};

TEST(DispatchMainQueueTest, WakeHookComesOncePerDrainOutsideTheLocks) {
  WakeHookReset reset;
  DispatchQueue main = DispatchQueue::main();
  main.async([] {});
  std::atomic<int> wakes{0};
  // A pending block wakes a newly installed hook at once. The hook adds a block
  // itself: that would deadlock were it called under the queue's lock, and gives
  // no second call while the first wake is outstanding.
  setMainQueueWakeHook([&] {
    ++wakes;
    main.async([] {});
  });
  EXPECT_EQ(wakes.load(), 1);
  main.async([] {});
  EXPECT_EQ(wakes.load(), 1);
  // Three are pending: the block added before the hook was installed, the one the hook added, and
  // the one added after it.
  EXPECT_EQ(drainMainQueue(), 3u);
  // The drain ended the outstanding wake: the next block wakes again, from any thread.
  std::thread([&] { main.async([] {}); }).join();
  EXPECT_EQ(wakes.load(), 2);
  // Two blocks are pending now, the thread's and the one added by the wake it caused, so two
  // drains of one block each empty the queue.
  EXPECT_EQ(drainMainQueue(1).ran, 1u);
  EXPECT_EQ(drainMainQueue(1).remaining, false);
}

TEST(DispatchMainQueueTest, WakeHookFromManyThreadsNeverOutnumbersDrains) {
  WakeHookReset reset;
  DispatchQueue main = DispatchQueue::main();
  std::atomic<int> wakes{0};
  setMainQueueWakeHook([&] { ++wakes; });
  constexpr int kThreads = 8, kBlocks = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBlocks; ++i) main.async([&] { ++ran; });
    });
  }
  int drains = 0;
  // Draining competes with the eight threads still adding blocks. Drains that find nothing are
  // counted too, as they also end an outstanding wake.
  while (ran.load() < kThreads * kBlocks) {
    drainMainQueue(64);
    ++drains;
  }
  // The hook runs on the thread that adds a block, so a thread may still be inside it after its
  // last block has run; joining makes the wake count final.
  for (auto& thread : threads) thread.join();
  EXPECT_GE(wakes.load(), 1);
  // Between two wakes a drain must have begun, so n wakes need at least n - 1 drains. The extra
  // one covers the first wake, which can come before any drain.
  EXPECT_LE(wakes.load(), drains + 1);
}

TEST(DispatchMainQueueTest, BoundedDrainStopsAtItsCountOrDeadline) {
  struct Case {
    size_t pending, maxBlocks;
    DispatchTime deadline;
    size_t ran;
    bool remaining;
  };
  const DispatchTime past = DispatchClock::now() - 1s;
  // Columns are pending blocks, block limit, deadline, then the expected count and whether blocks
  // remain. With 5 pending and a limit of 2, blocks 0 and 1 run and three stay. With 9 pending and
  // a passed deadline, the look after the fourth block stops the drain with five left; with 2
  // pending the queue is empty before that look.
  const Case cases[] = {
      {5, 2, kDispatchForever, 2, true},
      {5, 5, kDispatchForever, 5, false},
      {5, 64, kDispatchForever, 5, false},
      {0, 64, kDispatchForever, 0, false},
      {5, 0, kDispatchForever, 0, true},
      // A deadline already passed still lets a few blocks through, so a busy loop
      // progresses; it is looked at every fourth block.
      {9, 64, past, 4, true},
      {2, 64, past, 2, false},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    for (size_t i = 0; i < c.pending; ++i) DispatchQueue::main().async([&recorder, i] { recorder.add(int(i)); });
    MainQueueDrain drain = drainMainQueue(c.maxBlocks, c.deadline);
    EXPECT_EQ(drain.ran, c.ran) << c.pending << " pending, at most " << c.maxBlocks;
    EXPECT_EQ(drain.remaining, c.remaining) << c.pending << " pending, at most " << c.maxBlocks;
    std::vector<int> first;
    for (size_t i = 0; i < c.ran; ++i) first.push_back(int(i));
    EXPECT_EQ(recorder.values(), first);
    // Leftover blocks refer to this round's recorder and would add to the next case's pending
    // count, so they are run off before the recorder goes away.
    drainMainQueue();
  }
}

TEST(DispatchMainQueueTest, IdleHandlersRunWhenTheQueueGoesIdle) {
  DispatchQueue main = DispatchQueue::main();
  std::vector<std::string> calls;
  // Declared ahead of the first handler, which captures it by reference and reads it only in the
  // second round, after it has been assigned.
  MainIdleHandlerId second = 0;
  int rounds = 0;
  MainIdleHandlerId first = addMainIdleHandler([&] {
    calls.push_back("first");
    // The first idle moment adds work; the second stops the loop.
    if (++rounds == 1) {
      main.async([&] { calls.push_back("block"); });
    } else {
      removeMainIdleHandler(second);  // not called in this round any more
      stopMainQueue();
    }
  });
  second = addMainIdleHandler([&] { calls.push_back("second"); });
  main.async([&] { calls.push_back("start"); });
  runMainQueueUntilStopped();
  removeMainIdleHandler(first);
  // "start" runs, then the queue goes idle and calls both handlers. The first has added "block",
  // which runs next; at the second idle moment the first handler removes the second and stops the
  // loop, so "second" appears once.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "first", "second", "block", "first"}));
  runMainIdleHandlers();  // none left
  EXPECT_EQ(calls.size(), 5u);
}

TEST(DispatchGroupTest, WaitTimesOutWhileEnteredAndNotifyRunsOnceEmpty) {
  DispatchGroup group;
  DispatchSemaphore notified(0);
  group.enter();
  group.notify(DispatchQueue::global(), [&] { notified.signal(); });
  auto start = DispatchClock::now();
  EXPECT_FALSE(group.waitFor(30ms));
  EXPECT_GE(DispatchClock::now() - start, 30ms);
  EXPECT_FALSE(notified.waitFor(0ms));
  group.leave();
  // Leaving empties the group at once, so a zero timeout is enough here, whereas the notify block
  // still has to travel through the global queue and gets seconds.
  EXPECT_TRUE(group.waitFor(0ms));
  EXPECT_TRUE(notified.waitFor(5s));
  EXPECT_THROW(group.leave(), std::logic_error);
}

TEST(DispatchGroupTest, AsyncBlocksLeaveEvenWhenTheyRaise) {
  // The blocks raise on purpose; a handler that does nothing keeps the default lines off standard
  // error.
  setDispatchUncaughtHandler([](const std::string&, std::exception_ptr) {});
  DispatchGroup group;
  std::atomic<int> ran{0};
  DispatchQueue queue = DispatchQueue::concurrent("test.group", 4);
  for (int i = 0; i < 20; ++i) {
    group.async(queue, [&, i] {
      ++ran;
      // Blocks 0, 5, 10 and 15 raise. If an escaping exception skipped the group's leave, the wait
      // below would time out.
      if (i % 5 == 0) throw std::runtime_error("fails");
    });
  }
  EXPECT_TRUE(group.waitFor(5s));
  EXPECT_EQ(ran.load(), 20);
  setDispatchUncaughtHandler(nullptr);
}

TEST(DispatchSemaphoreTest, CountsAndTimesOut) {
  // The initial value of 2 satisfies two waits without a signal; the third has to time out.
  DispatchSemaphore semaphore(2);
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_TRUE(semaphore.waitFor(0ms));
  auto start = DispatchClock::now();
  EXPECT_FALSE(semaphore.waitFor(25ms));
  EXPECT_GE(DispatchClock::now() - start, 25ms);
  EXPECT_FALSE(semaphore.waitUntil(DispatchClock::now() - 1s));
  std::thread signaller([&] {
    std::this_thread::sleep_for(10ms);
    semaphore.signal();
  });
  // One signal must suffice even after two failed waits, so a wait that times out may not use up a
  // count.
  EXPECT_TRUE(semaphore.waitFor(5s));
  signaller.join();
}

TEST(DispatchTimerTest, OneShotFiresOnceAndCancelledOneNever) {
  DispatchQueue queue = DispatchQueue::serial("test.timer");
  DispatchSemaphore fired(0);
  std::atomic<int> cancelledRuns{0};
  DispatchTimer once = DispatchTimer::oneShot(queue, 10ms, [&] { fired.signal(); });
  DispatchTimer cancelled = DispatchTimer::oneShot(queue, 20ms, [&] { ++cancelledRuns; });
  cancelled.cancel();
  ASSERT_TRUE(fired.waitFor(5s));
  // Sleeps past the moment at which the cancelled timer would have been due.
  std::this_thread::sleep_for(40ms);
  // The semaphore is signalled from inside the handler, while the fire count covers only handlers
  // that have ended, so the handler must be let finish first.
  queue.sync([] {});
  EXPECT_EQ(once.fireCount(), 1u);
  EXPECT_EQ(cancelledRuns.load(), 0);
  EXPECT_TRUE(cancelled.isCancelled());
}

TEST(DispatchTimerTest, RepeatingFiresUntilCancelled) {
  DispatchQueue queue = DispatchQueue::serial("test.repeat");
  DispatchSemaphore thirdFiring(0);
  std::atomic<int> runs{0};
  DispatchTimer timer = DispatchTimer::repeating(queue, 0ms, 5ms, [&] {
    if (++runs == 3) thirdFiring.signal();
  });
  ASSERT_TRUE(thirdFiring.waitFor(5s));
  timer.cancel();
  queue.sync([] {});  // a firing already handed to the queue sees the cancellation
  int atCancel = runs.load();
  // Six intervals of 5 ms, enough for a timer that ignored the cancellation to show further runs.
  std::this_thread::sleep_for(30ms);
  queue.sync([] {});
  EXPECT_EQ(runs.load(), atCancel);
  EXPECT_GE(atCancel, 3);
}

TEST(DispatchTimerTest, MovedFiringComesAtItsNewTimeAndRepeatsFromThere) {
  DispatchQueue queue = DispatchQueue::serial("test.move");
  DispatchSemaphore fired(0);
  // With an hour as first delay and interval, a firing within the test can only come from moving
  // the fire time.
  DispatchTimer timer = DispatchTimer::repeating(queue, 1h, 1h, [&] { fired.signal(); });
  timer.setLeeway(1500ms);
  EXPECT_EQ(timer.leeway(), 1500ms);
  DispatchTime moved = DispatchClock::now() + 5ms;
  timer.setNextFireTime(moved);
  ASSERT_TRUE(fired.waitFor(10s));
  // The next firing is one interval after the moved one, not after the original.
  EXPECT_EQ(timer.nextFireTime(), moved + 1h);
  timer.setNextFireTime(DispatchClock::now() + 2h);  // later works too
  // Moving the time again replaces the pending firing, so nothing may arrive in this window.
  EXPECT_FALSE(fired.waitFor(20ms));
  timer.cancel();
  EXPECT_EQ(timer.nextFireTime(), kDispatchForever);
  queue.sync([] {});  // the handler that signalled has finished
  EXPECT_EQ(timer.fireCount(), 1u);
}

TEST(DispatchTimerTest, SlowHandlerFiringsCoalesce) {
  DispatchQueue queue = DispatchQueue::serial("test.coalesce");
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> runs{0};
  DispatchTimer timer = DispatchTimer::repeating(queue, 0ms, 1ms, [&] {
    if (++running > 1) ++overlapped;
    std::this_thread::sleep_for(10ms);
    ++runs;
    --running;
  });
  std::this_thread::sleep_for(60ms);
  timer.cancel();
  queue.sync([] {});
  EXPECT_EQ(overlapped.load(), 0);
  // 60 firings were due; coalescing leaves about one per handler run.
  EXPECT_LE(runs.load(), 8);
}

TEST(ConditionLockTest, LocksByConditionWithDeadlines) {
  ConditionLock lock(0);
  // The lock is free, but its condition is 0, so waiting for 1 can end only at the deadline.
  EXPECT_FALSE(lock.lockWhenCondition(1, ConditionLock::Clock::now() + 10ms));
  ASSERT_TRUE(lock.tryLock());
  EXPECT_FALSE(lock.tryLock());
  // Fails because the lock is still held from the tryLock above; the holder's own thread gets no
  // special treatment.
  EXPECT_FALSE(lock.lockBeforeDate(ConditionLock::Clock::now() + 5ms));
  std::thread holder([&] { lock.unlockWithCondition(1); });  // any thread may unlock
  holder.join();
  EXPECT_EQ(lock.condition(), 1);
  // The largest time point selects the wait without a deadline, which returns only with the lock
  // taken; the condition was set to 1 before, so it does not block.
  EXPECT_TRUE(lock.lockWhenCondition(1, ConditionLock::Clock::time_point::max()));
  lock.unlock();
  // A plain unlock leaves the condition as it was.
  EXPECT_EQ(lock.condition(), 1);
}

}  // namespace
}  // namespace kavrell
