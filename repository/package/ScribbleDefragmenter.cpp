/*
 * Rewrites stretches of small, scattered extents of a scribble file so that the volume allocates
 * them anew, while the file's content stays the same. defragScribbleWithProgress checks the file
 * and the volume, opens the file and lets defragmentOpenScribble make passes with a doubling size
 * threshold. A pass works from the extent map in frags_, which collectRuns turns into runs for
 * rewriteRun. Rewriting moves extents, so the map must be rebuilt before a later pass uses it.
 * Runs are handled one at a time because they share one staging path, and cancellation or the
 * deadline takes effect between runs.
 */
#include "repository/package/ScribbleDefragmenter.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCaching.h"
#include "platform/FileCalls.h"
#include "platform/FileSpace.h"
#include "platform/MemoryPages.h"
#include "status/ProcessDelegate.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace ScribbleDefragmenter {

// Allows 600 seconds per fragment per MiB, held between 10 and 1800. For example, 100 fragments in
// 100 MiB get 600 seconds, while 32 fragments in 4096 MiB come to 4 and are raised to 10. A file
// under 1 MiB counts as 0 MiB and takes the maximum, which also avoids dividing by zero.
int64_t timeBudgetSeconds(uint64_t fragmentCount, uint64_t fileLength) {
  uint64_t mebibytes = fileLength / (1024 * 1024);
  if (mebibytes == 0) return kMaximumBudgetSeconds;
  double seconds = double(fragmentCount) / double(mebibytes) * double(kSecondsPerFragmentPerMiB);
  return std::clamp<int64_t>(int64_t(seconds), kMinimumBudgetSeconds, kMaximumBudgetSeconds);
}

// The minimum is taken unsigned, before the cast, so a huge transfer size cannot turn negative. A
// size of 0 gives 0, which defragmentOpenScribble turns away as too small.
int64_t maximumRun(uint64_t optimalTransferSize) {
  return int64_t(std::min<uint64_t>(optimalTransferSize, uint64_t(kMaximumRun)));
}

// Asks for a sixteenth of the volume but at least 2 GiB: a 16 GiB volume needs 2 GiB free, a 64
// GiB one needs 4.
bool enoughFreeSpace(uint64_t totalBytes, uint64_t availableBytes) {
  return availableBytes >= std::max<uint64_t>(totalBytes / 16, kMinimumFreeSpace);
}

// Starts at 64 and doubles up to 131072, then grows by 131072 a step: 65536, 131072, 262144,
// 393216.
uint64_t grownFragmentCapacity(uint64_t capacity) {
  if (capacity < 64) return 64;
  if (capacity <= 0x1FFFF) return capacity * 2;
  return capacity + 0x20000;
}

// Adds up neighbouring fragments without checking their positions, so the list must be in file
// order and without gaps, as mapExtents builds it. With a threshold of 8192, lengths 4096, 4096,
// 65536 give one run of 8192 bytes and two fragments; the third ends it.
std::vector<ScribbleRun> collectRuns(const std::vector<ScribbleFragment>& fragments, int64_t threshold,
                                     int64_t minimumRun) {
  std::vector<ScribbleRun> runs;
  size_t i = 0;
  while (i < fragments.size()) {
    const ScribbleFragment& first = fragments[i];
    // A fragment whose distance is unknown (-1) may start a run whatever its length, and adds 0 to
    // the distance sum.
    if (first.length > threshold && first.distance >= 0) {
      ++i;
      continue;
    }
    ScribbleRun run{first.position, first.length, uint64_t(std::max<int64_t>(first.distance, 0)), 1};
    size_t next = i + 1;
    while (next < fragments.size()) {
      // The total is tested before the addition, so the last fragment joined can carry a run past
      // kMaximumRunTotal by at most the threshold.
      const ScribbleFragment& fragment = fragments[next];
      if (fragment.length > threshold || fragment.distance < 0 || run.length > kMaximumRunTotal) break;
      run.length += fragment.length;
      run.distanceSum += uint64_t(fragment.distance);
      ++run.count;
      ++next;
    }
    if (run.length >= minimumRun) runs.push_back(run);
    // The walk goes on after the fragment that ended the run.
    i = next + 1;
  }
  // The deadline may cut the list short, so the most scattered runs come first; ties stay in file
  // order.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const ScribbleRun& a, const ScribbleRun& b) { return a.distanceSum > b.distanceSum; });
  return runs;
}

}  // namespace ScribbleDefragmenter

