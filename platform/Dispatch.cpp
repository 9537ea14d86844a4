/*
 * Runs blocks on serial, concurrent, global and main queues, and builds groups, semaphores and
 * timers on top of them. A submitted block goes into its queue's pending list; detached workers,
 * started on demand and ended after an idle spell, take blocks in order, while main-queue blocks
 * wait until a thread drains them. Delayed blocks and timers sit in one time-ordered map, whose
 * single thread only hands them over to their queues. The queues and the timer thread are locked
 * before a fork and rebuilt in the child, so pending work goes on there. Process-wide objects are
 * created once and never destroyed, since detached threads may still use them during exit.
 */
#include "platform/Dispatch.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kavrell {
namespace dispatch_detail {

namespace {

// A worker that finds nothing to do for this long ends, so an unused queue holds no threads.
constexpr auto kWorkerIdleTime = std::chrono::seconds(2);

// Called with the guard held; the predicate is evaluated under it. Returns false only when the
// deadline passed and the predicate is still false.
template <class Pred>
bool waitUntilOrForever(std::condition_variable& cv, std::unique_lock<std::mutex>& guard, DispatchTime deadline,
                        Pred pred) {
  if (deadline == kDispatchForever) {
    cv.wait(guard, pred);
    return true;
  }
  return cv.wait_until(guard, deadline, pred);
}

std::mutex& handlerMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

DispatchUncaughtHandler& uncaughtHandler() {
  static DispatchUncaughtHandler* handler = new DispatchUncaughtHandler;
  return *handler;
}

// The handler is copied under the lock and called without it, so it may itself install another
// handler. With no handler, or one that throws, the report goes to stderr.
void reportUncaught(const std::string& label, std::exception_ptr error) {
  DispatchUncaughtHandler handler;
  {
    std::lock_guard<std::mutex> guard(handlerMutex());
    handler = uncaughtHandler();
  }
  if (handler) {
    try {
      handler(label, error);
      return;
    } catch (...) {
      // A failing handler falls back to the default report below.
    }
  }
  std::string what = "unknown exception";
  try {
    // An exception_ptr can be looked into only by throwing it again. A value that is not a
    // std::exception keeps the text "unknown exception".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "dispatch: block on queue \"%s\" raised: %s\n", label.c_str(), what.c_str());
}

// An exception that left a detached thread's function would end the process through
// std::terminate, so it is caught here and reported instead.
void runCatching(const std::string& label, const DispatchBlock& block) {
  try {
    block();
  } catch (...) {
    reportUncaught(label, std::current_exception());
  }
}

}  // namespace

// One queue: a list of pending blocks and the workers that run them.
class QueueState : public std::enable_shared_from_this<QueueState> {
 public:
  // The kind decides two things: barriers count only on Private queues, and a Main queue gets no
  // workers.
  enum class Kind { Private, Global, Main };

  // A width of 0 becomes 1, but serial_ keeps the caller's choice: a concurrent queue of width 0
  // runs one block at a time and still does not report itself serial.
  QueueState(std::string label, unsigned width, bool serial, Kind kind)
      : label_(std::move(label)), width_(serial || width == 0 ? 1 : width), serial_(serial), kind_(kind) {}

  const std::string& label() const { return label_; }
  bool isSerial() const { return serial_; }
  bool isMain() const { return kind_ == Kind::Main; }

  void submit(DispatchBlock block, bool barrier) {
    std::shared_ptr<const MainQueueWakeHook> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // On global and main queues a barrier is stored as a plain block, so one user cannot hold up
      // a queue shared by the whole process.
      pending_.push_back(Item{std::move(block), barrier && kind_ == Kind::Private});
      kick();
      hook = takeWake();
    }
    // The hook is called after the lock is released, so it may use the queue itself. The shared
    // pointer keeps it alive if another thread replaces it during the call.
    if (hook) (*hook)();
  }

