// Dispatch: the process's own small dispatch layer over std::thread.
//
// DispatchQueue   serial or concurrent queue of blocks with a label; the label (first
//                 15 bytes) is the name of the queue's worker threads.
// DispatchGroup   counts outstanding work; notify a block or wait (with a timeout).
// DispatchSemaphore  counting semaphore; waits may time out.
// DispatchTimer   one-shot or repeating timer whose handler runs on a queue; cancellable.
// ConditionLock   (DispatchConditionLock.h) a lock with an integer condition.
//
// Every type here is a cheap copyable handle to shared state: copies name the same
// queue, group, semaphore or timer, and the state lives while any handle or any
// pending block needs it. All operations may be called from any thread.
//
// Queues. A serial queue runs one block at a time in submission order; a concurrent
// queue starts blocks in submission order and runs up to its width at once. Workers
// are started on demand and leave after a short idle time. A barrier block waits for
// every earlier block of its queue, runs alone, and holds back later ones (on the
// global queues a barrier is an ordinary block, as they are shared by everyone).
//
// Lifetime: dropping the last handle of a queue while blocks are pending does not
// cancel them: pending blocks still run, in order, on the queue's workers, which then
// leave. Nothing is destroyed under a running block. Global queues, the main queue
// and the timer thread live until the process exits.
//
// Exceptions: an exception escaping a block given to async/after/notify/a timer is
// caught by the worker and handed to the uncaught-exception handler (by default a line
// on standard error); the queue carries on. sync() re-raises a block's exception in
// the caller instead.
//
// The main queue is a serial queue without workers of its own: its blocks run on the
// thread that calls dispatchMain() or runMainQueueUntilStopped() (a program's main
// thread), in submission order. A program with an event loop of its own (the desktop
// client) instead installs a wake hook and drains the queue in bounded batches from
// its loop; see setMainQueueWakeHook.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/DispatchConditionLock.h"

namespace kavrell {

using DispatchBlock = std::function<void()>;
using DispatchClock = std::chrono::steady_clock;
using DispatchTime = DispatchClock::time_point;
// A deadline that never passes.
inline constexpr DispatchTime kDispatchForever = DispatchTime::max();

// Priorities of the global concurrent queues.
enum class DispatchPriority { High, Default, Low, Background };

namespace dispatch_detail {
class QueueState;
class GroupState;
class SemaphoreState;
class TimerState;
}  // namespace dispatch_detail

class DispatchQueue {
 public:
  // Width used for concurrent queues made without one, and for the global queues.
  static constexpr unsigned kDefaultConcurrentWidth = 64;

  DispatchQueue() = default;  // no queue; only assignable and testable
  static DispatchQueue serial(const std::string& label);
  static DispatchQueue concurrent(const std::string& label, unsigned width = kDefaultConcurrentWidth);
  // The process-wide concurrent queue of that priority.
  static DispatchQueue global(DispatchPriority priority = DispatchPriority::Default);
  // The main queue (see the header comment).
  static DispatchQueue main();
  // The queue whose block the calling thread is running (no queue when none).
  static DispatchQueue current();

  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const DispatchQueue& other) const { return state_ == other.state_; }

  const std::string& label() const;
  bool isSerial() const;
  bool isMain() const;
  // Whether the calling thread is running a block of this queue (also inside sync).
  bool isCurrent() const;

  // Runs the block later on the queue; returns at once.
  void async(DispatchBlock block) const;
  // Runs the block on the queue and waits for it; its exception is raised in the
  // caller. sync onto a serial queue from one of its own blocks would wait forever
  // and raises std::logic_error instead; on a concurrent queue it runs inline.
  void sync(const DispatchBlock& block) const;
  // Runs the block on the queue once the delay has passed (or at the time).
  void after(DispatchClock::duration delay, DispatchBlock block) const;
  void at(DispatchTime when, DispatchBlock block) const;
  void barrierAsync(DispatchBlock block) const;
  void barrierSync(const DispatchBlock& block) const;

