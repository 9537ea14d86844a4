/*
 * Writes envelopes, raw bytes and fill envelopes into a file while watching two limits, the size
 * of the file and the free space of its volume. Envelope and fill writes end in a size checkpoint,
 * which posts a notification near a limit and throws beyond the hard one. Fills get their header
 * first, then a body that is punched out, zeroed or left partly as it was, and last a trailer
 * telling which. Free space is watched by a chain of background checks, each scheduling the next.
 * The condition number of the state lock is the chain's generation: starting or stopping raises
 * it, and a check holding an older number ends its chain.
 */
#include "repository/io/FileSink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/WBFileRange.h"
#include "platform/Dispatch.h"
#include "platform/FileSpace.h"
#include "platform/NotificationCenter.h"
#include "repository/io/ChecksumedFileContent.h"

namespace kavrell {

namespace {

// Fill bodies above max(this, position / 256) are punched out where the volume can.
constexpr uint64_t kMinimumPunchedFill = 0x200000;
// Zeros are written in slices of about this long, so the delegate can switch to a
// quick fill when its time runs short.
constexpr auto kZeroSliceTime = std::chrono::seconds(2);
// One second of delay between free-space checks per this much headroom.
constexpr int64_t kHeadroomPerSecond = 0x20000000;
// In seconds. With 512 MiB of headroom per second, the lower bound holds below 3.5 GiB of headroom
// and the upper one is reached at 180 GiB.
constexpr int64_t kMinCheckDelay = 6;
constexpr int64_t kMaxCheckDelay = 360;

}  // namespace

// A file already longer than the soft limit starts with its end as the checkpoint, so writes
// inside its present length do not run the size check.
FileSink::FileSink(WBFileContentRef file) : sinkFile_(std::move(file)) {
  hardSizeLimit_ = hardSizeLimitForMaxFileSize(sinkFile_->volumeInfo()->maxFileSize());
  allocationCheckpoint_ = std::max<int64_t>(softSizeLimit(), int64_t(sinkFile_->eof()));
}

FileSink::~FileSink() = default;

// A volume that reports 0, or a maximum at or above the default, gets the default. The comparison
// is made unsigned before the cast, so a huge reported maximum cannot turn negative.
int64_t FileSink::hardSizeLimitForMaxFileSize(uint64_t maxFileSize) {
  if (maxFileSize != 0 && maxFileSize < uint64_t(kDefaultHardSizeLimit)) return int64_t(maxFileSize);
  return kDefaultHardSizeLimit;
}

SinkEnvelopeRef FileSink::sinkEnvelopeOfSize(uint64_t size) {
  return std::make_shared<SinkMallocEnvelope>(bufferPool_->buffer(size_t(PhysicalForContentLength(size))), size);
}

void FileSink::writeEnvelope(const ContentEnvelope& envelope, uint64_t position) {
  EnvelopeSink::writeEnvelope(envelope, position);
  runSizeCheckpointIfDue(position);
}

void FileSink::writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing) {
  // The file answers short writes as they are: go on until everything is written.
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t written = sinkFile_->writeAtPosition(position, bytes, size_t(length), throwing);
    // No progress is taken as a full volume; without this exit the loop would never end. The
    // exception carries what was still to be written: if 10 bytes at 100 stop after 4, it reports
    // position 104 and length 6.
    if (written == 0) {
      throw KLException(KLException::IO, throwing)
          .setPOSIXErr(ENOSPC)
          .setStrPath(sinkFile_->path())
          .setFilePosition(position)
          .setLength(length)
          .setAPI("pwrite");
    }
    bytes += written;
    position += written;
    length -= written;
  }
}

void FileSink::runSizeCheckpointIfDue(uint64_t position) {
  // A negative checkpoint makes every position due. It is tested before the cast, which would
  // otherwise turn it into a huge number that no position exceeds.
  if (allocationCheckpoint_.load() < 0 || uint64_t(allocationCheckpoint_.load()) < position) sizeCheckpoint(position);
}