  // Runs main-queue blocks on the calling thread (see runMainQueueUntilStopped).
  size_t runMain(bool untilStopped);
  MainQueueDrain drainMain(size_t maxBlocks, DispatchTime deadline);
  void setWakeHook(MainQueueWakeHook hook) {
    std::shared_ptr<const MainQueueWakeHook> call;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      wakeHook_ = hook ? std::make_shared<const MainQueueWakeHook>(std::move(hook)) : nullptr;
      // A wake sent to the old hook does not count for the new one, so blocks already pending
      // cause a fresh call at once.
      wakePending_ = false;
      if (!pending_.empty()) call = takeWake();
    }
    if (call) (*call)();
  }
  void stopMain() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopRequested_ = true;
    wake_.notify_all();
  }

  // The queue whose block this thread is running, null outside a block. The raw pointer stays
  // valid because a worker holds its queue and the main queue is never freed.
  static thread_local QueueState* current;

  // Fork support. Before fork the forking thread takes every queue's lock so the
  // child inherits consistent state; the child has only that thread, so the workers
  // the counts speak of, and the blocks they were running, do not exist there.
  void lockForFork() { mutex_.lock(); }
  void unlockInParent() { mutex_.unlock(); }
  // The pending list is kept while the counts go back to zero. A block that was pending at the
  // fork therefore runs in both processes, but one that was already running is not repeated in the
  // child.
  void resetInChild() {
    workers_ = starting_ = idle_ = signaled_ = running_ = 0;
    barrierRunning_ = false;
    // Threads that waited on the condition are gone; start from a fresh one
    // (destroying the old one could wait for those waiters).
    new (&wake_) std::condition_variable();
    mutex_.unlock();
  }
  // Must run after resetInChild has released the lock; it starts workers for the blocks the child
  // inherited.
  void restartInChild() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pending_.empty()) kick();
  }

 private:
  struct Item {
    DispatchBlock block;
    bool barrier = false;
  };

  // How many pending blocks could start right now.
  size_t startable() const {
    // Example with width 4, one block running and A, B, barrier, C pending: three slots are free,
    // A and B are counted, and the barrier stops the count at 2. A barrier at the front counts as
    // 1 once nothing is running, and while it runs the result is 0, so nothing overtakes it or
    // runs beside it.
    if (barrierRunning_ || running_ >= width_) return 0;
    size_t slots = width_ - running_;
    size_t count = 0;
    for (const Item& item : pending_) {
      if (count == slots) break;
      if (item.barrier) return (running_ == 0 && count == 0) ? 1 : count;
      ++count;
    }
    return count;
  }

  // Wakes idle workers or starts new ones for the blocks that can start. Holds mutex_.
  void kick() {
    if (kind_ == Kind::Main) {
      wake_.notify_all();
      return;
    }
    // Workers already signaled or starting will each take a block, so only the difference is made
    // up. With three startable blocks and one worker starting, two more are woken or started.
    // Without this, a burst of submits would wake far more threads than it needs.
    size_t want = startable();
    size_t promised = signaled_ + starting_;
    while (want > promised) {
      if (idle_ > signaled_) {
        ++signaled_;
        wake_.notify_one();
      } else if (workers_ < width_) {
        if (!startWorker()) break;
      } else {
        break;
      }
      ++promised;
    }
  }

  bool startWorker() {
    // Both counts go up before the thread exists, while mutex_ is held, so the next kick sees this
    // worker as promised. The new thread needs the same mutex and lowers starting_ itself.
    ++workers_;
    ++starting_;
    try {
      // The thread owns a reference to the queue, so blocks still pending run even after the last
      // outside handle is gone.
      std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
      return true;
    } catch (const std::system_error& e) {
      // The counts are undone, and the blocks stay pending until a later submit or a finishing
      // block calls kick again.
      --workers_;
      --starting_;
      std::fprintf(stderr, "dispatch: cannot start a worker for \"%s\": %s\n", label_.c_str(), e.what());
      return false;
    }
  }

  // Takes the next block when one can start. Holds mutex_.
  bool takeNext(Item& item) {
    if (startable() == 0) return false;
    // The front item is the right one: startable() is above zero only when the front can start.
    item = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    if (item.barrier) barrierRunning_ = true;
    return true;
  }

  // The wake hook to call for a block just added, when no wake is outstanding; marks
  // one outstanding until the next drain begins. Holds mutex_.
  std::shared_ptr<const MainQueueWakeHook> takeWake() {
    // Three submits before a drain call the hook once: the first sets wakePending_, and the other
    // two get null.
    if (!wakeHook_ || wakePending_) return nullptr;
    wakePending_ = true;
    return wakeHook_;
  }

  void finished(const Item& item) {
    --running_;
    if (item.barrier) barrierRunning_ = false;
  }

  // The former value of current is put back because a block may drain the main queue itself, which
  // nests runItem calls. The block is released before the caller records the item as finished, so
  // a barrier behind it starts after its captures are gone.
  void runItem(Item& item) {
    QueueState* saved = current;
    current = this;
    runCatching(label_, item.block);
    item.block = nullptr;  // release what the block holds outside the lock
    current = saved;
  }

  void workerLoop() {
    // Linux limits a thread name to 15 characters plus the terminator and refuses longer ones, so
    // the label is cut.
    std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock<std::mutex> guard(mutex_);
    --starting_;
    for (;;) {
      Item item;
      if (!takeNext(item)) {
        if (!waitForWork(guard)) {
          // The count drops under the same lock as the last look at the queue. A submit therefore
          // finds either a waiting worker or one worker fewer, never one that is about to leave.
          --workers_;
          return;
        }
        continue;
      }
      // Taking a block can leave others that may start beside it, so this worker wakes help before
      // it becomes busy.
      kick();
      guard.unlock();
      runItem(item);
      guard.lock();
      finished(item);
      // The finished block frees a slot or lifts a barrier, so several pending blocks may have
      // become startable at once.
      kick();
    }
  }

  // Waits as an idle worker; false when the idle time passed with nothing to do.
  bool waitForWork(std::unique_lock<std::mutex>& guard) {
    // signaled_ counts wake-ups sent but not yet used up. It is capped at the number of workers
    // still waiting, because a higher count would make kick believe that help is on its way. A
    // worker whose wait timed out still stays if a block became startable in the meantime.
    ++idle_;
    auto status = wake_.wait_for(guard, kWorkerIdleTime);
    --idle_;
    if (signaled_ > 0) --signaled_;
    if (signaled_ > idle_) signaled_ = idle_;
    return status == std::cv_status::no_timeout || startable() > 0;
  }

  const std::string label_;
  const size_t width_;
  const bool serial_;
  const Kind kind_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> pending_;
  // Counts blocks being run by workers. The main queue's drains do not touch it.
  size_t running_ = 0;
  bool barrierRunning_ = false;
  size_t workers_ = 0;
  size_t starting_ = 0;
  size_t idle_ = 0;
  size_t signaled_ = 0;
  bool stopRequested_ = false;
  std::shared_ptr<const MainQueueWakeHook> wakeHook_;
  bool wakePending_ = false;
};

