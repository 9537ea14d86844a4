#include "commands/SourcePackageBatchJob.h"

#include "catalog/layer/FilePackage.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

void SourcePackageBatchJob::add(SourcePackageJobRef job, uint64_t physicalLength) {
  envelopeJobs_.push_back(std::move(job));
  byteCount_ += physicalLength;
}

// Each envelope job keeps its own failure, so one bad record does not stop the rest.
void SourcePackageBatchJob::perform() {
  if (summarizeFiles_) fileSummaries_.resize(envelopeJobs_.size());
  for (size_t i = 0; i < envelopeJobs_.size(); ++i) {
    if (isCancelled()) return;
    const SourcePackageJobRef& job = envelopeJobs_[i];
    job->main();
    if (!summarizeFiles_ || !job->package() || job->package()->type() != kPackageTypeFile) continue;
    if (auto file = std::dynamic_pointer_cast<FilePackage>(job->package())) {
      fileSummaries_[i] = ScannedFileForks::summarize(*file);
    }
  }
}

}  // namespace kavrell