 private:
  friend class dispatch_detail::QueueState;
  explicit DispatchQueue(std::shared_ptr<dispatch_detail::QueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<dispatch_detail::QueueState> state_;
};

// Runs the main queue on the calling thread, forever.
[[noreturn]] void dispatchMain();
// Runs the main queue on the calling thread until stopMainQueue(); returns then.
// Blocks still pending stay queued for the next run.
void runMainQueueUntilStopped();
// Runs the main queue's blocks that are pending now (and those they add) on the
// calling thread and returns how many ran; does not wait for more.
size_t drainMainQueue();
// What a bounded drain did: how many blocks ran and whether blocks are still pending.
struct MainQueueDrain {
  size_t ran = 0;
  bool remaining = false;
};
// Runs at most maxBlocks pending blocks on the calling thread, and stops once the
// deadline has passed, which it looks at every fourth block (at least four run when
// as many are pending and maxBlocks allows).
MainQueueDrain drainMainQueue(size_t maxBlocks, DispatchTime deadline = kDispatchForever);

// Called when a block is added to the main queue, so that an event loop can schedule
// a drain. It runs on the thread that added the block, outside the queue's locks, and
// at most once between two drains: after a call no further call comes until a drain
// begins. Installing a hook while blocks are pending calls it at once; nullptr removes
// it. The hook must be cheap and must not run blocks itself.
using MainQueueWakeHook = std::function<void()>;
void setMainQueueWakeHook(MainQueueWakeHook hook);

// Handlers run on the main thread each time the main queue goes idle: by
// runMainQueueUntilStopped before it waits, and by an event loop's binding (which
// calls runMainIdleHandlers when its loop is about to wait). Handlers may add blocks
// and may add or remove handlers; a handler removed while the list runs is not called
// afterwards. Registration is allowed from any thread.
using MainIdleHandlerId = uint64_t;
MainIdleHandlerId addMainIdleHandler(DispatchBlock handler);
void removeMainIdleHandler(MainIdleHandlerId id);
// Runs every registered handler once, in registration order (main thread).
void runMainIdleHandlers();
// Makes runMainQueueUntilStopped return after the block it is running (any thread).
void stopMainQueue();
// Whether the calling thread is the process's initial thread.
bool isMainThread();

// Receives exceptions that escaped asynchronous blocks. Replaceable at any time;
// nullptr restores the default (a line on standard error).
using DispatchUncaughtHandler = std::function<void(const std::string& queueLabel, std::exception_ptr)>;
void setDispatchUncaughtHandler(DispatchUncaughtHandler handler);

class DispatchGroup {
 public:
  DispatchGroup();
  void enter() const;
  // A leave without a matching enter raises std::logic_error.
  void leave() const;
  // Runs the block on the queue, entered into the group until it has run.
  void async(const DispatchQueue& queue, DispatchBlock block) const;
  // Submits the block to the queue once the group is empty (at once when it is now).
  void notify(const DispatchQueue& queue, DispatchBlock block) const;
  void wait() const;
  // Whether the group became empty before the timeout or deadline.
  bool waitFor(DispatchClock::duration timeout) const;
  bool waitUntil(DispatchTime deadline) const;

 private:
  std::shared_ptr<dispatch_detail::GroupState> state_;
};

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long initialValue = 0);
  void signal() const;
  void wait() const;
  // Whether the semaphore was taken before the timeout or deadline.
  bool waitFor(DispatchClock::duration timeout) const;
  bool waitUntil(DispatchTime deadline) const;

 private:
  std::shared_ptr<dispatch_detail::SemaphoreState> state_;
};

// A timer's handler runs on the timer's queue; a repeating timer does not start a
// firing while the previous one is still pending or running (they coalesce). After
// cancel() returns no further firing starts; one already running finishes.
// Dropping every handle does not cancel a running timer: call cancel().
class DispatchTimer {
 public:
  DispatchTimer() = default;
  static DispatchTimer oneShot(const DispatchQueue& queue, DispatchClock::duration delay, DispatchBlock handler);
  static DispatchTimer repeating(const DispatchQueue& queue, DispatchClock::duration firstDelay,
                                 DispatchClock::duration interval, DispatchBlock handler);
  explicit operator bool() const { return state_ != nullptr; }
  void cancel() const;
  bool isCancelled() const;
  // Number of times the handler has run to its end.
  uint64_t fireCount() const;
  // When the next firing is due (kDispatchForever once cancelled). Setting it moves that
  // firing, earlier or later; a repeating timer goes on at its interval from there.
  DispatchTime nextFireTime() const;
  void setNextFireTime(DispatchTime when) const;
  // How late a firing may come, which lets the system group wake-ups; this layer keeps
  // it for its users and fires on time.
  void setLeeway(DispatchClock::duration leeway) const;
  DispatchClock::duration leeway() const;

 private:
  std::shared_ptr<dispatch_detail::TimerState> state_;
};

}  // namespace kavrell
