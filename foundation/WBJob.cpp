/*
 * Runs jobs in the background and lets other threads wait for one job or for all of them. A
 * started job goes from addJob into the queue's waiting list, moves to running when the limit
 * allows, and is run by a block on the global queue; when it ends, finished takes it off and
 * starts the next. Cancelling only sets a flag on the job, so a cancelled job takes the same path
 * and skips perform. Where two locks are needed, shutdownLock_ is taken before the queue's mutex.
 */
#include "foundation/WBJob.h"

#include <deque>

#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "platform/Dispatch.h"

namespace kavrell {

// ---- WBJob ----

WBJob::~WBJob() = default;

void WBJob::main() {
  if (!isCancelled()) {
    try {
      perform();
    } catch (...) {
      // Dropped on purpose: a job keeps its own failures.
    }
  }
  // Outside the try, so an exception of jobComplete leaves main and is logged by run.
  jobComplete();
}

void WBJob::run() {
  try {
    main();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  } catch (...) {
    Logr::log(kLogDebug, "job completion raised a non-standard exception");
  }
  // Reached after a logged exception too, so waiters wake whether or not jobComplete threw. The
  // queue still counts the job for a moment after this, until finished removes it.
  std::lock_guard<std::mutex> guard(finishMutex_);
  finished_ = true;
  finishedChanged_.notify_all();
}

bool WBJob::isFinished() const {
  std::lock_guard<std::mutex> guard(finishMutex_);
  return finished_;
}

void WBJob::waitUntilFinished() {
  std::unique_lock<std::mutex> guard(finishMutex_);
  finishedChanged_.wait(guard, [this] { return finished_; });
}

// ---- the supervisor's operation queue ----

// Jobs waiting and running. Blocks on the global queue hold it, so it outlives a
// supervisor that is destroyed while jobs still run.
struct WBJobSupervisor::Queue : std::enable_shared_from_this<WBJobSupervisor::Queue> {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<WBJobRef> waiting;
  std::vector<WBJobRef> running;
  uint64_t maxConcurrent;
  std::string name;

  // The default limit lets the system's processor count decide.
  Queue() {
    int cpus = Process::cpuCount();
    maxConcurrent = cpus > 0 ? uint64_t(cpus) : 1;
  }

  void add(const WBJobRef& job) {
    std::lock_guard<std::mutex> guard(mutex);
    waiting.push_back(job);
    startWaiting();
  }

  // Starts waiting jobs up to the limit. Holds mutex.
  void startWaiting() {
    // With a limit of 2 and five jobs added, two go to the global queue and three stay in waiting
    // until finished or a higher limit calls this again.
    while (!waiting.empty() && running.size() < maxConcurrent) {
      WBJobRef job = std::move(waiting.front());
      waiting.pop_front();
      running.push_back(job);
      DispatchQueue::global(DispatchPriority::Default).async([self = shared_from_this(), job] {
        job->run();
        self->finished(job);
      });
    }
  }

  void finished(const WBJobRef& job) {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (*it == job) {
        running.erase(it);
        break;
      }
    }
    // The freed slot is refilled before the idle test, so waitUntilIdle wakes only when nothing is
    // left to start.
    startWaiting();
    if (running.empty() && waiting.empty()) idle.notify_all();
  }

  uint64_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return waiting.size() + running.size();
  }

  void waitUntilIdle() {
    std::unique_lock<std::mutex> guard(mutex);
    idle.wait(guard, [this] { return running.empty() && waiting.empty(); });
  }

  void cancelAll() {
    std::lock_guard<std::mutex> guard(mutex);
    // Cancelled jobs stay listed and still pass through run; dropping them here would leave their
    // waiters blocked and jobComplete uncalled.
    for (const WBJobRef& job : waiting) job->cancel();
    for (const WBJobRef& job : running) job->cancel();
  }
};

// ---- WBJobSupervisor ----

WBJobSupervisor::WBJobSupervisor() : queue_(std::make_shared<Queue>()) {}

WBJobSupervisor::~WBJobSupervisor() { shutdownBase(); }

std::string WBJobSupervisor::name() const {
  std::lock_guard<std::mutex> guard(queue_->mutex);
  return queue_->name;
}

void WBJobSupervisor::setName(const std::string& name) {
  std::lock_guard<std::mutex> guard(queue_->mutex);
  queue_->name = name;
}

uint64_t WBJobSupervisor::jobCount() const { return queue_->count(); }

uint64_t WBJobSupervisor::maxConcurrentJobs() const {
  std::lock_guard<std::mutex> guard(queue_->mutex);
  return queue_->maxConcurrent;
}

void WBJobSupervisor::setMaxConcurrentJobs(uint64_t count) {
  std::lock_guard<std::mutex> guard(queue_->mutex);
  queue_->maxConcurrent = count == 0 ? 1 : count;
  // A raised limit takes effect at once. A lowered one stops no running job; new ones start only
  // when running has shrunk below it.
  queue_->startWaiting();
}

bool WBJobSupervisor::isFinished() const { return jobCount() == 0; }

void WBJobSupervisor::finish() { queue_->waitUntilIdle(); }

void WBJobSupervisor::cancelAllJobs() { queue_->cancelAll(); }

bool WBJobSupervisor::isActive() const {
  std::lock_guard<std::mutex> guard(shutdownLock_);
  return !isShutdown_;
}

void WBJobSupervisor::shutdown() { shutdownBase(); }

void WBJobSupervisor::shutdownBase() {
  {
    std::lock_guard<std::mutex> guard(shutdownLock_);
    isShutdown_ = true;
  }
  cancelAllJobs();
}

// The shut-down lock is held while adding, so a shutdown that follows cancels the job.
bool WBJobSupervisor::addJob(const WBJobRef& job) {
  std::lock_guard<std::mutex> guard(shutdownLock_);
  if (!job || isShutdown_) return false;
  queue_->add(job);
  return true;
}

bool WBJobSupervisor::addJobs(const std::vector<WBJobRef>& jobs) {
  std::lock_guard<std::mutex> guard(shutdownLock_);
  if (isShutdown_) return false;
  for (const WBJobRef& job : jobs) {
    // Null entries are skipped and the answer is still true. One lock spans the loop, so a
    // shutdown cannot fall in the middle of a batch.
    if (job) queue_->add(job);
  }
  return true;
}

void WBJobSupervisor::startJob(const WBJobRef& job) { addJob(job); }

void WBJobSupervisor::startJobs(const std::vector<WBJobRef>& jobs) { addJobs(jobs); }

WBJobRef WBJobSupervisor::nextJob() { return nullptr; }

}  // namespace kavrell