void FileSink::sizeCheckpoint(uint64_t position) {
  int64_t hard = hardSizeLimit();
  // A position equal to the hard limit still passes. Past this test the position is at most hard,
  // so the signed casts below cannot overflow.
  if (hard < 0 || uint64_t(hard) < position) {
    throw KLException(KLException::IO, "write exceeds file size limit")
        .setFlag(".DataBad")
        .setStrPath(sinkFile_->path())
        .setFilePosition(position);
  }
  bool nearHardLimit = int64_t(position) > hard - kHardLimitMargin;
  bool pastSoftLimit = stopAtSoftLimit() && int64_t(position) > softSizeLimit();
  // The checkpoint stays where it is, so later writes beyond it come here again and see a changed
  // stopAtSoftLimit().
  if (!nearHardLimit && !pastSoftLimit) return;
  // Raised before posting so that the notification is not repeated for each later write: the next
  // position due lies beyond the hard limit and throws.
  allocationCheckpoint_.store(hard);
  PlistDictionary info;
  info["limit"] = PlistValue(stringWithReadableSize(uint64_t(hard)));
  NotificationCenter::defaultCenter().post(kFileSizeLimitReached, static_cast<const void*>(this), info);
}

// ---- Fill envelopes ----

bool FileSink::writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                           EnvelopeSinkFillDelegate* delegate) {
  if (length < kShortFillLength || length % 8 != 0 || length >= kLongFillLimit) {
    KLThrowAssert("writeFillAt", "FileSink", __FILE__, __LINE__, "invalid fill envelope length (%llu)",
                  (unsigned long long)length);
  }
  uint8_t word[4];
  uint32_t headerLength = kEnvelopeHeaderLength;
  if (length == kShortFillLength) {
    // Without a suggestion or a delegate the fill can never become quick, so its trailer is the
    // one for a zeroed body. The same holds for lengths up to kAlwaysZeroedFillLength below.
    suggestQuickFill = false;
    delegate = nullptr;
    storeBigEndian32(word, kShortFillHeaderWord);
    writeRawData(word, sizeof word, position, "failed to write fill envelope header");
  } else if (length <= kMaxFillLength) {
    if (length <= kAlwaysZeroedFillLength) {
      suggestQuickFill = false;
      delegate = nullptr;
    }
    storeBigEndian32(word, EnvelopeHeaderWord(kEnvelopeTypeFill, uint32_t(length)));
    writeRawData(word, sizeof word, position, "failed to write fill envelope header");
  } else {
    headerLength = kLongFillHeaderLength;
    // The length is split over two words, the upper 32 bits beside the type and the lower 32 bits
    // in the word after it: 0x100000010 is stored as 1 and 0x10.
    storeBigEndian32(word, EnvelopeHeaderWord(kEnvelopeTypeLongFill, uint32_t(length >> 32)));
    writeRawData(word, sizeof word, position, "failed to write fill envelope header");
    storeBigEndian32(word, uint32_t(length));
    writeRawData(word, sizeof word, position + 4, "failed to write long fill envelope header");
  }

  uint64_t body = position + headerLength;
  uint64_t remaining = length - headerLength - kEnvelopeTrailerLength;
  // The 2 MiB minimum rules up to a body position of 512 MiB; from there the threshold grows with
  // the position, to 4 MiB at 1 GiB.
  if (remaining > std::max(kMinimumPunchedFill, body / 256)) {
    PunchedBody done = punchFillBody(body, remaining);
    // Advances even when nothing was punched, because the part before the hole may already hold
    // zeros.
    body += done.advanced;
    remaining -= done.advanced;
    if (done.punched) {
      // A punched fill is finished with zeros.
      suggestQuickFill = false;
      delegate = nullptr;
    }
  }

  bool quick = false;
  while (remaining > 0) {
    // The delegate is asked before every slice, the first included, with the share of the fill
    // still to be zeroed. A yes leaves the rest of the body with whatever bytes it had.
    if (suggestQuickFill || (delegate && delegate->suggestQuickFillForSink(*this, double(remaining) / double(length)))) {
      quick = true;
      break;
    }
    auto deadline = std::chrono::system_clock::now() + kZeroSliceTime;
    uint64_t written = sinkFile_->writeZerosAtPosition(body, remaining, deadline);
    body += written;
    remaining -= written;
    suggestQuickFill = false;
  }

  // A quick fill's body is not known to be zeros, so its trailer is a checksum made from position
  // and length; a fully zeroed or punched body gets the fixed kEmptyFillTrailer.
  storeBigEndian32(word, quick ? FillEnvelope::checksumForPosition(position, length) : kEmptyFillTrailer);
  writeRawData(word, sizeof word, position + length - kEnvelopeTrailerLength, "failed to write fill envelope checksum");
  runSizeCheckpointIfDue(position);
  return !quick;
}

