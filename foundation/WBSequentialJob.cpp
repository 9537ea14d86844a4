/*
 * Starts jobs through the base supervisor and also lists them in start order, so results are
 * collected in that order even when a later job ends first. Both start methods wait on the list,
 * start the work, then append it; nextJob pops one entry and waits for that job.
 */
#include "foundation/WBSequentialJob.h"

#include "foundation/Process.h"

namespace kavrell {

namespace {
uint64_t optimalConcurrency() {
  int count = Process::optimalConcurrentQueueSize();
  // A count of 0 or below becomes 1; converted directly, -1 would turn into an enormous limit.
  return count > 0 ? uint64_t(count) : 1;
}
}  // namespace

WBSequentialJobSupervisor::WBSequentialJobSupervisor() : WBSequentialJobSupervisor(BlockingFIFO<WBJobRef>::kUnbounded) {}

WBSequentialJobSupervisor::WBSequentialJobSupervisor(uint64_t batchLimit) : orderedJobs_(batchLimit) {
  setMaxConcurrentJobs(optimalConcurrency());
}

WBSequentialJobSupervisor::~WBSequentialJobSupervisor() { WBSequentialJobSupervisor::shutdown(); }

void WBSequentialJobSupervisor::startJob(const WBJobRef& job) {
  orderedJobs_.waitUntilCaughtUp();
  // Only a job that was started goes on the list: a consumer waits for it to finish.
  if (addJob(job)) orderedJobs_.push(job);
}

void WBSequentialJobSupervisor::startJobs(const std::vector<WBJobRef>& jobs) {
  orderedJobs_.waitUntilCaughtUp();
  std::vector<WBJobRef> started;
  // Null references are left out: a null popped by the consumer would read as the end.
  for (const WBJobRef& job : jobs) {
    if (job) started.push_back(job);
  }
  if (addJobs(started)) orderedJobs_.pushArray(std::move(started));
}

WBJobRef WBSequentialJobSupervisor::nextJob() {
  WBJobRef job = orderedJobs_.pop();
  if (job) job->waitUntilFinished();
  return job;
}

void WBSequentialJobSupervisor::finish() {
  WBJobSupervisor::finish();
  orderedJobs_.waitUntilEmpty();
  orderedJobs_.kill();
}

void WBSequentialJobSupervisor::shutdown() {
  orderedJobs_.kill();
  WBJobSupervisor::shutdown();
}

}  // namespace kavrell
