// WBSequentialJob: a job handed back by a WBSequentialJobSupervisor; waitUntilFinished
// is the job's own wait.
//
// WBSequentialJobSupervisor: serves one producer that starts jobs and calls finish()
// at the end, and one consumer that loops on nextJob() until it answers null and so
// receives each job finished and in start order. With a batch limit n, a producer
// that finds n or more jobs not yet collected waits until the consumer has caught up.
// The list of started jobs is dead after finish() or shutdown(); it is not reused.
#pragma once

#include "foundation/BlockingFIFO.h"
#include "foundation/WBJob.h"

namespace kavrell {

class WBSequentialJob : public WBJob {
 public:
  WBSequentialJob() = default;
  void jobComplete() override {}
};

class WBSequentialJobSupervisor : public WBJobSupervisor {
 public:
  // Unbounded list of started jobs.
  WBSequentialJobSupervisor();
  explicit WBSequentialJobSupervisor(uint64_t batchLimit);
  ~WBSequentialJobSupervisor() override;

  void finish() override;
  void shutdown() override;
  void startJob(const WBJobRef& job) override;
  void startJobs(const std::vector<WBJobRef>& jobs) override;
  // The oldest started job once it has finished; null once the list is dead and empty.
  WBJobRef nextJob() override;

 private:
  BlockingFIFO<WBJobRef> orderedJobs_;
};

}  // namespace kavrell