thread_local QueueState* QueueState::current = nullptr;

// Runs blocks until the queue is empty, or with untilStopped until a stop is requested, and
// returns how many ran.
size_t QueueState::runMain(bool untilStopped) {
  size_t ran = 0;
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    if (untilStopped) {
      // The handlers run without the lock so that they can submit blocks. The wait below checks
      // its condition first, so a block or stop that arrives meanwhile is not missed. They run
      // again each time the queue has been emptied.
      if (pending_.empty() && !stopRequested_) {
        guard.unlock();
        runMainIdleHandlers();
        guard.lock();
      }
      wake_.wait(guard, [this] { return stopRequested_ || !pending_.empty(); });
      // A stop comes before pending blocks, which remain for the next run. Clearing the flag makes
      // one request end one run, and a request made before the run starts ends it at once.
      if (stopRequested_) {
        stopRequested_ = false;
        return ran;
      }
    } else if (pending_.empty()) {
      return ran;
    }
    Item item = std::move(pending_.front());
    pending_.pop_front();
    // Cleared before the block runs, so that blocks it submits call the wake hook again.
    wakePending_ = false;
    guard.unlock();
    runItem(item);
    ++ran;
    guard.lock();
  }
}

// How many blocks a bounded drain runs between two looks at its deadline.
constexpr size_t kDrainClockStride = 4;

// The deadline is first looked at after four blocks. With ten blocks pending and a deadline
// already past, four run and remaining is true. With maxBlocks at 0 nothing runs and only
// remaining is reported.
MainQueueDrain QueueState::drainMain(size_t maxBlocks, DispatchTime deadline) {
  MainQueueDrain drain;
  std::unique_lock<std::mutex> guard(mutex_);
  wakePending_ = false;
  while (drain.ran < maxBlocks && !pending_.empty()) {
    // The clock is read every few blocks: empty blocks cost less than reading it.
    if (drain.ran % kDrainClockStride == 0 && drain.ran > 0 && deadline != kDispatchForever &&
        DispatchClock::now() >= deadline) {
      break;
    }
    Item item = std::move(pending_.front());
    pending_.pop_front();
    guard.unlock();
    runItem(item);
    ++drain.ran;
    guard.lock();
  }
  drain.remaining = !pending_.empty();
  return drain;
}

namespace {

// The main queue's idle handlers, in registration order.
struct IdleHandlers {
  std::mutex mutex;
  MainIdleHandlerId nextId = 1;
  // Shared pointers let a round keep using its copy of the list while handlers are removed from
  // the original.
  std::vector<std::pair<MainIdleHandlerId, std::shared_ptr<DispatchBlock>>> handlers;

  static IdleHandlers& shared() {
    static IdleHandlers* made = new IdleHandlers;  // lives until exit
    return *made;
  }
  bool registered(MainIdleHandlerId id) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& entry : handlers) {
      if (entry.first == id) return true;
    }
    return false;
  }
};

}  // namespace

