// WBJob: one unit of work run by a WBJobSupervisor. Subclasses override perform (the
// work) and jobComplete (called after perform, also when the job was cancelled and
// perform skipped). An exception of perform is dropped: subclasses keep their own
// failures. A job is started once; it is shared (shared_ptr) between the supervisor,
// its starter and whoever waits for it, from any thread.
//
// WBJobSupervisor: runs jobs on the default-priority global queue, at most
// maxConcurrentJobs at a time, in start order. Active from construction until
// shutdown() (or destruction); later starts are ignored. Jobs already queued at
// shutdown are cancelled, and still complete (jobComplete runs) in the background.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavrell {

class WBJob : public std::enable_shared_from_this<WBJob> {
 public:
  WBJob() = default;
  virtual ~WBJob();
  WBJob(const WBJob&) = delete;
  WBJob& operator=(const WBJob&) = delete;

  // The body: perform unless cancelled (its exception dropped), then jobComplete.
  void main();
  virtual void perform() {}
  virtual void jobComplete() {}

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }
  bool isFinished() const;
  // Waits until the job has run (main returned). A job never started never finishes.
  virtual void waitUntilFinished();

  // Runs main and marks the job finished; used by the supervisor.
  void run();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex finishMutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;
};

using WBJobRef = std::shared_ptr<WBJob>;

class WBJobSupervisor {
 public:
  WBJobSupervisor();
  // Shuts down.
  virtual ~WBJobSupervisor();
  WBJobSupervisor(const WBJobSupervisor&) = delete;
  WBJobSupervisor& operator=(const WBJobSupervisor&) = delete;

  std::string name() const;
  void setName(const std::string& name);
  // Jobs started and not yet finished.
  uint64_t jobCount() const;
  uint64_t maxConcurrentJobs() const;
  void setMaxConcurrentJobs(uint64_t count);
  bool isFinished() const;
  // Waits until every started job has finished; the supervisor stays usable.
  virtual void finish();
  void cancelAllJobs();
  bool isActive() const;
  virtual void shutdown();
  virtual void startJob(const WBJobRef& job);
  virtual void startJobs(const std::vector<WBJobRef>& jobs);
  // Null here.
  virtual WBJobRef nextJob();

  struct Queue;

 protected:
  // Adds the job unless shut down; whether it was added.
  bool addJob(const WBJobRef& job);
  bool addJobs(const std::vector<WBJobRef>& jobs);
  void shutdownBase();

 private:
  std::shared_ptr<Queue> queue_;
  mutable std::mutex shutdownLock_;
  bool isShutdown_ = false;
};

}  // namespace kavrell