// Punches the block-aligned interior of the body out, zeroing the part before it; the
// caller writes zeros over what is left (all of it when the volume cannot punch, the
// content keeps checksums, or the punch failed).
FileSink::PunchedBody FileSink::punchFillBody(uint64_t bodyStart, uint64_t bodyLength) {
  // A hole punched on the descriptor would leave the page checksums and correction codes
  // of the old bytes in place: such content is filled with zeros through its own writes.
  if (checksummed(sinkFile_)) return {};
  WBVolumeInfoRef volume = sinkFile_->volumeInfo();
  if (!volume || !volume->hasSparseFiles()) return {};
  int64_t blockSize = int64_t(std::max<uint64_t>(volume->blockSize(), 1));
  // With 4096-byte blocks, a body of 20000 bytes at 4100 has its interior at 8192, 12288 bytes
  // long. The 4092 bytes before it are zeroed here, and the 3620 after it are left to the caller.
  WBFileRange interior = WBPageFitInteriorRange(int64_t(bodyStart), int64_t(bodyLength), blockSize);
  if (interior.length <= 0) return {};
  uint64_t hole = uint64_t(interior.position);
  uint64_t lead = hole - bodyStart;
  for (uint64_t done = 0; done < lead;) {
    uint64_t written = sinkFile_->writeZerosAtPosition(bodyStart + done, lead - done);
    // Reports the zeros written so far, so the caller goes on from that point.
    if (written == 0) return {done, false};
    done += written;
  }
  if (punchHole(sinkFile_->fd(), hole, uint64_t(interior.length)) != 0) {
    // Saved at once, since the logging calls may change errno.
    int err = errno;
    LogLine line = Logr::logPlaceholder(kLogCurious, nullptr, "Unable to punch sparse holes", "punchfailure");
    Logr::logFormat(kLogDetails, line, "position=%llu, length=%llu, errno=%d", (unsigned long long)hole,
                    (unsigned long long)interior.length, err);
    return {lead, false};
  }
  return {lead + uint64_t(interior.length), true};
}

// ---- Free space ----

FreeSpaceThreshold FileSink::initialFreeSpaceThreshold(uint64_t totalBytes, uint64_t availableBytes,
                                                       int64_t additionalMargin) {
  int64_t total = int64_t(std::min<uint64_t>(totalBytes, INT64_MAX));
  int64_t margin = additionalMargin + kBaseFreeSpaceMargin;
  FreeSpaceThreshold result;
  // The margin is kept between 1/128 and 1/16 of the volume: on 1 TiB, no less than 8 GiB and no
  // more than 64 GiB.
  result.threshold = margin < total / 128 ? total / 128 : std::min(margin, total / 16);
  result.preferred = result.threshold;
  if (availableBytes < uint64_t(std::max<int64_t>(result.threshold, 0))) {
    result.criticallyLow = true;
    // Half of what is left, so that checking can start without reporting the limit at once: with 4
    // GiB available the threshold becomes 2 GiB. The preferred value keeps the full figure for the
    // log.
    result.threshold = int64_t(availableBytes / 2);
  }
  return result;
}

int64_t FileSink::secondsUntilNextFreeSpaceCheck(uint64_t availableBytes, int64_t threshold) {
  int64_t available = int64_t(std::min<uint64_t>(availableBytes, INT64_MAX));
  // Below the threshold there is no headroom to divide, and the longest delay is used. Otherwise
  // 10 GiB of headroom gives 20 seconds.
  if (available < threshold) return kMaxCheckDelay;
  return std::clamp((available - threshold) / kHeadroomPerSecond, kMinCheckDelay, kMaxCheckDelay);
}

// Answers 0 until checking has first been started, as the state lock does not exist before that.
// The mutex covers just the fetching of the lock and is released before waiting on it.
int64_t FileSink::freeSpaceThreshold() const {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(stateLockCreation_);
    lock = freeSpaceStateLock_;
  }
  if (!lock) return 0;
  lock->lock();
  int64_t threshold = freeSpaceThreshold_;
  lock->unlock();
  return threshold;
}