// The process-wide timer thread: runs short hand-off functions at their times.
class TimerThread {
 public:
  using Key = std::pair<DispatchTime, uint64_t>;

  static TimerThread& shared() {
    static TimerThread* timers = created() = new TimerThread;  // lives until exit
    return *timers;
  }
  // The timer thread once made, else null (fork support must not make it).
  static TimerThread*& created() {
    // Kept apart from shared() so that the fork handlers can ask whether a timer thread exists
    // without making one.
    static TimerThread* made = nullptr;
    return made;
  }

  void lockForFork() { mutex_.lock(); }
  void unlockInParent() { mutex_.unlock(); }
  // The thread does not survive the fork but its entries do, so it is started again when there are
  // any. It cannot touch the map before the unlock at the end.
  void resetInChild() {
    started_ = false;
    new (&changed_) std::condition_variable();
    if (!entries_.empty()) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    mutex_.unlock();
  }

  Key schedule(DispatchTime when, DispatchBlock fire) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The running number keeps keys unique, so two entries for the same moment both fit in the map
    // and fire in the order they were scheduled.
    Key key{when, nextId_++};
    entries_.emplace(key, std::move(fire));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // The new entry may be due before the one the thread is waiting for, so the thread has to look
    // at the map again.
    changed_.notify_one();
    return key;
  }

  void remove(const Key& key) {
    // Declared outside the locked scope, so what the block holds is released after the unlock. If
    // the entry has already been taken for firing, nothing is removed.
    DispatchBlock dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end()) return;
      dropped = std::move(found->second);
      entries_.erase(found);
    }
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "dispatch.timers");
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(guard);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const DispatchTime due = first->first.first;
      if (due > DispatchClock::now()) {
        if (due == kDispatchForever) {
          changed_.wait(guard);
        } else {
          changed_.wait_until(guard, due);
        }
        // Starts over after a wait rather than firing, because the first entry may have been
        // removed or an earlier one added.
        continue;
      }
      DispatchBlock fire = std::move(first->second);
      entries_.erase(first);
      // The function runs without the lock, because firing a repeating timer schedules its next
      // entry through this same mutex. While it runs, later entries wait, so it should only hand
      // work on.
      guard.unlock();
      runCatching("dispatch.timers", fire);
      fire = nullptr;
      guard.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, DispatchBlock> entries_;
  uint64_t nextId_ = 0;
  bool started_ = false;
};

// Every queue made, so that a fork can bring their state into the child.
class ForkRegistry {
 public:
  static ForkRegistry& shared() {
    static ForkRegistry* registry = [] {
      auto* made = new ForkRegistry;  // lives until exit
      // Registered once, when the first queue is made, because each queue is created through
      // makeQueueState and so through this registry.
      pthread_atfork(&ForkRegistry::prepare, &ForkRegistry::parent, &ForkRegistry::child);
      return made;
    }();
    return *registry;
  }

  std::shared_ptr<QueueState> add(std::shared_ptr<QueueState> queue) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Expired entries are cleared only when the list has reached a threshold that then moves to
    // twice the survivors. If 40 of 64 queues are alive, the next clearing comes at 80, which
    // keeps the cost per added queue small.
    if (queues_.size() >= pruneAt_) {
      std::erase_if(queues_, [](const std::weak_ptr<QueueState>& q) { return q.expired(); });
      pruneAt_ = std::max<size_t>(64, queues_.size() * 2);
    }
    queues_.push_back(queue);
    return queue;
  }

 private:
  // Locks go in the order registry, queues, timer thread. held_ keeps a strong reference to each
  // locked queue, so none can be destroyed while its mutex is held.
  static void prepare() {
    ForkRegistry& registry = shared();
    registry.mutex_.lock();
    for (const auto& weak : registry.queues_) {
      if (auto queue = weak.lock()) {
        queue->lockForFork();
        registry.held_.push_back(std::move(queue));
      }
    }
    if (TimerThread* timers = TimerThread::created()) timers->lockForFork();
  }

  static void parent() {
    ForkRegistry& registry = shared();
    if (TimerThread* timers = TimerThread::created()) timers->unlockInParent();
    for (const auto& queue : registry.held_) queue->unlockInParent();
    registry.held_.clear();
    registry.mutex_.unlock();
  }

  static void child() {
    ForkRegistry& registry = shared();
    // The restarted timer thread may fire at once, but a submit to a queue not yet reset waits for
    // that queue's lock.
    if (TimerThread* timers = TimerThread::created()) timers->resetInChild();
    for (const auto& queue : registry.held_) queue->resetInChild();
    std::vector<std::shared_ptr<QueueState>> held = std::move(registry.held_);
    registry.held_.clear();
    registry.mutex_.unlock();
    // Workers start only after each held queue has been reset and the registry is unlocked, since
    // a restarted block may use other queues or create new ones.
    for (const auto& queue : held) queue->restartInChild();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<QueueState>> queues_;
  std::vector<std::shared_ptr<QueueState>> held_;
  size_t pruneAt_ = 64;
};

