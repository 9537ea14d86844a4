#include "repository/io/CircularBufferBlaster.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdlib>
#include <limits>

#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBFileRange.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCaching.h"
#include "platform/FileCalls.h"
#include "platform/MemoryPages.h"
#include "repository/io/CorrectedFileContent.h"

namespace kavrell {

namespace {

constexpr uint64_t kNoBoundary = uint64_t(std::numeric_limits<int64_t>::max());
// How far past a segment its residency is learned before reading it: beyond what the
// kernel reads ahead of a sequential reader, so that pages this read brought in ahead
// never pass for pages that were cached before.
constexpr uint64_t kResidencyLookahead = 0x800000;
// The largest unit of pages the kernel caches a file in (a huge page).
constexpr uint64_t kLargestCacheUnit = 0x200000;

// Reads up to length bytes, going on after partial reads; fewer bytes only at the end of
// the file.
size_t readAsMuchAs(WBFileContent& file, uint64_t position, uint8_t* buffer, uint64_t length) {
  size_t done = 0;
  while (done < length) {
    size_t got = 0;
    try {
      got = file.readAtPosition(position + done, buffer + done, static_cast<size_t>(length - done));
    } catch (const KLException& e) {
      if (!e.hasFlag(".EOF")) throw;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

KLException earlyEndOfFile(const WBFileContent& file, uint64_t position) {
  KLException e(KLException::IO, "problem reading file");
  e.setFlag(".EOF").setStrPath(file.path()).setFilePosition(position).setAPI("readAtPosition:intoBuffer:length:");
  return e;
}

// Whether the bytes at a position are data or a hole, and how far that lasts (up to
// `end`), found with SEEK_DATA / SEEK_HOLE: no device mapping is needed, nothing is
// flushed first, and file systems without extent maps (tmpfs) answer too. A hole is
// answered as deviceOffset -1, data as the position itself. Past the end of the file
// (it shrank) everything up to `end` is a hole.
WBPhysicalAllocation dataOrHoleAt(WBFileContent& file, uint64_t position, uint64_t end) {
  WBPhysicalAllocation answer;
  if (end <= position) {
    answer.deviceOffset = -1;
    return answer;
  }
  const int fd = file.fd();
  off_t data = FileCalls::current().lseek(fd, off_t(position), SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) {
      throw KLException::ioErrnoWithReason("cannot find data or holes of file")
          .setStrPath(file.path())
          .setFilePosition(position)
          .setAPI("lseek(SEEK_DATA)");
    }
    answer.deviceOffset = -1;
    answer.contiguousBytes = int64_t(end - position);
    return answer;
  }
  if (uint64_t(data) > position) {
    answer.deviceOffset = -1;
    answer.contiguousBytes = int64_t(std::min<uint64_t>(uint64_t(data), end) - position);
    return answer;
  }
  off_t hole = FileCalls::current().lseek(fd, off_t(position), SEEK_HOLE);
  if (hole < 0) {
    throw KLException::ioErrnoWithReason("cannot find data or holes of file")
        .setStrPath(file.path())
        .setFilePosition(position)
        .setAPI("lseek(SEEK_HOLE)");
  }
  answer.deviceOffset = int64_t(position);
  answer.contiguousBytes = int64_t(std::min<uint64_t>(std::max<uint64_t>(uint64_t(hole), position + 1), end) - position);
  return answer;
}

// Times "recoveredreads" was logged in this process: the help pointer goes with the first few.
std::atomic<int> gRecoveredReadsLogged{0};

}  // namespace

// ---- CircularBufferMemory ----

CircularBufferMemory::CircularBufferMemory(size_t length) : length_(length) {
  void* bytes = nullptr;
  if (length == 0 || ::posix_memalign(&bytes, memoryPageSize(), length) != 0) {
    throw KLException(KLException::Memory, "valloc wholeBuffer failed").setLength(length);
  }
  bytes_ = static_cast<uint8_t*>(bytes);
}

CircularBufferMemory::~CircularBufferMemory() { std::free(bytes_); }

// ---- CircularBufferSegment ----

CircularBufferSegment::CircularBufferSegment(std::shared_ptr<CircularBufferMemory> memory, uint8_t* buffer)
    : memory_(std::move(memory)), bytes_(buffer) {}

void CircularBufferSegment::readAndRetain() {
  stateLock_.lockWhenCondition(kFilled);
  retainCount_.store(1, std::memory_order_relaxed);
  stateLock_.unlockWithCondition(kInUse);
}

void CircularBufferSegment::forceDone() {
  stateLock_.lock();
  retainCount_.store(0, std::memory_order_relaxed);
  stateLock_.unlockWithCondition(kFree);
}

// Every envelope read from a segment retains and releases it: only the count changes
// then, without the state lock, whose every unlock wakes the filling thread waiting for
// the segment to come free. A count of zero is a segment not in use.
void CircularBufferSegment::retainDataResource() {
  long count = retainCount_.load(std::memory_order_relaxed);
  while (count > 0 && !retainCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
  }
}

void CircularBufferSegment::releaseDataResource() {
  long count = retainCount_.load(std::memory_order_relaxed);
  while (count > 0 && !retainCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count != 1) return;
  // The last holder frees the segment, unless it was freed and taken again meanwhile.
  stateLock_.lock();
  if (stateLock_.condition() == kInUse && retainCount_.load(std::memory_order_acquire) == 0) {
    stateLock_.unlockWithCondition(kFree);
  } else {
    stateLock_.unlock();
  }
}

long CircularBufferSegment::retainCount() const { return retainCount_.load(std::memory_order_acquire); }

// ---- CircularBufferBlaster ----

struct CircularBufferBlaster::Read {
  WBFileContentRef file;
  std::shared_ptr<WBVolumeInfo> volume;
  uint64_t end = 0;                // the requested length
  uint64_t remainingFileLength = 0;
  uint64_t positionOffset = 0;
  uint64_t nextAllocationBoundry = kNoBoundary;
  // The pages found uncached before this read reached them, in file order, and how far
  // that is known; they are dropped again once read into the ring.
  std::deque<FilePageRun> uncachedPages;
  uint64_t residencyKnownTo = 0;
};

CircularBufferBlaster::CircularBufferBlaster(unsigned count, size_t size, size_t margin)
    : segmentSize_(size), margin_(margin) {
  size_t page = memoryPageSize();
  if (size % page != 0) {
    Logr::logFormat(kLogCurious, nullptr, "file segment buffer size (%u) not an even multiple of hardware page size (%u)",
                    static_cast<unsigned>(size), static_cast<unsigned>(page));
  }
  if (margin % page != 0) {
    Logr::logFormat(kLogCurious, nullptr, "file buffer margin size (%u) not an even multiple of hardware page size (%u)",
                    static_cast<unsigned>(margin), static_cast<unsigned>(page));
  }
  if (count == 0 || size == 0) {
    throw KLException(KLException::Bug, "read-ahead ring needs at least one segment")
        .setDecimalDetail(static_cast<long>(count), "count")
        .setLength(size);
  }
  memory_ = std::make_shared<CircularBufferMemory>(margin + size_t(count) * size);
  for (unsigned i = 0; i < count; ++i) {
    segments_.push_back(std::make_shared<CircularBufferSegment>(memory_, memory_->bytes() + margin + i * size));
  }
  for (unsigned i = 0; i < count; ++i) segments_[i]->next_ = segments_[(i + 1) % count];
  segments_.back()->lastSegment_ = true;
  thread_ = std::thread([this] { blaster(); });
}

CircularBufferBlaster::~CircularBufferBlaster() {
  terminate();
  if (thread_.joinable()) thread_.join();
}

void CircularBufferBlaster::readFile(WBFileContentRef file, uint64_t length, std::shared_ptr<WBVolumeInfo> volume) {
  abortRead();
  blasterState_.lockWhenCondition(kIdle);
  if (terminated_) {
    blasterState_.unlock();
    if (!file) return;
    throw KLException(KLException::Bug, "read-ahead ring was terminated").setStrPath(file->path());
  }
  // A segment the reader filled just before it saw an abort must not pass for this read.
  freeEverySegment();
  file_ = std::move(file);
  volumeInfo_ = std::move(volume);
  requestedLength_ = length;
  if (file_) {
    // An error-correcting content checks every page it hands the ring.
    if (auto corrected = correctableContent(file_)) corrected->setValidateChecksums(true);
  }
  blasterState_.unlockWithCondition(kReading);
}

void CircularBufferBlaster::abortRead() {
  blasterState_.lock();
  long state = blasterState_.condition();
  if (state == kReading && !readerBusy_) {
    // The reader thread has not taken the request yet: withdraw it.
    file_.reset();
    volumeInfo_.reset();
    state = kIdle;
  } else if (state == kReading) {
    state = kAbort;
  }
  blasterState_.unlockWithCondition(state);
  freeEverySegment();
}

void CircularBufferBlaster::terminate() {
  if (!thread_.joinable()) return;
  readFile(nullptr, 0);
  thread_.join();
}

void CircularBufferBlaster::freeEverySegment() {
  for (const auto& segment : segments_) segment->forceDone();
}

void CircularBufferBlaster::blaster() {
  for (;;) {
    blasterState_.lockWhenCondition(kReading);
    if (!file_) {
      terminated_ = true;
      blasterState_.unlockWithCondition(kIdle);
      return;
    }
    Read read;
    read.file = file_;
    read.volume = volumeInfo_;
    read.end = requestedLength_;
    read.remainingFileLength = requestedLength_;
    readerBusy_ = true;
    blasterState_.unlock();  // the state stays "reading"

    blastFile(read);

    read.file.reset();
    blasterState_.lock();
    file_.reset();
    volumeInfo_.reset();
    readerBusy_ = false;
    blasterState_.unlockWithCondition(kIdle);
  }
}

void CircularBufferBlaster::blastFile(Read& read) {
  if (sparseAllocations_ && sparseFileWorthMapping(read)) read.nextAllocationBoundry = 0;
  CircularBufferSegmentRef segment = segments_.front();
  // At least one segment per read, so that the consumer of an empty file learns its end.
  do {
    segment->stateLock_.lockWhenCondition(CircularBufferSegment::kFree);
    if (blasterState_.condition() == kAbort) {
      segment->stateLock_.unlock();
      return;
    }
    segment->length_ = 0;
    segment->unallocated_ = false;
    segment->exception_.reset();
    bool goesOn = fillNextSegment(read, *segment);
    if (!goesOn) read.remainingFileLength = 0;
    segment->remainingInFile_ = read.remainingFileLength;
    segment->stateLock_.unlockWithCondition(CircularBufferSegment::kFilled);
    segment = segment->next();
  } while (read.remainingFileLength > 0);
}

// Fills one segment from the current position; false when the file ended early.
bool CircularBufferBlaster::fillNextSegment(Read& read, CircularBufferSegment& segment) {
  uint64_t room = std::min<uint64_t>(segmentSize_, read.remainingFileLength);
  if (room == 0) return true;
  uint64_t take = room;
  if (read.nextAllocationBoundry < read.positionOffset + room) {
    try {
      WBPhysicalAllocation extent = dataOrHoleAt(*read.file, read.positionOffset, read.end);
      if (extent.contiguousBytes <= 0) throw KLException(KLException::IO, "empty extent").setFilePosition(read.positionOffset);
      if (extent.deviceOffset < 0) return fillUnallocatedRun(read, segment, uint64_t(extent.contiguousBytes));
      // Allocated: take the allocated extents that follow each other, up to the room.
      read.nextAllocationBoundry = read.positionOffset;
      take = 0;
      for (;;) {
        read.nextAllocationBoundry += uint64_t(extent.contiguousBytes);
        take += std::min<uint64_t>(room - take, uint64_t(extent.contiguousBytes));
        if (take == room) break;
        extent = dataOrHoleAt(*read.file, read.nextAllocationBoundry, read.end);
        if (extent.deviceOffset < 0 || extent.contiguousBytes <= 0) break;
      }
    } catch (const KLException& e) {
      // Looking for holes only saves reading zeros: without the map, read everything.
      Logr::log(kLogDebug, nullptr, e);
      read.nextAllocationBoundry = kNoBoundary;
      take = room;
    }
  }
  bool complete = true;
  try {
    complete = fillSegment(read, segment, read.positionOffset, take);
  } catch (const std::exception& e) {
    // Not an exception of this system (memory, a fault injected by a test): the segment
    // reports it and the scan goes on.
    segment.exception_ = KLException(KLException::IO, "problem reading file")
                             .setStrPath(read.file->path())
                             .setFilePosition(read.positionOffset)
                             .setLength(take)
                             .setDetail(PlistValue(std::string(e.what())), "failure");
  }
  read.positionOffset += take;
  read.remainingFileLength -= take;
  return complete;
}

// A run of holes from the current position: one unallocated segment for all of it.
// False when the file ended inside the run.
bool CircularBufferBlaster::fillUnallocatedRun(Read& read, CircularBufferSegment& segment, uint64_t holeLength) {
  segment.unallocated_ = true;
  uint64_t start = read.positionOffset;
  collectHoles(read, segment, holeLength);
  // The extent map answers holes past the end of a file that shrank: those bytes do not exist.
  uint64_t end = read.end;
  try {
    end = read.file->eof();
  } catch (const KLException& e) {
    Logr::log(kLogDebug, nullptr, e);
  }
  if (end >= read.positionOffset) return true;
  segment.length_ = end > start ? end - start : 0;
  if (readPastEOFThrowsException_) segment.exception_ = earlyEndOfFile(*read.file, std::max(end, start));
  return false;
}

void CircularBufferBlaster::collectHoles(Read& read, CircularBufferSegment& segment, uint64_t holeLength) {
  for (;;) {
    read.nextAllocationBoundry = read.positionOffset + holeLength;
    uint64_t step = std::min(read.remainingFileLength, holeLength);
    segment.length_ += step;
    read.positionOffset += step;
    read.remainingFileLength -= step;
    if (read.remainingFileLength == 0) return;
    WBPhysicalAllocation extent;
    try {
      extent = dataOrHoleAt(*read.file, read.positionOffset, read.end);
    } catch (const KLException& e) {
      Logr::log(kLogDebug, nullptr, e);
      read.nextAllocationBoundry = kNoBoundary;
      return;
    }
    if (extent.deviceOffset >= 0 || extent.contiguousBytes <= 0) return;
    holeLength = uint64_t(extent.contiguousBytes);
  }
}

// Reads one segment's bytes; false when the file ended before them.
bool CircularBufferBlaster::fillSegment(Read& read, CircularBufferSegment& segment, uint64_t position, uint64_t length) {
  segment.length_ = length;
  WBFileContent& file = *read.file;
  if (!file.isReadable()) {
    // Nothing of this file can be read: the read ends with the failure.
    segment.length_ = 0;
    segment.exception_ = KLException(KLException::IO, "problem reading file")
                             .setStrPath(file.path())
                             .setFilePosition(position)
                             .setPOSIXErr(EBADF, "readAtPosition:intoBuffer:length:");
    return false;
  }
  try {
    noteUncachedPages(read, position, length);
    size_t got = readAsMuchAs(file, position, segment.bytes_, length);
    dropPagesReadInto(read, position + length < read.end ? position + length : kNoBoundary);
    if (got == length) return true;
    segment.length_ = got;
    if (readPastEOFThrowsException_) segment.exception_ = earlyEndOfFile(file, position + got);
    return false;
  } catch (const KLException& failure) {
    return rereadSegment(read, segment, position, length, failure);
  }
}

// Learns which pages from the segment to kResidencyLookahead past it were not cached
// before this read: those not learned already (what the earlier segments' reads brought
// in ahead lies within what was learned then). A file whose residency cannot be learned
// gets no drops.
void CircularBufferBlaster::noteUncachedPages(Read& read, uint64_t position, uint64_t length) {
  const uint64_t from = std::max(read.residencyKnownTo, position);
  const uint64_t until = std::min(read.end, position + length + kResidencyLookahead);
  if (from >= until) return;
  read.residencyKnownTo = kNoBoundary;
  std::vector<FilePageRun> runs;
  if (uncachedRuns(read.file->fd(), from, until - from, runs) != 0) {
    Logr::log(kLogDebug, nullptr,
              KLException::ioErrnoWithReason("cannot learn which pages are cached").setStrPath(read.file->path()));
    return;
  }
  read.residencyKnownTo = until;
  for (const FilePageRun& run : runs) {
    auto& pages = read.uncachedPages;
    // The first run may begin in the page where the last one ended.
    if (!pages.empty() && pages.back().position + pages.back().length >= run.position) {
      pages.back().length = std::max(pages.back().position + pages.back().length, run.position + run.length) -
                            pages.back().position;
    } else {
      pages.push_back(run);
    }
  }
}

// Drops the pages found uncached before this read, up to `end`. The kernel keeps a
// cached unit of several pages (up to kLargestCacheUnit) whole unless the drop covers all
// of it, so the last kLargestCacheUnit * 2 before `end` are dropped again with the next
// segment: a unit that reached past this segment goes then.
void CircularBufferBlaster::dropPagesReadInto(Read& read, uint64_t end) {
  auto& pages = read.uncachedPages;
  for (const FilePageRun& run : pages) {
    if (run.position >= end) break;
    const uint64_t stop = std::min(run.position + run.length, end);
    if (dropCachedRange(read.file->fd(), run.position, stop - run.position) != 0) {
      Logr::log(kLogDebug, nullptr,
                KLException::ioErrnoWithReason("cannot drop cached pages").setStrPath(read.file->path()));
      break;
    }
  }
  const uint64_t keepFrom = end > 2 * kLargestCacheUnit ? end - 2 * kLargestCacheUnit : 0;
  while (!pages.empty()) {
    FilePageRun& run = pages.front();
    if (run.position + run.length <= keepFrom) {
      pages.pop_front();
      continue;
    }
    if (run.position < keepFrom) {
      run.length -= keepFrom - run.position;
      run.position = keepFrom;
    }
    break;
  }
}

// Reads the segment again block by block after a failure; what stays unreadable is
// reported in the segment (unless suspect data is accepted). False when the file ended
// early.
bool CircularBufferBlaster::rereadSegment(Read& read, CircularBufferSegment& segment, uint64_t position,
                                          uint64_t length, const KLException& failure) {
  WBFileContent& file = *read.file;
  std::unique_ptr<WBFileRangeMap> map;
  try {
    file.beginRereading();
    map = file.rereadAtPosition(position, segment.bytes_, static_cast<size_t>(length));
    file.endRereading();
  } catch (const KLException& again) {
    file.endRereading();
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "Failure re-reading file", &again);
    segment.exception_ = again;
    return true;
  }
  uint64_t dataEnd = std::min<uint64_t>(position + length, uint64_t(map->logicalRange().end()));
  WBFileRange good{int64_t(position), int64_t(dataEnd - position)};
  std::vector<KLExceptionRef> remaining = map->exceptionsOverlappingRange(good);
  if (!remaining.empty()) {
    KLException report = failure;
    report.setDetail(PlistValue(map->description()), "re-read map");
    bool suspect = blastSuspectData_;
    LogLine placeholder = suspect ? Logr::logPlaceholder(kLogWarning, nullptr, "Ignored read failures", "suspectreads")
                                  : Logr::logPlaceholder(kLogWarning, nullptr, "Archive data re-read failures", "badreads");
    LogLine near = Logr::logFormat(kLogWarning, placeholder, "Suspect data near position %llu",
                                   static_cast<unsigned long long>(position));
    Logr::log(kLogDetails, near, report);
    if (!suspect) segment.exception_ = report;
  } else {
    LogLine line = Logr::logPlaceholder(kLogCaution, nullptr, "Transient read failures (recovered)", "recoveredreads",
                                        &failure);
    if (gRecoveredReadsLogged.fetch_add(1) < 2) Logr::log(kLogSubrosa, line, "help", PlistValue("trbliotrans"));
    Logr::logFormat(kLogDetails, line, "near offset %llu", static_cast<unsigned long long>(position));
  }
  if (dataEnd == position + length) return true;
  // The file ended inside the segment.
  segment.length_ = dataEnd - position;
  if (!segment.exception_ && readPastEOFThrowsException_) segment.exception_ = earlyEndOfFile(file, dataEnd);
  return false;
}

bool CircularBufferBlaster::sparseFileWorthMapping(Read& read) const {
  if (!read.volume || !read.volume->hasSparseFiles()) return false;
  try {
    uint64_t block = std::max<uint64_t>(read.volume->blockSize(), 1);
    auto info = read.file->fileInfo();
    auto regular = info ? info->asRegularFile() : nullptr;
    if (!regular) return false;
    uint64_t physical = regular->dataPhysical();
    uint64_t logical = regular->dataLength();
    // Holes are worth looking for only when the allocation falls short by a block or more.
    return logical != 0 && physical != logical && ((physical - 1) ^ logical) >= block;
  } catch (const KLException& e) {
    Logr::log(kLogDebug, nullptr, e);
    return false;
  }
}

}  // namespace kavrell
