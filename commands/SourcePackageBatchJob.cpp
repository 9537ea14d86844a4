#include "commands/SourcePackageBatchJob.h"

#include "catalog/layer/FilePackage.h"
#include "commands/LayerReconstruction.h"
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
  if (collectFileReferences_) fileReferences_.resize(envelopeJobs_.size());
  for (size_t i = 0; i < envelopeJobs_.size(); ++i) {
    if (isCancelled()) return;
    const SourcePackageJobRef& job = envelopeJobs_[i];
    job->main();
    if (!(summarizeFiles_ || collectFileReferences_) || !job->package() || job->package()->type() != kPackageTypeFile) {
      continue;
    }
    auto file = std::dynamic_pointer_cast<FilePackage>(job->package());
    if (!file) continue;
    if (summarizeFiles_) fileSummaries_[i] = ScannedFileForks::summarize(*file);
    // A record whose references cannot be collected is left to the consumer, which meets
    // the same failure in its own hook.
    if (collectFileReferences_) {
      try {
        fileReferences_[i] = LayerReconstruction::referencesOfFile(*file);
      } catch (const std::exception&) {
        fileReferences_[i].reset();
      }
    }
  }
}

}  // namespace kavrell