std::shared_ptr<QueueState> makeQueueState(const std::string& label, unsigned width, bool serial,
                                           QueueState::Kind kind) {
  return ForkRegistry::shared().add(std::make_shared<QueueState>(label, width, serial, kind));
}

class GroupState {
 public:
  std::mutex mutex;
  std::condition_variable empty;
  // Blocks entered and not yet left. Notifications are stored only while this is above zero.
  long count = 0;
  std::vector<std::pair<DispatchQueue, DispatchBlock>> notifications;
};

class SemaphoreState {
 public:
  explicit SemaphoreState(long value) : value(value) {}
  std::mutex mutex;
  std::condition_variable available;
  long value;
};

// One timer: scheduleLocked puts an entry on the timer thread, the entry calls fire, fire hands
// runHandler to the queue, and a repeating timer schedules its next entry. Each scheduling gets a
// new generation number, so an entry overtaken by a move or a cancel is recognised as stale when
// it fires. The entry holds a reference, so the state lives at least until the entry is gone.
class TimerState : public std::enable_shared_from_this<TimerState> {
 public:
  TimerState(DispatchQueue queue, DispatchClock::duration interval, DispatchBlock handler)
      : queue_(std::move(queue)), interval_(interval), handler_(std::move(handler)) {}

  void scheduleAt(DispatchTime when) {
    std::lock_guard<std::mutex> guard(mutex_);
    scheduleLocked(when);
  }

  // Moves the next firing; a repeating timer goes on at its interval from there.
  void rescheduleAt(DispatchTime when) {
    TimerThread::Key old;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (cancelled_) return;
      old = key_;
      // The new entry is made before the old one is removed. If the timer thread has already taken
      // the old one, its generation no longer matches and it does nothing. A one-shot timer that
      // has fired can be armed again this way.
      scheduleLocked(when);
    }
    TimerThread::shared().remove(old);
  }

  DispatchTime nextFireTime() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // For a one-shot timer that has fired this remains its past time, because key_ is not reset.
    return cancelled_ ? kDispatchForever : key_.first;
  }

  void setLeeway(DispatchClock::duration leeway) {
    std::lock_guard<std::mutex> guard(mutex_);
    leeway_ = leeway;
  }

  DispatchClock::duration leeway() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return leeway_;
  }

  // Does not wait for or interrupt a handler that is already running. One that is still queued
  // sees cancelled_ in runHandler and returns.
  void cancel() {
    TimerThread::Key key;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      key = key_;
    }
    TimerThread::shared().remove(key);
  }

  bool isCancelled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
  }

  uint64_t fireCount() const { return fireCount_.load(); }

 private:
  void scheduleLocked(DispatchTime when) {
    if (cancelled_) return;
    uint64_t generation = ++generation_;
    // Holds mutex_ while taking the timer thread's lock. That is free of deadlock because the
    // timer thread lets go of its own lock before it calls fire.
    key_ = TimerThread::shared().schedule(when, [self = shared_from_this(), when, generation] {
      self->fire(when, generation);
    });
  }

  // Whether the firing scheduled as `generation` is still the timer's next one.
  bool isCurrentFiring(uint64_t generation) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !cancelled_ && generation == generation_;
  }

  // On the timer thread: hand the handler to the queue unless a firing is pending.
  void fire(DispatchTime due, uint64_t generation) {
    if (!isCurrentFiring(generation)) return;
    // At most one handler is queued or running. With a 10 ms interval and a handler that takes 35
    // ms, the firings at 10, 20 and 30 ms are dropped and the one at 40 ms is handed over.
    if (!firing_.exchange(true)) {
      queue_.async([self = shared_from_this()] { self->runHandler(); });
    }
    if (interval_ > DispatchClock::duration::zero()) {
      // Counting from the due time and not from now keeps small delays from adding up. With due
      // 100, interval 10 and now 135, next would be 110, so it becomes 135 and the one after is
      // 145: missed firings are not made up.
      DispatchTime next = due + interval_;
      DispatchTime now = DispatchClock::now();
      std::lock_guard<std::mutex> guard(mutex_);
      // A firing moved meanwhile has been scheduled already.
      if (generation == generation_) scheduleLocked(next < now ? now : next);
    }
  }

  void runHandler() {
    // The destructor clears the flag on every way out, including a cancelled timer and a throwing
    // handler. A flag left set would block all later firings.
    struct ClearFiring {
      std::atomic<bool>& flag;
      ~ClearFiring() { flag.store(false); }
    } clear{firing_};
    if (isCancelled()) return;
    handler_();  // an exception goes to the queue's uncaught handler
    // Reached only when the handler returned normally, so cancelled and throwing runs are not
    // counted.
    fireCount_.fetch_add(1);
  }

  const DispatchQueue queue_;
  const DispatchClock::duration interval_;
  const DispatchBlock handler_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t generation_ = 0;
  DispatchClock::duration leeway_{};
  TimerThread::Key key_{};
  std::atomic<bool> firing_{false};
  std::atomic<uint64_t> fireCount_{0};
};