namespace {

using Clock = std::chrono::system_clock;

// Seconds from the reference date (2001-01-01 UTC) that status progress counts in.
uint64_t referenceSeconds(Clock::time_point when) {
  constexpr int64_t kReferenceDateUnix = 978307200;
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // A clock set before 2001 gives 0 here instead of wrapping to a huge unsigned value.
  return uint64_t(std::max<int64_t>(unix - kReferenceDateUnix, 0));
}

bool isCanceled(const std::shared_ptr<ProcessDelegate>& delegate) { return delegate && delegate->canceled(); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<uint8_t, FreeDeleter> pageAlignedBuffer(size_t length) {
  void* memory = nullptr;
  const size_t page = memoryPageSize();
  // posix_memalign may return a null pointer for a size of 0, hence the minimum of 1. Its memory
  // must be released with free, which is what FreeDeleter does.
  if (posix_memalign(&memory, page, std::max<size_t>(length, 1)) != 0) {
    throw KLException(KLException::Memory, "cannot allocate defragmentation buffer").setLength(length);
  }
  return std::unique_ptr<uint8_t, FreeDeleter>(static_cast<uint8_t*>(memory));
}

void readFully(WBFileContent& file, uint64_t position, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t n = file.readAtPosition(position + done, buffer + done, length - done, "problem reading file");
    // A short read just continues the loop, but zero bytes means the file ended inside the range;
    // going on would loop forever.
    if (n == 0) {
      throw KLException(KLException::IO, "problem reading file")
          .setFlag(".EOF")
          .setStrPath(file.path())
          .setFilePosition(position + done);
    }
    done += n;
  }
}

void writeFully(WBFileContent& file, uint64_t position, const uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t n = file.writeAtPosition(position + done, buffer + done, length - done, "problem writing file");
    // A write that makes no progress is raised as an error, since repeating it could loop without
    // end.
    if (n == 0) {
      throw KLException(KLException::IO, "problem writing file").setStrPath(file.path()).setFilePosition(position + done);
    }
    done += n;
  }
}

// WBFileContent::flush only logs a failed sync; here a copy that did not reach the disk
// must stop the step before any block of the run is given up.
void syncOrRaise(WBFileContent& file) {
  if (syncData(file.fd()) != 0) {
    // Saved first, because building the exception may change errno.
    int err = errno;
    throw KLException(KLException::IO, "problem flushing file")
        .setPOSIXErr(err, "fdatasync")
        .setStrPath(file.path());
  }
}

// Replaces the run's blocks by those of the staging copy in one step, where the volume
// can share blocks between files; false when it cannot.
bool relinkRange(WBFileContent& file, WBFileContent& staging, const ScribbleRun& run) {
  struct file_clone_range range;
  std::memset(&range, 0, sizeof range);
  range.src_fd = staging.fd();
  range.src_offset = 0;
  range.src_length = uint64_t(run.length);
  range.dest_offset = uint64_t(run.position);
  // Whatever the reason for a failure, the answer is false and rewriteRun falls back to punching
  // and writing. Cloning works on whole blocks, so an unaligned range is refused by the kernel.
  return ::ioctl(file.fd(), FICLONERANGE, &range) == 0;
}

}  // namespace

namespace ScribbleDefragmenter {

void rewriteRun(WBFileContent& file, const ScribbleRun& run, const WBPathRef& stagingPath) {
  size_t length = size_t(run.length);
  auto buffer = pageAlignedBuffer(length);
  readFully(file, uint64_t(run.position), buffer.get(), length);

  // The bytes go to a synced copy before any block of the run is given up, so a failure
  // or a crash at any later step still finds them.
  auto staging = WBFileContent::contentOfPathObject(stagingPath);
  staging->createAndOpen(O_RDWR | O_TRUNC, 0600);
  try {
    writeFully(*staging, 0, buffer.get(), length);
    syncOrRaise(*staging);
  } catch (...) {
    // Nothing of the run was touched: the copy that could not be made durable goes.
    staging->closeLogging(kLogDebug, std::nullopt);
    (void)staging->tryToDeleteFile();
    throw;
  }

  // After a successful relink the file shares the staging copy's blocks, so deleting the copy
  // later drops one reference and leaves the data in place.
  if (!relinkRange(file, *staging, run)) {
    // Releasing the blocks first makes the write-back allocate new ones; plain overwriting could
    // land in the same scattered blocks.
    if (punchHole(file.fd(), uint64_t(run.position), uint64_t(length)) != 0) {
      int err = errno;
      staging->closeLogging(kLogDebug, std::nullopt);
      (void)staging->tryToDeleteFile();
      throw KLException(KLException::IO, "hole punch failed")
          .setPOSIXErr(err, "fallocate(FALLOC_FL_PUNCH_HOLE)")
          .setStrPath(file.path())
          .setFilePosition(uint64_t(run.position))
          .setLength(uint64_t(length));
    }
    // From the punch until this write is complete the range reads as zeros, at least in part, and
    // the staging copy is the one on disk that has the bytes. A failure therefore closes the copy
    // but does not delete it.
    try {
      writeFully(file, uint64_t(run.position), buffer.get(), length);
    } catch (KLException& e) {
      // The run's bytes stay in the staging copy; the scribble must not be promoted.
      staging->closeLogging(kLogDebug, std::nullopt);
      e.setDetail(stagingPath->cPath(), "Copy");
      throw;
    }
  }
  // Both ways, relinked or written back, must reach the disk before the staging copy is deleted
  // below.
  try {
    syncOrRaise(file);
  } catch (KLException& e) {
    // The rewritten run may not have reached the disk: its bytes stay in the copy.
    staging->closeLogging(kLogDebug, std::nullopt);
    e.setDetail(stagingPath->cPath(), "Copy");
    throw;
  }
  staging->close();
  staging->deleteFile();
}

}  // namespace ScribbleDefragmenter

