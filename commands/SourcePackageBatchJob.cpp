#include "commands/SourcePackageBatchJob.h"

namespace kavrell {

void SourcePackageBatchJob::add(SourcePackageJobRef job, uint64_t physicalLength) {
  envelopeJobs_.push_back(std::move(job));
  byteCount_ += physicalLength;
}

// Each envelope job keeps its own failure, so one bad record does not stop the rest.
void SourcePackageBatchJob::perform() {
  for (const SourcePackageJobRef& job : envelopeJobs_) {
    if (isCancelled()) return;
    job->main();
  }
}

}  // namespace kavrell