QueueState* mainState() {
  // Made once and kept until the process exits.
  static std::shared_ptr<QueueState>* const state =
      new std::shared_ptr<QueueState>(makeQueueState("main", 1, true, QueueState::Kind::Main));
  return state->get();
}

}  // namespace dispatch_detail

using dispatch_detail::QueueState;

// ---- DispatchQueue ----

DispatchQueue DispatchQueue::serial(const std::string& label) {
  return DispatchQueue(makeQueueState(label, 1, true, QueueState::Kind::Private));
}

DispatchQueue DispatchQueue::concurrent(const std::string& label, unsigned width) {
  return DispatchQueue(makeQueueState(label, width, false, QueueState::Kind::Private));
}

DispatchQueue DispatchQueue::global(DispatchPriority priority) {
  static const std::shared_ptr<QueueState>* queues = [] {
    auto* made = new std::shared_ptr<QueueState>[4];
    // The order has to match the numeric values of DispatchPriority, which index this array from 0
    // to 3.
    const char* labels[4] = {"global.high", "global.default", "global.low", "global.background"};
    for (int i = 0; i < 4; ++i) {
      made[i] = makeQueueState(labels[i], kDefaultConcurrentWidth, false, QueueState::Kind::Global);
    }
    return made;
  }();
  return DispatchQueue(queues[static_cast<int>(priority)]);
}

DispatchQueue DispatchQueue::main() { return DispatchQueue(dispatch_detail::mainState()->shared_from_this()); }

DispatchQueue DispatchQueue::current() {
  // Inside a block this is the block's queue. Outside one, the process's first thread counts as
  // being on the main queue, and other threads get an empty handle.
  QueueState* state = QueueState::current;
  if (state == nullptr) return isMainThread() ? main() : DispatchQueue();
  return DispatchQueue(state->shared_from_this());
}

const std::string& DispatchQueue::label() const {
  // Never destroyed: threads still at work while the process exits use it.
  static const std::string& none = *new std::string;
  return state_ ? state_->label() : none;
}

bool DispatchQueue::isSerial() const { return state_ && state_->isSerial(); }
bool DispatchQueue::isMain() const { return state_ && state_->isMain(); }

bool DispatchQueue::isCurrent() const {
  if (!state_) return false;
  if (QueueState::current == state_.get()) return true;
  return state_->isMain() && QueueState::current == nullptr && isMainThread();
}

void DispatchQueue::async(DispatchBlock block) const {
  if (!state_) throw std::logic_error("dispatch on no queue");
  state_->submit(std::move(block), false);
}

namespace {

// Runs a block on a queue and waits; the block's exception comes back to the caller.
void submitAndWait(const std::shared_ptr<QueueState>& state, const DispatchBlock& block, bool barrier) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  };
  // Shared with the submitted block, which still uses the mutex after it has set finished; the
  // caller may already have returned by then.
  auto wait = std::make_shared<Wait>();
  // The block can be captured by reference because the caller does not return before it has run.
  // Its exception is caught here, before runCatching could report it, and is visible to the caller
  // because finished is set afterwards under the mutex.
  state->submit(
      [wait, &block] {
        try {
          block();
        } catch (...) {
          wait->error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(wait->mutex);
        wait->finished = true;
        wait->done.notify_all();
      },
      barrier);
  std::unique_lock<std::mutex> guard(wait->mutex);
  wait->done.wait(guard, [&] { return wait->finished; });
  if (wait->error) std::rethrow_exception(wait->error);
}

}  // namespace

void DispatchQueue::sync(const DispatchBlock& block) const {
  if (!state_) throw std::logic_error("dispatch on no queue");
  // Waiting for one's own serial queue would never end, so that throws, also for the main thread
  // calling sync on the main queue outside a block. On a concurrent queue the block simply runs in
  // place, without taking a slot.
  if (isCurrent()) {
    if (state_->isSerial()) throw std::logic_error("sync onto the serial queue \"" + label() + "\" from itself");
    block();
    return;
  }
  submitAndWait(state_, block, false);
}

