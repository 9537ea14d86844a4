// RestoreWriteQueue: the worker threads that write a restore's files while its walk goes
// on. The walk (one thread, the command's) decides what happens to each file and hands
// the writing of its content and metadata to the queue as a job; a job answers a
// completion, which the walk's thread runs later (the statistics, the status, what is
// logged about the file, a failure to raise), so that the walk's own objects are only
// ever touched by the walk's thread.
//
// Jobs are grouped in batches, one per folder: finish() waits for every job of a batch
// and runs its completions, so a folder gets its own metadata only after everything
// inside it is written. submit() holds the walk back while more jobs wait than the
// workers can take soon, so memory stays bounded however wide a folder is.
//
// A folder need not hold the walk until its files are written: finishLater() keeps its
// batch with the folder's last step (its metadata) and the walk goes on to the next
// folder, so the files of many small folders are written side by side. Waiting folders
// finish in the order they were handed in, each once its jobs have ended; the walk
// hands a folder in only after every folder below it, so a folder never finishes before
// what it holds. At most kFoldersWaiting wait (each keeps its folder open): one more
// makes the walk finish the oldest first.
//
// The walk lock: the walk's thread holds it while it works (WalkHold, taken by the top
// of the walk) and gives it up only while it waits in submit() or finish(); a job takes
// it for the few steps that must use the walk's objects (a problem log line, say).
//
// Ownership and threads: held by the restore's context; submit, finish and the hold
// belong to the walk's thread; jobs run on the queue's workers. The destructor waits
// for every job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {

class RestoreWriteQueue {
 public:
  // Runs on the walk's thread; may raise (the failure the job met).
  using Completion = std::function<void()>;
  // Runs on a worker. An exception it raises is raised by its completion.
  using Job = std::function<Completion()>;

  class Batch {
   private:
    friend class RestoreWriteQueue;
    size_t pending_ = 0;
    std::vector<Completion> done_;
  };

  // Holds the walk lock for the walk's thread from construction to destruction (a
  // hold inside another of the same thread adds nothing).
  class WalkHold {
   public:
    explicit WalkHold(RestoreWriteQueue& queue);
    ~WalkHold();
    WalkHold(const WalkHold&) = delete;
    WalkHold& operator=(const WalkHold&) = delete;

   private:
    RestoreWriteQueue& queue_;
    bool outer_ = false;
  };

  // `width` workers (defaultWidth() when 0).
  explicit RestoreWriteQueue(unsigned width = 0);
  ~RestoreWriteQueue();
  RestoreWriteQueue(const RestoreWriteQueue&) = delete;
  RestoreWriteQueue& operator=(const RestoreWriteQueue&) = delete;

  // One worker per processor, at least two and at most sixteen.
  static unsigned defaultWidth();
  unsigned width() const { return width_; }

  std::shared_ptr<Batch> makeBatch() const { return std::make_shared<Batch>(); }
  // Runs the batch's completions that are ready, then queues the job (waiting first
  // while the queue is full); once stopped, drops it.
  void submit(const std::shared_ptr<Batch>& batch, Job job);
  // Waits for every job of the batch and runs the completions in the order the jobs
  // ended; when some raise, all still run and the first failure is raised after them.
  void finish(Batch& batch);
  // The same on a way out that raises already: failures are dropped.
  void finishQuietly(Batch& batch) noexcept;

  // ---- Folders that finish after the walk has left them (the walk's thread only) ----
  static constexpr size_t kFoldersWaiting = 256;
  // Keeps the batch; once its jobs have ended, finish() runs and then `last`. Finishes
  // the oldest folders first while too many wait, then those that are ready; raises
  // what their finishing raises.
  void finishLater(std::shared_ptr<Batch> batch, std::function<void()> last);
  // Finishes the waiting folders, oldest first, up to the first whose jobs still run.
  void finishReadyFolders();
  // Waits for and finishes every waiting folder.
  void finishAllFolders();
  // On a way out that raises already: waits for the waiting folders' jobs and drops
  // their last steps and failures.
  void dropWaitingFolders() noexcept;
  size_t foldersWaiting() const { return waitingFolders_.size(); }

  // A job met a failure that ends the restore: jobs not started yet are dropped, and
  // submit() queues no more (the failure itself comes with its job's completion).
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // The lock a job takes to use the walk's objects.
  std::mutex& walkLock() { return walk_; }

 private:
  // Waits until ready() (checked under mutex_), giving the walk lock up meanwhile when
  // the calling thread holds it.
  void waitUntil(const std::function<bool()>& ready);
  // Runs the batch's finished completions; answers the first failure (or null).
  std::exception_ptr runCompletions(Batch& batch);
  bool jobsEnded(const Batch& batch);
  void finishOldestFolder();

  struct WaitingFolder {
    std::shared_ptr<Batch> batch;
    std::function<void()> last;
  };

  const unsigned width_;
  DispatchQueue workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t inFlight_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex walk_;
  std::atomic<std::thread::id> walker_;
  std::deque<WaitingFolder> waitingFolders_;
};

}  // namespace kavrell
