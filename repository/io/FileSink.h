// FileSink: the envelope sink on one open file content. It writes data and fill
// envelopes (zeroed, hole-punched or quick-filled), keeps the file within its size
// limits ("FileSizeLimitReached" when a write comes near the hard limit, or past the
// soft limit with stopAtSoftLimit), and watches the volume's free space in the
// background ("FreeSpaceLimitReached"). Both notifications go to the default
// notification center with the sink's address as object.
//
// Ownership and threads: held by shared_ptr (the free-space watch holds only a weak
// reference, so dropping the sink ends it). The file must stay open while the sink
// writes. Writes are serialised by the callers; the free-space watch runs on the
// background global queue and shares only the threshold with them, under its lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/WBFileContent.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/DispatchConditionLock.h"
#include "repository/io/EnvelopeBufferPool.h"
#include "repository/io/EnvelopeSink.h"

namespace kavrell {

// The free-space threshold first chosen for a volume.
struct FreeSpaceThreshold {
  int64_t threshold = 0;
  // The volume's available bytes were already below the preferred threshold, which
  // was then replaced by half of them.
  bool criticallyLow = false;
  int64_t preferred = 0;
};

class FileSink : public EnvelopeSink {
 public:
  static constexpr const char* kFreeSpaceLimitReached = "FreeSpaceLimitReached";
  static constexpr const char* kFileSizeLimitReached = "FileSizeLimitReached";
  // Within this of the hard limit every write runs the size checkpoint's notice.
  static constexpr int64_t kHardLimitMargin = 0x400000;
  // The free space kept beyond the data hash's own margin.
  static constexpr int64_t kBaseFreeSpaceMargin = 0xC0000000;

  explicit FileSink(WBFileContentRef file);
  ~FileSink() override;

  const WBFileContentRef& sinkFile() const { return sinkFile_; }

  // Its buffer comes from the sink's pool: records of one size reuse each other's bytes.
  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override;
  void writeEnvelope(const ContentEnvelope& envelope, uint64_t position) override;
  bool writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                   EnvelopeSinkFillDelegate* delegate) override;
  void writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing) override;
  int64_t hardSizeLimit() override { return hardSizeLimit_; }
  void startFreeSpaceChecking() override;
  void stopFreeSpaceChecking() override;

  // Raises "IO" "write exceeds file size limit" past the hard limit; posts
  // "FileSizeLimitReached" once near it (or past the soft limit with stopAtSoftLimit).
  void sizeCheckpoint(uint64_t position);

  bool stopAtSoftLimit() const { return stopAtSoftLimit_.load(); }
  void setStopAtSoftLimit(bool on) { stopAtSoftLimit_.store(on); }
  int64_t allocationCheckpoint() const { return allocationCheckpoint_.load(); }
  // 0 until free-space checking first started.
  int64_t freeSpaceThreshold() const;

  std::string description() const override;

  // ---- The free-space arithmetic, on its own so it can be checked ----
  // The threshold for a volume of total bytes with available bytes and the sink's
  // additional margin.
  static FreeSpaceThreshold initialFreeSpaceThreshold(uint64_t totalBytes, uint64_t availableBytes,
                                                      int64_t additionalMargin);
  // Seconds until the next check: one per 512 MiB of headroom, 6 to 360.
  static int64_t secondsUntilNextFreeSpaceCheck(uint64_t availableBytes, int64_t threshold);
  // The hard limit of a sink on a volume whose maximum file size is given (0: unknown).
  static int64_t hardSizeLimitForMaxFileSize(uint64_t maxFileSize);

 protected:
  // One free-space check of a generation; ends when the generation was replaced.
  void checkFreeSpace(const WBVolumeInfoRef& volume, long generation);

 private:
  void scheduleFreeSpaceCheck(const WBVolumeInfoRef& volume, long generation, int64_t delaySeconds);
  struct PunchedBody {
    uint64_t advanced = 0;  // bytes of the body done (zeroed or punched)
    bool punched = false;
  };
  PunchedBody punchFillBody(uint64_t bodyStart, uint64_t bodyLength);
  void runSizeCheckpointIfDue(uint64_t position);

  WBFileContentRef sinkFile_;
  std::shared_ptr<EnvelopeBufferPool> bufferPool_ = EnvelopeBufferPool::make();
  int64_t hardSizeLimit_;
  std::atomic<int64_t> allocationCheckpoint_{0};
  std::atomic<bool> stopAtSoftLimit_{false};
  mutable std::mutex stateLockCreation_;
  std::shared_ptr<ConditionLock> freeSpaceStateLock_;
  int64_t freeSpaceThreshold_ = 0;  // under freeSpaceStateLock_
};
using FileSinkRef = std::shared_ptr<FileSink>;

}  // namespace kavrell