void DispatchQueue::barrierAsync(DispatchBlock block) const {
  if (!state_) throw std::logic_error("dispatch on no queue");
  state_->submit(std::move(block), true);
}

void DispatchQueue::barrierSync(const DispatchBlock& block) const {
  if (!state_) throw std::logic_error("dispatch on no queue");
  // A barrier waits until running blocks have ended, and the caller is one of them, so this is
  // refused on concurrent queues too.
  if (isCurrent()) throw std::logic_error("barrier sync onto the queue \"" + label() + "\" from itself");
  submitAndWait(state_, block, true);
}

void DispatchQueue::after(DispatchClock::duration delay, DispatchBlock block) const {
  at(DispatchClock::now() + delay, std::move(block));
}

void DispatchQueue::at(DispatchTime when, DispatchBlock block) const {
  // Checked here because an exception on the timer thread would not reach the caller.
  if (!state_) throw std::logic_error("dispatch on no queue");
  dispatch_detail::TimerThread::shared().schedule(
      when, [state = state_, block = std::move(block)]() mutable { state->submit(std::move(block), false); });
}

// ---- main queue ----

void dispatchMain() {
  // Never returns: stopMainQueue ends one run and the loop begins the next.
  for (;;) dispatch_detail::mainState()->runMain(true);
}

void runMainQueueUntilStopped() { dispatch_detail::mainState()->runMain(true); }
size_t drainMainQueue() { return dispatch_detail::mainState()->runMain(false); }
MainQueueDrain drainMainQueue(size_t maxBlocks, DispatchTime deadline) {
  return dispatch_detail::mainState()->drainMain(maxBlocks, deadline);
}
void setMainQueueWakeHook(MainQueueWakeHook hook) { dispatch_detail::mainState()->setWakeHook(std::move(hook)); }

MainIdleHandlerId addMainIdleHandler(DispatchBlock handler) {
  auto& idle = dispatch_detail::IdleHandlers::shared();
  std::lock_guard<std::mutex> guard(idle.mutex);
  MainIdleHandlerId id = idle.nextId++;
  idle.handlers.emplace_back(id, std::make_shared<DispatchBlock>(std::move(handler)));
  return id;
}

void removeMainIdleHandler(MainIdleHandlerId id) {
  auto& idle = dispatch_detail::IdleHandlers::shared();
  // Declared before the guard, so it is destroyed after it, when the mutex is already released.
  std::shared_ptr<DispatchBlock> dropped;  // released outside the lock
  std::lock_guard<std::mutex> guard(idle.mutex);
  for (auto it = idle.handlers.begin(); it != idle.handlers.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      idle.handlers.erase(it);
      break;
    }
  }
}

void runMainIdleHandlers() {
  auto& idle = dispatch_detail::IdleHandlers::shared();
  std::vector<std::pair<MainIdleHandlerId, std::shared_ptr<DispatchBlock>>> handlers;
  {
    std::lock_guard<std::mutex> guard(idle.mutex);
    if (idle.handlers.empty()) return;
    // The round works on a copy, so handlers may add or remove handlers without holding up or
    // upsetting the loop. One added during a round is first called in the next.
    handlers = idle.handlers;
  }
  for (const auto& [id, handler] : handlers) {
    // A handler removed by an earlier one of this round is not called.
    if (!idle.registered(id)) continue;
    dispatch_detail::runCatching("main.idle", *handler);
  }
}
void stopMainQueue() { dispatch_detail::mainState()->stopMain(); }

// On Linux only the first thread's id equals the process id. In a forked child that is the thread
// that called fork, whichever it was in the parent.
bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void setDispatchUncaughtHandler(DispatchUncaughtHandler handler) {
  std::lock_guard<std::mutex> guard(dispatch_detail::handlerMutex());
  dispatch_detail::uncaughtHandler() = std::move(handler);
}

// ---- DispatchGroup ----

DispatchGroup::DispatchGroup() : state_(std::make_shared<dispatch_detail::GroupState>()) {}

void DispatchGroup::enter() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() const {
  std::shared_ptr<dispatch_detail::GroupState> state = state_;  // a woken waiter may drop its handle
  std::vector<std::pair<DispatchQueue, DispatchBlock>> ready;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->count <= 0) throw std::logic_error("dispatch group left more often than entered");
    if (--state->count > 0) return;
    // The list is taken out under the lock and submitted after it, so each notification goes out
    // once and the group can be used again at once.
    ready.swap(state->notifications);
    state->empty.notify_all();
  }
  for (auto& [queue, block] : ready) queue.async(std::move(block));
}

