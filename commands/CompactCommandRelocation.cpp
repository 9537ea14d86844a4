// CompactCommand: moving the records of the data file down into its holes.
//
// The records at or behind the free position are taken in ascending file position from
// two queues, data records and all others, so that data records fill the gaps in front
// of other records. Each is written at the free position when it fits into the writable
// region: the run of free space there that the last commit knows of, cut back to whole
// checksum pages (code stripes, when the file carries codes) so that no page a move
// writes holds a committed byte. The space a moved record leaves stays quarantined until
// the next self-mending point; when the next record does not fit, the moves so far are
// committed and the region grows by what they left. A record that still does not fit
// (it would overlap its own old place) is first moved to the end of the file and moved
// down once everything else has been. Where much is to move, the same way by the end
// keeps each commit covering a minimum of bytes while the free run in front is small.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/CompactCommand.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageStore.h"
#include "repository/package/ReencodePackageJob.h"
#include "status/CompactCommandStatus.h"

namespace kavrell {

namespace {

constexpr uint32_t kDataClass = 1;
constexpr size_t kDataJobLimit = 64;
constexpr size_t kOtherJobLimit = 512;
// Records moved to the end of the file before the moves are committed: enough that the
// region the commit frees is worth a commit.
constexpr int64_t kAppendChunk = 8 * 1024 * 1024;
// A commit costs a round of flushes however little it covers. Where much is to move, the
// moves are committed only once this many bytes were written since the last commit: a
// record that does not fit before that goes to the end of the file. Otherwise the free
// run in front, when it starts as one small hole, would take a commit for every doubling.
constexpr int64_t kMinimumCommitBytes = kAppendChunk;
// Where less lies behind the free position, the file is not made longer for that (a
// canceled run keeps what it appended until the next run).
constexpr int64_t kBoundedCommitsMovable = 32 * kMinimumCommitBytes;
constexpr int64_t kIslandHoleMinimum = 0x10000000;
constexpr int64_t kIslandRetryDistance = 0x20000000;

// One position map entry: the record's position and number in native byte order.
constexpr size_t kEntrySize = 12;

int64_t alignUp(int64_t position, int64_t unit) { return (position + unit - 1) / unit * unit; }
int64_t alignDown(int64_t position, int64_t unit) { return position / unit * unit; }

// A position map in the base layer's temporary folder, removed when it goes out of scope
// (on every path).
class PositionMap {
 public:
  explicit PositionMap(const std::string& prefix) : path_(WBPath::tempPathWithPrefix(prefix, "posmap")->path()) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) raise("cannot create position map");
  }
  ~PositionMap() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  PositionMap(const PositionMap&) = delete;
  PositionMap& operator=(const PositionMap&) = delete;

  void append(int64_t position, uint32_t number) {
    uint8_t* entry = &buffer_[used_];
    std::memcpy(entry, &position, sizeof position);
    std::memcpy(entry + sizeof position, &number, sizeof number);
    used_ += kEntrySize;
    ++count_;
    if (used_ == buffer_.size()) flushBuffer();
  }
  uint64_t count() const { return count_; }

  // The numbers of the entries in ascending position.
  std::vector<uint32_t> sortedNumbers() {
    flushBuffer();
    std::vector<uint8_t> bytes(size_t(count_ * kEntrySize));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) raise("cannot read position map");
      done += size_t(got);
    }
    struct Entry {
      int64_t position;
      uint32_t number;
    };
    std::vector<Entry> entries(static_cast<size_t>(count_));
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(&entries[i].position, &bytes[i * kEntrySize], sizeof(int64_t));
      std::memcpy(&entries[i].number, &bytes[i * kEntrySize + sizeof(int64_t)], sizeof(uint32_t));
    }
    bytes = {};
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
    std::vector<uint32_t> numbers;
    numbers.reserve(entries.size());
    for (const Entry& entry : entries) numbers.push_back(entry.number);
    return numbers;
  }

 private:
  void flushBuffer() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t wrote = ::write(fd_, buffer_.data() + done, used_ - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) raise("cannot write position map");
      done += size_t(wrote);
    }
    used_ = 0;
  }
  [[noreturn]] void raise(const std::string& reason) const {
    const int error = errno;
    throw KLException(KLException::IO, reason).setStrPath(path_).setPOSIXErr(error);
  }

  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kEntrySize * 4096);
  size_t used_ = 0;
  uint64_t count_ = 0;
};

}  // namespace

