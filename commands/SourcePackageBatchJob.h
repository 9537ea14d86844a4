// SourcePackageBatchJob: a run of consecutive envelopes handed to one worker as a single
// job. Handing envelopes over one by one costs a queue hand-off and a wake-up of the
// consumer per record, which for small records takes far longer than decoding them;
// a batch pays that once for many records. perform() decodes each envelope in order;
// the consumer reads the records back in the same order once the batch has finished.
//
// Ownership and threads: held by shared_ptr. Filled on the reading thread, performed
// once on a worker; its envelope jobs are read after it has completed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/WBSequentialJob.h"
#include "repository/package/SourcePackageJob.h"

namespace kavrell {

class SourcePackageBatchJob : public WBSequentialJob {
 public:
  explicit SourcePackageBatchJob(size_t capacity) { envelopeJobs_.reserve(capacity); }

  void add(SourcePackageJobRef job, uint64_t physicalLength);
  bool empty() const { return envelopeJobs_.empty(); }
  size_t size() const { return envelopeJobs_.size(); }
  // Bytes of the envelopes held (0 for envelopes that could not be read).
  uint64_t byteCount() const { return byteCount_; }

  void perform() override;

  const std::vector<SourcePackageJobRef>& envelopeJobs() const { return envelopeJobs_; }

 private:
  std::vector<SourcePackageJobRef> envelopeJobs_;
  uint64_t byteCount_ = 0;
};

}  // namespace kavrell