void DispatchGroup::async(const DispatchQueue& queue, DispatchBlock block) const {
  // Entered before the block is submitted, so a wait right after this call cannot find the count
  // at zero while the block is still pending.
  enter();
  DispatchGroup group = *this;
  try {
    queue.async([group, block = std::move(block)] {
      // A destructor does the leaving so that a throwing block counts as finished too; otherwise
      // waiters would hang.
      struct Leave {
        const DispatchGroup& group;
        ~Leave() { group.leave(); }
      } leave{group};
      block();
    });
  } catch (...) {
    // The block was not accepted, so its own leave will not run and the count is taken back here.
    leave();
    throw;
  }
}

void DispatchGroup::notify(const DispatchQueue& queue, DispatchBlock block) const {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Checked under the same lock that leave uses, so a notification is either stored before the
    // count reaches zero or submitted directly below.
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

void DispatchGroup::wait() const { waitUntil(kDispatchForever); }

bool DispatchGroup::waitFor(DispatchClock::duration timeout) const {
  return waitUntil(DispatchClock::now() + timeout);
}

bool DispatchGroup::waitUntil(DispatchTime deadline) const {
  std::unique_lock<std::mutex> guard(state_->mutex);
  return dispatch_detail::waitUntilOrForever(state_->empty, guard, deadline, [&] { return state_->count == 0; });
}

// ---- DispatchSemaphore ----

DispatchSemaphore::DispatchSemaphore(long initialValue)
    : state_(std::make_shared<dispatch_detail::SemaphoreState>(initialValue)) {}

// The state is held locally and the waiter woken under the mutex: a woken waiter may
// drop its handle at once.
void DispatchSemaphore::signal() const {
  std::shared_ptr<dispatch_detail::SemaphoreState> state = state_;
  std::lock_guard<std::mutex> guard(state->mutex);
  ++state->value;
  state->available.notify_one();
}

void DispatchSemaphore::wait() const { waitUntil(kDispatchForever); }

bool DispatchSemaphore::waitFor(DispatchClock::duration timeout) const {
  return waitUntil(DispatchClock::now() + timeout);
}

bool DispatchSemaphore::waitUntil(DispatchTime deadline) const {
  std::unique_lock<std::mutex> guard(state_->mutex);
  // The check and the decrement happen under one guard, so two waiters cannot take the same
  // signal. A timeout leaves the value as it is. Starting from -1, two signals are needed before a
  // waiter passes.
  if (!dispatch_detail::waitUntilOrForever(state_->available, guard, deadline, [&] { return state_->value > 0; })) {
    return false;
  }
  --state_->value;
  return true;
}

// ---- DispatchTimer ----

DispatchTimer DispatchTimer::oneShot(const DispatchQueue& queue, DispatchClock::duration delay,
                                     DispatchBlock handler) {
  DispatchTimer timer;
  timer.state_ = std::make_shared<dispatch_detail::TimerState>(queue, DispatchClock::duration::zero(),
                                                                std::move(handler));
  // Scheduling is a separate step after construction because it uses shared_from_this, which needs
  // a shared_ptr that already owns the state.
  timer.state_->scheduleAt(DispatchClock::now() + delay);
  return timer;
}

DispatchTimer DispatchTimer::repeating(const DispatchQueue& queue, DispatchClock::duration firstDelay,
                                       DispatchClock::duration interval, DispatchBlock handler) {
  // An interval of zero marks a one-shot timer inside TimerState, so it cannot be accepted here.
  if (interval <= DispatchClock::duration::zero()) throw std::invalid_argument("timer interval must be positive");
  DispatchTimer timer;
  timer.state_ = std::make_shared<dispatch_detail::TimerState>(queue, interval, std::move(handler));
  timer.state_->scheduleAt(DispatchClock::now() + firstDelay);
  return timer;
}

void DispatchTimer::cancel() const {
  if (state_) state_->cancel();
}

// A handle without a timer counts as cancelled, in line with nextFireTime, which gives
// kDispatchForever in both cases.
bool DispatchTimer::isCancelled() const { return !state_ || state_->isCancelled(); }

uint64_t DispatchTimer::fireCount() const { return state_ ? state_->fireCount() : 0; }

DispatchTime DispatchTimer::nextFireTime() const { return state_ ? state_->nextFireTime() : kDispatchForever; }

void DispatchTimer::setNextFireTime(DispatchTime when) const {
  if (state_) state_->rescheduleAt(when);
}

void DispatchTimer::setLeeway(DispatchClock::duration leeway) const {
  if (state_) state_->setLeeway(leeway);
}

DispatchClock::duration DispatchTimer::leeway() const { return state_ ? state_->leeway() : DispatchClock::duration{}; }

}  // namespace kavrell