struct CompactCommand::OrderedPackages {
  std::vector<uint32_t> numbers;
  size_t next = 0;
  size_t remaining() const { return numbers.size() - next; }
};

CompactCommand::CompactCommand(Private) {}
CompactCommand::~CompactCommand() = default;

// ---- Ordering ----

void CompactCommand::assemblePackages() {
  auto index = repository()->packageIndex();
  const uint32_t highest = index->highestPackageNumber();
  compactStatus_->setTaskDescription("Optimizing record order");
  compactStatus_->setProgressMinMax(0, highest < 3 ? 2 : int64_t(highest));
  PositionMap data("kl_data");
  PositionMap other("kl_other");
  PackageIndexEnumerator enumerator(index);
  while (enumerator.next()) {
    if (!enumerator.isAssigned() || int64_t(enumerator.position()) < freePosition_) continue;
    PositionMap& map = enumerator.packageClass() == kDataClass ? data : other;
    map.append(int64_t(enumerator.position()), enumerator.number());
    compactStatus_->setProgressLongLong(enumerator.number());
  }
  try {
    orderedData_ = std::make_unique<OrderedPackages>();
    orderedOther_ = std::make_unique<OrderedPackages>();
    orderedData_->numbers = data.sortedNumbers();
    orderedOther_->numbers = other.sortedNumbers();
  } catch (const std::bad_alloc&) {
    throw KLException(KLException::Memory, "could not allocate ordered packages array");
  }
}

void CompactCommand::pushPackages() {
  auto store = repository()->packageStore();
  auto index = repository()->packageIndex();
  auto topUp = [&](OrderedPackages& ordered, std::deque<std::shared_ptr<RelocatePackageJob>>& list, size_t limit) {
    while (ordered.remaining() > 0 && list.size() < limit) {
      const uint32_t number = ordered.numbers[ordered.next++];
      list.push_back(std::make_shared<RelocatePackageJob>(number, index->positionOfPackage(number), *store));
    }
  };
  topUp(*orderedData_, dataList_, kDataJobLimit);
  topUp(*orderedOther_, otherList_, kOtherJobLimit);
}

std::shared_ptr<RelocatePackageJob> CompactCommand::nextJob(std::deque<std::shared_ptr<RelocatePackageJob>>& list) {
  if (list.empty()) pushPackages();
  if (list.empty()) return nullptr;
  auto job = list.front();
  list.pop_front();
  job->transcode();
  if (auto failure = job->exception()) throw *failure;
  return job;
}

// ---- The moving loop ----

void CompactCommand::moveRecords() {
  startPosition_ = freePosition_;
  movedTotal_ = 0;
  freePositionFollowsCommitted_ = true;
  movedSinceCommit_ = false;
  appendedSinceCommit_ = 0;
  writtenSinceCommit_ = 0;
  const int64_t movable = int64_t(repository()->packageStore()->content()->eof()) - freePosition_;
  minimumCommitBytes_ =
      minimumCommitBytesOverride_.value_or(movable >= kBoundedCommitsMovable ? kMinimumCommitBytes : 0);
  findWritableRegion();
  std::shared_ptr<RelocatePackageJob> data;
  std::shared_ptr<RelocatePackageJob> other;
  bool otherLast = false;
  while (!canceled()) {
    if (!data) data = nextJob(dataList_);
    if (!other) other = nextJob(otherList_);
    if (!data && !other) {
      if (!moveAppendedRecord()) break;
      continue;
    }
    std::shared_ptr<RelocatePackageJob> candidate;
    bool jumpsAhead = false;
    if (!data || !other) {
      candidate = data ? data : other;
    } else {
      const bool dataFirst = data->originalPosition() <= other->originalPosition();
      if (dataFirst || otherLast) {
        candidate = dataFirst ? data : other;
      } else {
        // A data record fills the gap in front of the other record when both still fit
        // (the other record must not be left without room in front of it).
        const int64_t after = writePosition() + int64_t(data->newLength()) + int64_t(other->newLength());
        jumpsAhead = after <= regionEnd_;
        candidate = jumpsAhead ? data : other;
      }
    }
    if (!jumpsAhead && skipIslandAtPosition(int64_t(candidate->originalPosition()))) {
      if (data && int64_t(data->originalPosition()) < freePosition_) data = nullptr;
      if (other && int64_t(other->originalPosition()) < freePosition_) other = nullptr;
      continue;
    }
    const uint64_t firstPosition = std::min(data ? data->originalPosition() : UINT64_MAX,
                                            other ? other->originalPosition() : UINT64_MAX);
    if (!placeJob(candidate)) continue;
    if (candidate == other) {
      other = nullptr;
      otherLast = true;
    } else {
      data = nullptr;
      otherLast = false;
    }
    compactStatus_->setMoved(movedTotal_);
    compactStatus_->setByteCount(int64_t(firstPosition) - startPosition_);
    compactStatus_->setProgressLongLong(freePosition_);
    pauseCheckpoint();
  }
}

