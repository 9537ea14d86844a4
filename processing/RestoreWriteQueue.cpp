/*
 * Runs jobs on worker threads and carries their results back to the walk's thread as completions.
 * submit() counts a job in, the worker runs it and stores its completion in the batch, and
 * runCompletions() later takes the stored ones out and calls them on its caller's thread. mutex_
 * guards the counts and stored completions, and changed_ is signalled as each job ends; walk_ is a
 * separate lock that waitUntil() gives up while it sleeps. The deque of waiting folders has no
 * lock, so it must stay with the walk's thread.
 */
#include "processing/RestoreWriteQueue.h"

#include <algorithm>
#include <exception>

namespace kavrell {

namespace {

// Jobs waiting or running per worker before submit() holds the walk back: enough that
// no worker idles while the walk prepares the next files.
constexpr size_t kJobsPerWorker = 4;

}  // namespace

RestoreWriteQueue::WalkHold::WalkHold(RestoreWriteQueue& queue)
    : queue_(queue), outer_(queue.walker_ != std::this_thread::get_id()) {
  if (!outer_) return;
  queue_.walk_.lock();
  queue_.walker_ = std::this_thread::get_id();
}

RestoreWriteQueue::WalkHold::~WalkHold() {
  if (!outer_) return;
  // Cleared before the unlock: once walk_ is free another thread may take it and store its own id,
  // which a later clear would wipe.
  queue_.walker_ = std::thread::id();
  queue_.walk_.unlock();
}

// width_ must stay declared before workers_, which is built from the width already resolved here.
RestoreWriteQueue::RestoreWriteQueue(unsigned width)
    : width_(width ? width : defaultWidth()), workers_(DispatchQueue::concurrent("restore.files", width_)) {}

RestoreWriteQueue::~RestoreWriteQueue() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return inFlight_ == 0; });
}

// hardware_concurrency() may answer 0 when the count is unknown; the clamp turns that into 2,
// leaves 12 alone and cuts 64 to 16.
unsigned RestoreWriteQueue::defaultWidth() { return std::clamp(std::thread::hardware_concurrency(), 2u, 16u); }

void RestoreWriteQueue::waitUntil(const std::function<bool()>& ready) {
  {
    std::lock_guard lock(mutex_);
    if (ready()) return;
  }
  // A job may be blocked on walk_; were the walk to sleep holding it, that job could not end and
  // the wait would not either.
  const bool walking = walker_ == std::this_thread::get_id();
  if (walking) {
    walker_ = std::thread::id();
    walk_.unlock();
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, ready);
  }
  if (walking) {
    walk_.lock();
    walker_ = std::this_thread::get_id();
  }
}

std::exception_ptr RestoreWriteQueue::runCompletions(Batch& batch) {
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the completions run without mutex_, and workers can go on recording ended
    // jobs meanwhile.
    done.swap(batch.done_);
  }
  std::exception_ptr first;
  for (auto& completion : done) {
    try {
      if (completion) completion();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

void RestoreWriteQueue::submit(const std::shared_ptr<Batch>& batch, Job job) {
  if (auto failure = runCompletions(*batch)) std::rethrow_exception(failure);
  // The count spans all batches: with two workers the limit is 8, so a ninth job waits until one
  // ends.
  waitUntil([this] { return inFlight_ < size_t(width_) * kJobsPerWorker; });
  if (stopped_) return;
  {
    // Counted before the hand-over, since a worker could otherwise end the job and count it down
    // first.
    std::lock_guard lock(mutex_);
    ++inFlight_;
    ++batch->pending_;
  }
  workers_.async([this, batch, job = std::move(job)]() mutable {
    Completion completion;
    try {
      if (!stopped_) completion = job();
    } catch (...) {
      completion = [failure = std::current_exception()] { std::rethrow_exception(failure); };
    }
    // What the job holds goes here, before the walk learns it ended: nothing of the
    // walk's may end its life on a worker.
    job = nullptr;
    std::lock_guard lock(mutex_);
    batch->done_.push_back(std::move(completion));
    --batch->pending_;
    --inFlight_;
    // Signalled under the lock, so the destructor cannot see zero jobs and destroy changed_ while
    // it is still in use.
    changed_.notify_all();
  });
}

void RestoreWriteQueue::finish(Batch& batch) {
  waitUntil([&batch] { return batch.pending_ == 0; });
  if (auto failure = runCompletions(batch)) std::rethrow_exception(failure);
}

void RestoreWriteQueue::finishLater(std::shared_ptr<Batch> batch, std::function<void()> last) {
  // Queued before older folders are finished: if one of those raises, this batch is still in the
  // deque for dropWaitingFolders() to await.
  waitingFolders_.push_back({std::move(batch), std::move(last)});
  while (waitingFolders_.size() > kFoldersWaiting) finishOldestFolder();
  finishReadyFolders();
}

bool RestoreWriteQueue::jobsEnded(const Batch& batch) {
  std::lock_guard lock(mutex_);
  return batch.pending_ == 0;
}

void RestoreWriteQueue::finishReadyFolders() {
  while (!waitingFolders_.empty() && jobsEnded(*waitingFolders_.front().batch)) finishOldestFolder();
}

void RestoreWriteQueue::finishAllFolders() {
  while (!waitingFolders_.empty()) finishOldestFolder();
}

void RestoreWriteQueue::finishOldestFolder() {
  // Taken off first: a folder whose finishing raises is not finished twice.
  WaitingFolder folder = std::move(waitingFolders_.front());
  waitingFolders_.pop_front();
  finish(*folder.batch);
  if (folder.last) folder.last();
}

void RestoreWriteQueue::dropWaitingFolders() noexcept {
  while (!waitingFolders_.empty()) {
    WaitingFolder folder = std::move(waitingFolders_.front());
    waitingFolders_.pop_front();
    finishQuietly(*folder.batch);
  }
}

void RestoreWriteQueue::finishQuietly(Batch& batch) noexcept {
  try {
    waitUntil([&batch] { return batch.pending_ == 0; });
    // The completions still run here; only the failure they answer is discarded.
    runCompletions(batch);
  } catch (...) {
    // Leaving already: the failure that is on its way out is the one reported.
  }
}

}  // namespace kavrell