// ---- The controller's part ----

WBPathRef ScribbleFileController::defragStagingPath() {
  // The copy stands in the scribble's own directory, which keeps it on the same file system, as
  // cloning requires.
  return directory_->pathOfChild(nameWithSuffix(scribbleName(), kDefragSuffix));
}

bool ScribbleFileController::defragCandidate() {
  if (noCopy_) return false;
  try {
    auto volume = WBVolumeInfo::volumeInfoForPath(directory_->cPath());
    if (!volume || !volume->hasFileCloning()) return false;
  } catch (const KLException&) {
    return false;
  }
  auto info = scribbleFileInfo();
  if (!info) return false;
  struct stat st;
  if (::stat(scribblePath()->cPath().c_str(), &st) != 0) return false;
  // The limit itself is excluded: a file of exactly 65536 bytes is no candidate.
  return st.st_size > ScribbleDefragmenter::kCandidateMinimumLength;
}

// fragCount_ must match frags_.size(), and fragSize_ is the capacity reserved so far. Clearing the
// vector keeps its capacity, so fragSize_ stays valid from one map to the next.
void ScribbleFileController::appendFragment(const ScribbleFragment& fragment) {
  if (fragCount_ == fragSize_) {
    fragSize_ = ScribbleDefragmenter::grownFragmentCapacity(fragSize_);
    frags_.reserve(fragSize_);
  }
  frags_.push_back(fragment);
  ++fragCount_;
}

// Replaces the previous map. A file that the caller already has open is used as it is and left
// open.
void ScribbleFileController::buildFragmentList() {
  frags_.clear();
  fragCount_ = 0;
  const WBFileContentRef& file = scribbleContent();
  bool openedHere = !file->isOpen();
  if (openedHere) file->openForReading();
  try {
    mapExtents(*file);
  } catch (...) {
    if (openedHere) file->closeLogging(kLogDebug, std::nullopt);
    throw;
  }
  if (openedHere) file->close();
}

// Walks the file extent by extent and records how far each starts from the device end of the last
// located one. An extent at 1000 of 4096 bytes ends at 5096, so a next one at 9192 gets distance
// 4096, and one at 5096 gets 0. The first extent, and those without a device offset, keep -1.
void ScribbleFileController::mapExtents(WBFileContent& content) {
  WBFileContent* file = &content;
  uint64_t end = file->eof();
  uint64_t position = 0;
  bool havePrevious = false;
  int64_t previousEnd = 0;
  while (position < end) {
    WBPhysicalAllocation extent = file->physicalAllocationAtPosition(position, end);
    // Without progress the position would stand still and the loop would not end.
    if (extent.contiguousBytes <= 0) break;
    ScribbleFragment fragment{int64_t(position), extent.contiguousBytes, -1};
    if (extent.deviceOffset >= 0) {
      if (havePrevious) fragment.distance = std::llabs(extent.deviceOffset - previousEnd);
      previousEnd = extent.deviceOffset + extent.contiguousBytes;
      havePrevious = true;
    }
    appendFragment(fragment);
    position += uint64_t(extent.contiguousBytes);
  }
}