bool CompactCommand::moveAppendedRecord() {
  if (appended_.empty()) return false;
  auto [number, position] = appended_.front();
  auto job = std::make_shared<RelocatePackageJob>(number, uint64_t(position), *repository()->packageStore());
  job->transcode();
  if (auto failure = job->exception()) throw *failure;
  // Everything in front of it is moved: after a commit the whole free space lies in front
  // of it, so the moves so far are committed only when it does not fit the free run as it
  // is. A record that does not fit even then stays at the end.
  const int64_t length = int64_t(job->newLength());
  if (movedSinceCommit_ && writePosition() + length > regionEnd_) commitMoves();
  if (writePosition() + length > regionEnd_) {
    freePosition_ = position + int64_t(job->originalLength());
    freePositionFollowsCommitted_ = true;
    findWritableRegion();
  } else {
    placeJob(job);
  }
  appended_.pop_front();
  return true;
}

bool CompactCommand::placeJob(const std::shared_ptr<RelocatePackageJob>& job) {
  const int64_t original = int64_t(job->originalPosition());
  const int64_t position = writePosition();
  if (original <= position) {
    // It lies where it would go (or inside the page the free position starts in): it
    // stays as it is, unchanged, and the free position moves past it.
    freePosition_ = original + int64_t(job->originalLength());
    freePositionFollowsCommitted_ = true;
    findWritableRegion();
    movedTotal_ += int64_t(job->originalLength());
    return true;
  }
  const int64_t length = int64_t(job->newLength());
  if (position + length <= regionEnd_) {
    writeJobAt(job, position, false);
    freePosition_ = position + length;
    freePositionFollowsCommitted_ = false;
    movedSinceCommit_ = true;
    writtenSinceCommit_ += length;
    movedTotal_ += std::max<int64_t>(length, int64_t(job->originalLength()));
    return true;
  }
  if (!appendsBeforeCommitting()) {
    commitMoves();
    return false;
  }
  appendJob(job);
  return true;
}

bool CompactCommand::appendsBeforeCommitting() const {
  // Nothing to commit: the record would not fit after a commit either.
  if (!movedSinceCommit_) return true;
  if (appendedSinceCommit_ > 0) return appendedSinceCommit_ < kAppendChunk;
  return writtenSinceCommit_ < minimumCommitBytes_;
}

void CompactCommand::writeJobAt(const std::shared_ptr<RelocatePackageJob>& job, int64_t position, bool atEnd) {
  const auto& package = repository();
  auto envelope = job->newEnvelope();
  if (!envelope) throw KLException(KLException::Bug, "record has no envelope to move").setFilePosition(job->originalPosition());
  if (job->packageNumber() != job->givenNumber()) {
    throw KLException(KLException::Data, "unexpected package number")
        .setPackageNumber(job->packageNumber())
        .setDecimalDetail(long(job->givenNumber()), "Expected")
        .setFilePosition(job->originalPosition())
        .setFlag(".IndexBad");
  }
  auto fillMap = package->fillMap();
  package->packageStore()->packageSink()->writeEnvelope(*envelope, uint64_t(position));
  fillMap->makeHoleAt(int64_t(job->originalPosition()), int64_t(job->originalLength()), kHoleNeedsFillAndZero);
  if (atEnd) {
    fillMap->setEndOfKnownSpace(position + int64_t(envelope->physicalLength()));
  } else {
    fillMap->allocateInside(position, int64_t(envelope->physicalLength()));
  }
  package->packageIndex()->relocatePackage(job->givenNumber(), uint64_t(position));
}

