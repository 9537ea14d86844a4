// SourcePackageBatchJob: a run of consecutive envelopes handed to one worker as a single
// job. Handing envelopes over one by one costs a queue hand-off and a wake-up of the
// consumer per record, which for small records takes far longer than decoding them;
// a batch pays that once for many records. perform() decodes each envelope in order
// and, when asked to, summarizes each file record's forks there too (ScannedFileForks),
// off the consumer's thread, and may collect what each file record names (for a layer
// rebuilt from the records); the consumer reads the records back in the same order once
// the batch has finished.
//
// Ownership and threads: held by shared_ptr. Filled on the reading thread, performed
// once on a worker; its envelope jobs are read after it has completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "commands/ScannedFileForks.h"
#include "foundation/WBSequentialJob.h"
#include "repository/package/SourcePackageJob.h"

namespace kavrell {

class SourcePackageBatchJob : public WBSequentialJob {
 public:
  explicit SourcePackageBatchJob(size_t capacity, bool summarizeFiles = false, bool collectFileReferences = false)
      : summarizeFiles_(summarizeFiles), collectFileReferences_(collectFileReferences) {
    envelopeJobs_.reserve(capacity);
  }

  void add(SourcePackageJobRef job, uint64_t physicalLength);
  bool empty() const { return envelopeJobs_.empty(); }
  size_t size() const { return envelopeJobs_.size(); }
  // Bytes of the envelopes held (0 for envelopes that could not be read).
  uint64_t byteCount() const { return byteCount_; }

  void perform() override;

  const std::vector<SourcePackageJobRef>& envelopeJobs() const { return envelopeJobs_; }
  // After perform, with summarizeFiles: the summary of the file record of envelope job
  // `index`; null for anything else.
  const ScannedFileForks::Summary* fileSummaryAt(size_t index) const {
    return index < fileSummaries_.size() && fileSummaries_[index] ? &*fileSummaries_[index] : nullptr;
  }
  // After perform, with collectFileReferences: what the file record of envelope job
  // `index` names (LayerReconstruction::referencesOfFile), for the consumer to take;
  // null for anything else.
  std::vector<uint32_t>* fileReferencesAt(size_t index) {
    return index < fileReferences_.size() && fileReferences_[index] ? &*fileReferences_[index] : nullptr;
  }

 private:
  std::vector<SourcePackageJobRef> envelopeJobs_;
  std::vector<std::optional<ScannedFileForks::Summary>> fileSummaries_;
  std::vector<std::optional<std::vector<uint32_t>>> fileReferences_;
  uint64_t byteCount_ = 0;
  bool summarizeFiles_;
  bool collectFileReferences_;
};

}  // namespace kavrell