void ScribbleFileController::refreshSimpleFragmentList() {
  buildFragmentList();
  int64_t blockSize = 4096;
  try {
    auto volume = WBVolumeInfo::volumeInfoForPath(directory_->cPath());
    if (volume && volume->blockSize() > 0) blockSize = int64_t(volume->blockSize());
  } catch (const KLException&) {
  }
  struct stat info;
  int64_t length = ::stat(scribblePath()->cPath().c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
  // Fragments reaching into the last two blocks are dropped, so the file's end is not rewritten.
  // With 100000 bytes and 4096-byte blocks the limit is 91808: a fragment ending at 90112 stays,
  // one ending at 94208 goes. If stat fails, the length of 0 makes the limit negative and empties
  // the list, so nothing is rewritten.
  int64_t tail = length - 2 * blockSize;
  while (!frags_.empty() && frags_.back().position + frags_.back().length >= tail) {
    frags_.pop_back();
    --fragCount_;
  }
}

void ScribbleFileController::defragScribbleWithProgress(const std::shared_ptr<ProcessDelegate>& delegate) {
  if (!defragCandidate() || isCanceled(delegate)) return;
  auto volume = WBVolumeInfo::volumeInfoForPath(directory_->cPath());
  int64_t maximumRun = ScribbleDefragmenter::maximumRun(volume->optimalXferSize());
  // A volume that does not report its sizes skips the space check and is not refused.
  if (volume->hasVolumeSizes() &&
      !ScribbleDefragmenter::enoughFreeSpace(volume->totalBytes(), volume->availableBytes())) {
    Logr::logPlaceholder(kLogCaution, nullptr, "Not enough free space to defragment archive", "!defrag:vol");
    return;
  }
  const WBFileContentRef& file = scribbleContent();
  bool openedHere = !file->isOpen();
  // Opened for updating here because the runs are written through this same descriptor;
  // buildFragmentList then finds the file open and leaves it so.
  if (openedHere) file->openForUpdating();
  try {
    defragmentOpenScribble(delegate, maximumRun);
  } catch (...) {
    if (openedHere) file->closeLogging(kLogDebug, std::nullopt);
    throw;
  }
  if (openedHere) file->close();
  // The children follow once this file is done, each with its own checks and time budget.
  for (auto& [suffix, child] : childControllers_) child->defragScribbleWithProgress(delegate);
}

void ScribbleFileController::defragmentOpenScribble(const std::shared_ptr<ProcessDelegate>& delegate,
                                                    int64_t maximumRun) {
  namespace D = ScribbleDefragmenter;
  const WBFileContentRef& file = scribbleContent();
  refreshSimpleFragmentList();
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::seconds(D::timeBudgetSeconds(fragCount_, file->eof()));
  if (maximumRun < D::kMinimumUsableRun) return;
  std::shared_ptr<CommandStatus> status;
  LogLine fileLine;
  bool rewrote = false;
  // The threshold doubles from 8192 until it reaches an eighth of maximumRun. At 8 MiB that makes
  // up to seven passes, the last at 524288; at the smallest usable run it makes one.
  for (int64_t threshold = D::kFirstThreshold; Clock::now() < deadline;) {
    if (isCanceled(delegate)) break;
    if (rewrote) refreshSimpleFragmentList();
    rewrote = false;
    if (fragCount_ < D::kMinimumFragments) break;
    // maximumRun serves as the least total here: runs shorter than it are dropped, and longer ones
    // are not cut down to it.
    std::vector<ScribbleRun> runs = D::collectRuns(frags_, threshold, maximumRun);
    if (!runs.empty() && !isCanceled(delegate)) {
      if (!fileLine) {
        LogLine top = Logr::logPlaceholder(kLogMinutia, nullptr, "Defragmenting files", "defrag");
        fileLine = Logr::logPlaceholder(kLogDetails, top, primaryPath_->name(), "defrag_" + primaryPath_->name());
      }
      if (!status && delegate) {
        status = CommandStatus::make(delegate->statusMonitor(), "Defragmenting archive");
        // Progress measures time, not bytes: it runs from the start to the deadline, so an early
        // finish stops short of the maximum.
        status->setProgressMinMax(referenceSeconds(start), referenceSeconds(deadline));
      }
      for (const ScribbleRun& run : runs) {
        Logr::logFormat(kLogDetails, fileLine, "%lu fragments in %llu bytes, starting at %llu",
                        (unsigned long)run.count, (unsigned long long)run.length, (unsigned long long)run.position);
        if (status) status->setProgressUnsignedInteger(referenceSeconds(Clock::now()));
        D::rewriteRun(*file, run, defragStagingPath());
        rewrote = true;
        // Checked after the rewrite, so a run that was begun is completed and its staging copy
        // dealt with before stopping.
        if (isCanceled(delegate) || Clock::now() >= deadline) break;
      }
    }
    if (Clock::now() >= deadline) break;
    threshold *= 2;
    if (threshold >= maximumRun / 8) break;
  }
}

}  // namespace kavrell