void CompactCommand::appendJob(const std::shared_ptr<RelocatePackageJob>& job) {
  auto fillMap = repository()->fillMap();
  const int64_t end = std::max<int64_t>(fillMap->endOfKnownSpace(),
                                        int64_t(repository()->packageStore()->content()->eof()));
  const int64_t length = int64_t(job->newLength());
  writeJobAt(job, end, true);
  appended_.emplace_back(job->givenNumber(), end);
  appendedSinceCommit_ += length;
  writtenSinceCommit_ += length;
  movedSinceCommit_ = true;
}

void CompactCommand::commitMoves() {
  const auto& package = repository();
  if (package->selfMending()) {
    package->newSelfMendingPointWithState(0);
  } else {
    // Every file is a copy that replaces the original at close: nothing in place can be lost.
    package->fillMap()->releaseQuarantine();
  }
  movedSinceCommit_ = false;
  appendedSinceCommit_ = 0;
  writtenSinceCommit_ = 0;
  freePositionFollowsCommitted_ = true;
  findWritableRegion();
}

// ---- The writable region ----

int64_t CompactCommand::alignment() const {
  auto content = repository()->packageStore()->content();
  if (auto corrected = std::dynamic_pointer_cast<CorrectedFileContent>(content))
    return int64_t(corrected->pageSize() * corrected->pageCount());
  if (auto checked = std::dynamic_pointer_cast<ChecksumedFileContent>(content)) return int64_t(checked->pageSize());
  return 8;
}

int64_t CompactCommand::writePosition() const {
  return freePositionFollowsCommitted_ ? alignUp(freePosition_, alignment()) : freePosition_;
}

void CompactCommand::findWritableRegion() {
  const int64_t end = repository()->fillMap()->endOfHoleAt(freePosition_);
  regionEnd_ = std::max(freePosition_, alignDown(end, alignment()));
}

// ---- Islands ----

bool CompactCommand::skipIslandAtPosition(int64_t position) {
  if (islandCheckpointPosition_ > position) return false;
  auto fillMap = repository()->fillMap();
  if (sparseMinimumSize_ == 0) {
    sparseMinimumSize_ = 0x100000000;
    islandCheckpointPosition_ = INT64_MAX;
    const int64_t length = int64_t(repository()->packageStore()->content()->eof());
    auto volume = repository()->volume();
    if (!volume || !volume->hasSparseFiles() || length < 0x40000000) return false;
    sparseMinimumSize_ = length < 0x180000000 ? 0x10000000 : std::min<int64_t>(length / 24, 0x100000000);
    islandCheckpointPosition_ = fillMap->rangeOfContiguousAllocation(sparseMinimumSize_, position).location;
    return skipIslandAtPosition(position);
  }
  const FillMapRange island = fillMap->rangeOfContiguousAllocation(sparseMinimumSize_, position);
  if (island.location != position) {
    islandCheckpointPosition_ = island.location;
    return false;
  }
  if (position - freePosition_ < kIslandHoleMinimum) {
    islandCheckpointPosition_ = freePosition_ + kIslandRetryDistance;
    return false;
  }
  Logr::logFormat(kLogDebug, nullptr, "hole={%lld,%lld}, island=(%lld,%lld}", (long long)freePosition_,
                  (long long)(position - freePosition_), (long long)position, (long long)island.length);
  fillMap->writeFillEnvelopes();
  freePosition_ = position + island.length;
  freePositionFollowsCommitted_ = true;
  findWritableRegion();
  // The records of the island stay where they are.
  for (auto* list : {&dataList_, &otherList_}) {
    while (true) {
      if (list->empty()) pushPackages();
      if (list->empty() || int64_t(list->front()->originalPosition()) >= freePosition_) break;
      list->pop_front();
    }
  }
  return true;
}

}  // namespace kavrell
