/*
 * Turns changes of a byte count into a published rate. Each change first updates the base's
 * counter, then, under statusLock_, looks at the clock to open, close or report a sample. Closed
 * samples go into a ring, and the rate is total bytes over total seconds of the ring plus the open
 * part. markChanged() is called only once the lock is released.
 */
#include "status/ByteRateCommandStatus.h"

namespace kavrell {

namespace {
ByteRateCommandStatus::Clock::duration seconds(double value) {
  return std::chrono::duration_cast<ByteRateCommandStatus::Clock::duration>(std::chrono::duration<double>(value));
}
double secondsBetween(ByteRateCommandStatus::Clock::time_point from, ByteRateCommandStatus::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

std::shared_ptr<ByteRateCommandStatus> ByteRateCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                                   const std::string& description) {
  return makeStatus<ByteRateCommandStatus>(description, std::move(monitor));
}

void ByteRateCommandStatus::setByteCount(int64_t count) {
  CommandStatus::setByteCount(count);
  bool posted;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    posted = lockedUpdateByteRate();
  }
  if (posted) markChanged();
}

void ByteRateCommandStatus::advanceByteCount(int64_t amount) {
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    // The base's counter is atomic; the lock keeps the add and the sample together.
    CommandStatus::advanceByteCountQuietly(amount);
    lockedUpdateByteRate();
  }
  markChanged();
}

// An already published rate stays in status_ until the next one replaces it.
void ByteRateCommandStatus::resetByteRate() {
  std::lock_guard<std::mutex> lock(statusLock_);
  sampleByteCounts_.fill(0);
  sampleIntervals_.fill(0);
  lastIntervalIndex_ = 0;
  sampleOpen_ = false;
}

void ByteRateCommandStatus::lockedOpenSample(Clock::time_point time) {
  sampleOpen_ = true;
  sampleStartTime_ = time;
  sampleEndTime_ = time + seconds(rateResolution_);
  nextRateReportTime_ = time + seconds(rateUpdateInterval_);
  // The count already includes the change that opened the sample, so those bytes do not enter the
  // rate.
  sampleStartValue_ = byteCount();
}

bool ByteRateCommandStatus::lockedUpdateByteRate() {
  // Written as a negation so that NaN also turns the rate off.
  if (!(rateUpdateInterval_ > 0)) return false;
  Clock::time_point time = now();
  if (!sampleOpen_) {
    lockedOpenSample(time);
    return false;
  }
  if (time >= sampleEndTime_) {
    sampleByteCounts_[lastIntervalIndex_] = byteCount() - sampleStartValue_;
    // The measured length is stored, not the nominal one: a 6 second sample closed by a change
    // after 20 seconds counts as 20.
    sampleIntervals_[lastIntervalIndex_] = secondsBetween(sampleStartTime_, time);
    lastIntervalIndex_ = (lastIntervalIndex_ + 1) % kSampleCount;
    lockedOpenSample(time);
    // The sample just closed is already in the ring and the new one is empty, so there is no
    // partial share to add.
    lockedPostRate(0, 0);
    return true;
  }
  if (time >= nextRateReportTime_) {
    lockedPostRate(byteCount() - sampleStartValue_, secondsBetween(sampleStartTime_, time));
    nextRateReportTime_ = time + seconds(rateUpdateInterval_);
    return true;
  }
  return false;
}

// Unused slots hold zero in both arrays and leave the sums alone. Nine samples of 3 MB and one of
// 1 MB, 6 seconds each, give 28 MB in 60 seconds; with a time base of 60 the rate is 28 MB.
void ByteRateCommandStatus::lockedPostRate(int64_t partialBytes, double partialSeconds) {
  double bytes = double(partialBytes);
  double elapsed = partialSeconds;
  for (unsigned i = 0; i < kSampleCount; ++i) {
    bytes += double(sampleByteCounts_[i]);
    elapsed += sampleIntervals_[i];
  }
  // No time observed yet (a clock that has not moved): no rate to give.
  if (!(elapsed > 0)) return;
  status_["rate"] = int64_t(bytes * rateTimeBase_ / elapsed);
}

void ByteRateCommandStatus::willReportStatus(PlistDictionary& status) {
  CommandStatus::willReportStatus(status);
  // Only this report loses the entry; the count itself goes on feeding the samples.
  if (onlyReportRate_) status.erase("bytes");
}

}  // namespace kavrell