void FileSink::startFreeSpaceChecking() {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(stateLockCreation_);
    if (!freeSpaceStateLock_) freeSpaceStateLock_ = std::make_shared<ConditionLock>(0);
    lock = freeSpaceStateLock_;
  }
  lock->lock();
  WBVolumeInfoRef volume;
  try {
    // The checks reload sizes on this copy, leaving the file's own volume object alone.
    volume = sinkFile_->volumeInfo()->copy();
    // A restart keeps the earlier threshold, with any halving done by checkFreeSpace, and so does
    // not repeat a notice already given at a higher one.
    if (freeSpaceThreshold_ == 0) {
      FreeSpaceThreshold first = initialFreeSpaceThreshold(volume->totalBytes(), volume->availableBytes(),
                                                           additionalFreeSpaceMargin());
      if (first.criticallyLow) {
        uint64_t available = volume->availableBytes();
        LogLine line = Logr::logFormat(kLogCaution, nullptr, "Available space on volume '%s' is critically low",
                                       volume->displayName().c_str());
        Logr::logFormat(kLogDetails, line, "available: %s (%llu)", stringWithReadableSize(available).c_str(),
                        (unsigned long long)available);
        Logr::logFormat(kLogDetails, line, "preferred: %s (%llu)",
                        stringWithReadableSize(uint64_t(first.preferred)).c_str(),
                        (unsigned long long)first.preferred);
      }
      freeSpaceThreshold_ = first.threshold;
    }
  } catch (...) {
    lock->unlock();
    throw;
  }
  // A new number retires any chain still running, so starting twice leaves one chain. The first
  // start moves the condition from 0 to 1, and a stop then moves it to 2, where a check holding 1
  // gives up.
  long generation = lock->condition() + 1;
  lock->unlockWithCondition(generation);
  scheduleFreeSpaceCheck(volume, generation, 0);
}

void FileSink::stopFreeSpaceChecking() {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(stateLockCreation_);
    lock = freeSpaceStateLock_;
  }
  if (!lock) return;
  lock->lock();
  // Pending checks are not cancelled; they find the number changed and return. A check that has
  // already released the lock may still post its notification after this.
  lock->unlockWithCondition(lock->condition() + 1);
}

void FileSink::scheduleFreeSpaceCheck(const WBVolumeInfoRef& volume, long generation, int64_t delaySeconds) {
  // A waiting check holds no strong reference, so it does not prolong the sink's life; if the sink
  // is gone when it runs, the chain ends.
  std::weak_ptr<EnvelopeSink> weakSelf = weak_from_this();
  if (weakSelf.expired()) return;  // not held by a shared_ptr: nothing can run the checks
  auto check = [weakSelf, volume, generation] {
    auto self = std::static_pointer_cast<FileSink>(weakSelf.lock());
    if (self) self->checkFreeSpace(volume, generation);
  };
  DispatchQueue queue = DispatchQueue::global(DispatchPriority::Background);
  if (delaySeconds <= 0) {
    queue.async(check);
  } else {
    queue.after(std::chrono::seconds(delaySeconds), check);
  }
}

void FileSink::checkFreeSpace(const WBVolumeInfoRef& volume, long generation) {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(stateLockCreation_);
    lock = freeSpaceStateLock_;
  }
  if (!lock) return;
  lock->lock();
  if (lock->condition() != generation) {
    lock->unlock();
    return;
  }
  bool limitReached = false;
  int64_t delay = kMaxCheckDelay;
  try {
    volume->reloadSizes();
    uint64_t available = volume->availableBytes();
    if (available < uint64_t(std::max<int64_t>(freeSpaceThreshold_, 0))) {
      limitReached = true;
      // Halved so that the next notice needs a further real drop. With a threshold of 8 GiB and 7
      // GiB available, the notice goes out, the threshold becomes 4 GiB, and the 3 GiB of headroom
      // give a delay of 6 seconds.
      freeSpaceThreshold_ /= 2;
    }
    delay = secondsUntilNextFreeSpaceCheck(available, freeSpaceThreshold_);
  } catch (...) {
    lock->unlock();
    throw;
  }
  lock->unlock();
  // Posted outside the lock: an observer may stop the checking from its block.
  if (limitReached) NotificationCenter::defaultCenter().post(kFreeSpaceLimitReached, static_cast<const void*>(this));
  // Keeps the same generation: if an observer stopped or restarted the checking meanwhile, the
  // check scheduled here ends at its generation test.
  scheduleFreeSpaceCheck(volume, generation, delay);
}

std::string FileSink::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "@" + address + "(" + sinkFile_->path() + ")";
}

}  // namespace kavrell
