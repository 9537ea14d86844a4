#include "processing/CaptureFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "status/FileCommandStatus.h"
#include "status/ProcessDelegate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/NewForkDataList.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureRepetitionRecognizer.h"
#include "processing/CatalogProcessor.h"
#include "processing/ItemOpening.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/CircularBufferBlaster.h"
#include "repository/io/EnvelopeSink.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/NegativeChecksumMap.h"
#include "repository/package/NewDataPackage.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PackageWritePipeline.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RollingChecksum.h"

namespace kavrell {

namespace {

thread_local std::shared_ptr<CircularBufferBlaster> tSharedBlaster;

std::mutex gHookLock;
CaptureFileReader::PassHook gFirstSegmentHook;

CaptureFileReader::PassHook gOpenHook;

CaptureFileReader::PassHook firstSegmentHook() {
  std::lock_guard<std::mutex> guard(gHookLock);
  return gFirstSegmentHook;
}

CaptureFileReader::PassHook openHook() {
  std::lock_guard<std::mutex> guard(gHookLock);
  return gOpenHook;
}

// Opens the file the folder's listing named, relative to the folder's descriptor (its
// path when the folder has none). Anything else in its place now (a link, a pipe, a
// device or another file moved there) is not read: root would otherwise store what a
// link points to under the user's item, and a pipe would never end the read.
WBFileContentRef openListedFile(WBFileInfo& file, int folderFd) {
  const bool relative = folderFd >= 0;
  OpenedFile opened = openRegularFileAt(relative ? folderFd : AT_FDCWD, relative ? file.cName() : file.cPath(),
                                        file.cPath(), file.ownerID(), file.deviceID(), file.localIdentifier());
  if (opened.replaced) {
    throw KLException(KLException::IO, "file was replaced during capture")
        .setDetail(PlistValue(std::string("trblsizechanged")), ".Help")
        .setFileInfo(file);
  }
  if (opened.fd < 0) {
    throw KLException(KLException::IO, "cannot open file").setPOSIXErr(opened.err, "open").setFileInfo(file);
  }
  auto content = WBFileContent::contentOfPathObject(file.pathObject());
  // The status the open checked is the file's as its first read begins.
  content->adoptDescriptor(opened.fd, O_RDONLY, &opened.status);
  return content;
}

// What tells a file's content changed: its length and its modification and change times.
struct ContentStamp {
  uint64_t length = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const ContentStamp& other) const {
    return length == other.length && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The file's stamp now, or with `fresh` false the one its content holds already.
ContentStamp stampOf(WBFileContent& content, bool fresh = true) {
  if (fresh) content.flushStat();
  const struct stat* info = content.stat();
  if (!info) throw KLException::ioErrnoWithReason("cannot read file status").setStrPath(content.path()).setAPI("fstat");
  return ContentStamp{uint64_t(info->st_size), info->st_mtim, info->st_ctim};
}

// A failure of the archive while a file's data is stored: a full volume is said as such,
// so that the capture stops with the volume's space logged; anything else is an archive
// I/O error.
KLException archiveFailure(const KLException& failure) {
  auto err = failure.details().find("POSIXErr");
  if (err != failure.details().end() && (err->second.intValue() == ENOSPC || err->second.intValue() == EDQUOT)) {
    return KLException(KLException::DiskFull, "disk full").setFlag(".DiskFull").setExplanation("diskfull").setCause(failure);
  }
  return KLException(KLException::Data, "archive I/O error").setExplanation("datawrio").setCause(failure);
}

// Whether new data records go through the sink's write pipeline: only records that are
// encoded (compressed or encrypted) are worth the copy and the hand-over.
bool handsOverBlocks(PackageSink& sink) {
  const auto coder = sink.envelopeSink()->byteStreamEncoder();
  return coder && coder->encodes() && sink.writePipeline().budget() > 0;
}

// Releases every held segment, oldest first.
void releaseAll(std::deque<CircularBufferSegmentRef>& held) {
  while (!held.empty()) {
    held.front()->releaseDataResource();
    held.pop_front();
  }
}

// Ends a hash transaction that is still open when a failure leaves the lookup.
class TransactionGuard {
 public:
  explicit TransactionGuard(HashTransaction& transaction) : transaction_(transaction) {}
  ~TransactionGuard() {
    if (open_) transaction_.cancel();
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  void ended() { open_ = false; }

 private:
  HashTransaction& transaction_;
  bool open_ = true;
};

// The candidates a transaction offers, the one the recognizer predicts first.
std::vector<uint32_t> candidatesOf(HashTransaction& transaction, CaptureRepetitionRecognizer* recognizer) {
  std::vector<uint32_t> candidates;
  bool predicted = false;
  while (const HashTransaction::Entry* entry = transaction.next()) {
    if (!predicted && recognizer && recognizer->repetitiousHashEntry(entry->checksum, entry->package)) {
      predicted = true;
      candidates.insert(candidates.begin(), entry->package);
    } else {
      candidates.push_back(entry->package);
    }
  }
  return candidates;
}

// Whether the stored record is a zero run of exactly this many unallocated bytes.
bool storedZeroRunEquals(PackageSource& source, uint32_t number, uint64_t length) {
  if (auto locations = source.packageLocations(); locations && locations->positionOfPackage(number) == 0) return false;
  std::shared_ptr<DataPackage> record;
  try {
    record = std::dynamic_pointer_cast<DataPackage>(source.package(number, kPackageTypeData));
  } catch (const KLException& e) {
    if (!e.hasFlag(".DataBad") && !e.hasFlag(".IndexBad")) throw;
    Logr::log(kLogCaution, Logr::log(kLogCaution, "Stored data block cannot be read; a new copy is written"), e);
    return false;
  }
  return record && record->length() == length && record->isUnallocated();
}

}  // namespace

struct CaptureFileReader::Pass {
  Pass(std::shared_ptr<WBFileInfo> f, WBFileContentRef c, NewFilePackage& r) : file(std::move(f)), content(std::move(c)), record(r) {}

  std::shared_ptr<WBFileInfo> file;
  WBFileContentRef content;
  NewFilePackage& record;
  size_t fork = 0;
  std::shared_ptr<CaptureRepetitionRecognizer> recognizer;
  std::shared_ptr<WBVolumeInfo> volume;
  uint64_t length = 0;
  unsigned number = 0;
  NegativeChecksumMap::Ref negativeMap;
  RollingByteArrayChecksum block;  // the block window
  bool blockValid = false;
  RollingChecksum pieces;          // pieces of any length
  const uint8_t* head = nullptr;
  uint64_t pending = 0;
  uint64_t appended = 0;           // blocks appended to the fork, every pass
  bool readFailure = false;        // the failure came from reading the file
  std::array<uint64_t, 2048> rolled{};
};

CaptureFileReader::CaptureFileReader(CaptureContext& context, CatalogProcessor& processor,
                                     DataHash::TransactionMethod startTransaction)
    : context_(context), processor_(processor), startTransaction_(startTransaction) {}

std::shared_ptr<CircularBufferBlaster> CaptureFileReader::sharedBufferBlaster() {
  if (!tSharedBlaster) {
    tSharedBlaster = std::make_shared<CircularBufferBlaster>(kRingSegments, kRingSegmentSize, kDataBufferMargin);
    tSharedBlaster->setReadPastEOFThrowsException(true);
    tSharedBlaster->setSparseAllocations(true);
  }
  return tSharedBlaster;
}

void CaptureFileReader::killBufferBlaster() {
  if (!tSharedBlaster) return;
  tSharedBlaster->terminate();
  tSharedBlaster.reset();
}

void CaptureFileReader::setFirstSegmentHook(PassHook hook) {
  std::lock_guard<std::mutex> guard(gHookLock);
  gFirstSegmentHook = std::move(hook);
}

void CaptureFileReader::setOpenHook(PassHook hook) {
  std::lock_guard<std::mutex> guard(gHookLock);
  gOpenHook = std::move(hook);
}

void CaptureFileReader::checkpoint() {
  if (const auto& command = context_.command()) command->cancelOrPauseCheckpoint();
}

void CaptureFileReader::reportProgress(uint64_t fileBytes) {
  const auto& status = context_.captureStatus();
  if (!status) return;
  const auto& stats = *context_.sessionStats();
  const uint64_t count = fileBytes + uint64_t(stats.logicalData());
  status->setByteCount(int64_t(count));
  if (count != 0) status->setPercentDuplicate(uint64_t(stats.duplicateData()) * 100 / count);
}

// ---- One file ----

bool CaptureFileReader::captureFile(const std::shared_ptr<WBFileInfo>& file, NewFilePackage& record,
                                    std::shared_ptr<CaptureRepetitionRecognizer> recognizer, uint64_t retryLimit,
                                    const std::shared_ptr<WBVolumeInfo>& volume) {
  uint64_t retries = retryLimit;
  auto regular = file->asRegularFile();
  uint64_t length = regular ? regular->dataLength() : 0;
  if (auto hook = openHook()) hook(*file, 0);
  auto content = openListedFile(*file, processor_.directoryDescriptor());

  file_ = file;
  Pass pass(file, content, record);
  pass.fork = record.createFork("", int64_t(length));
  pass.recognizer = std::move(recognizer);
  pass.volume = volume;
  pass.length = length;
  if (!context_.disableScanning()) {
    if (auto hash = context_.repository()->dataHash()) pass.negativeMap = hash->negativeMap();
  }
  auto& stats = *context_.sessionStats();

  for (;;) {
    ++pass.number;
    // The first pass starts from the status taken as the file was opened.
    ContentStamp before = stampOf(*content, pass.number > 1);
    bool endedEarly = false;
    try {
      if (pass.length > 0) endedEarly = readPass(pass);
    } catch (const std::exception& failure) {
      if (tSharedBlaster) tSharedBlaster->abortRead();
      content->closeLogging(kLogDetails, std::nullopt);
      if (pass.appended > 0) context_.repository()->packageStore()->addFlags(1);
      const KLException* named = dynamic_cast<const KLException*>(&failure);
      if (named && !pass.readFailure && named->name() == KLException::IO) {
        KLException restated = archiveFailure(*named);
        restated.setFileInfo(*file);
        throw restated;
      }
      throw;
    }
    stats.setLogicalData(stats.logicalData() + int64_t(pass.length));
    reportProgress(0);

    ContentStamp after = stampOf(*content);
    if (after.length == pass.length && !endedEarly && after == before) {
      content->closeLogging(kLogDetails, std::nullopt);
      return true;
    }

    // The file changed while it was read: what was stored may be a torn copy.
    KLException changed(KLException::IO, "file length or contents changed during capture");
    changed.setLongLongDetail(int64_t(pass.length), "Original")
        .setLongLongDetail(int64_t(after.length), "Length")
        .setDetail(PlistValue(std::string("trblsizechanged")), ".Help");
    if (retries == 0) {
      changed.setFileInfo(*file);
      const bool sizeChanged = after.length != pass.length || endedEarly;
      Logr::logMessageWithExceptionDetails(kLogWarning, processor_.generalProblemLogLineForItem(file),
                                           sizeChanged ? "File size changed during capture"
                                                       : "File changed during capture; the copy may be inconsistent",
                                           &changed);
      // Kept as read, but not as the file is: named at the end with the items left out.
      context_.leftOutItems().note(file->cPath(), changed);
      content->closeLogging(kLogDetails, std::nullopt);
      return true;
    }
    LogLine recaptured = Logr::logPlaceholder(kLogMinutia, nullptr, "Recaptured files", "recaptured");
    changed.setFileInfo(*file);
    Logr::logMessageWithExceptionDetails(kLogMinutia, recaptured, file->displayName(), &changed);
    record.recreateFork(pass.fork, int64_t(after.length));
    // The layer holds the file once: its logical size counts for the pass that is kept.
    stats.setLogicalData(stats.logicalData() - int64_t(pass.length));
    if (after.length == 0) {
      content->closeLogging(kLogDetails, std::nullopt);
      return true;
    }
    pass.recognizer.reset();
    content->setPosition(0);
    context_.setRescannedFiles(true);
    --retries;
    pass.length = after.length;
  }
}

bool CaptureFileReader::readPass(Pass& pass) {
  const auto& schedule = context_.scanSchedule();
  const auto& status = context_.captureStatus();
  context_.setScanBudget(std::min(context_.scanBudget() + schedule.fileCredit, kMostScanBudget));
  pass.block = RollingByteArrayChecksum();
  pass.blockValid = false;
  pass.pending = 0;
  pass.readFailure = false;
  if (std::optional<bool> endedEarly = readSmallFile(pass)) return *endedEarly;

  auto ringRef = sharedBufferBlaster();
  CircularBufferBlaster& ring = *ringRef;
  ring.readFile(pass.content, pass.length, pass.volume);
  bool endedEarly = false;
  CircularBufferSegmentRef segment = ring.firstSegment();
  pass.head = segment->segment();
  std::deque<CircularBufferSegmentRef> held;
  bool firstSegment = true;
  try {
    for (;;) {
      segment->readAndRetain();
      held.push_back(segment);
      const uint64_t remaining = segment->remainingInFile();
      const uint64_t length = segment->length();
      if (const auto& failure = segment->exception()) {
        if (!failure->hasFlag(".EOF")) {
          pass.readFailure = true;
          throw KLException(*failure);
        }
        // The file is shorter than it was: the fork ends where its data ended.
        auto position = failure->details().find("Position");
        if (position != failure->details().end()) {
          pass.record.forkWithIndex(pass.fork).setLength(position->second.intValue());
        }
        endedEarly = true;
        if (length == 0) break;
      }
      if (segment->unallocated()) {
        storeUnsearched(pass, pass.head, pass.pending);
        pass.pending = 0;
        storeZeroRun(pass, length);
        if (status) status->incrementEstimateProgress(int64_t(length));
        releaseAll(held);
        pass.head = segment->next()->segment();
        pass.blockValid = false;
      } else {
        const uint64_t keep = remaining != 0 && schedule.fileCredit != 0 ? kKeptBackTail : 0;
        checkpoint();
        pass.pending += length;
        consumePending(pass, keep);
        if (status) status->incrementEstimateProgress(int64_t(length));
        if (segment->lastSegment()) {
          // The tail goes into the margin, right before the first segment's bytes, so
          // that the next segment continues it.
          uint8_t* moved = ring.firstSegment()->segment() - pass.pending;
          if (pass.pending > 0) std::memmove(moved, pass.head, pass.pending);
          pass.head = moved;
          pass.blockValid = false;
          releaseAll(held);
          reportProgress(pass.length - remaining);
        } else {
          while (!held.empty() && held.front()->segment() + held.front()->length() <= pass.head) {
            held.front()->releaseDataResource();
            held.pop_front();
          }
        }
      }
      if (firstSegment) {
        firstSegment = false;
        if (auto hook = firstSegmentHook()) hook(*pass.file, pass.number);
      }
      if (remaining == 0) break;
      segment = segment->next();
    }
    // A kept-back tail whose file ended early is stored too.
    consumePending(pass, 0);
  } catch (...) {
    releaseAll(held);
    throw;
  }
  releaseAll(held);
  return endedEarly;
}

// A file that fits one segment and has no holes is read on the capture's own thread:
// handing it to the read-ahead thread would cost more than the read. Whether it ended
// early; none when the ring must read it (too long, sparse, or a read failed: the ring
// reads again block by block and reports what stays unreadable).
std::optional<bool> CaptureFileReader::readSmallFile(Pass& pass) {
  if (pass.length > kRingSegmentSize) return std::nullopt;
  const struct stat* info = pass.content->stat();
  if (!info || uint64_t(info->st_blocks) * 512 + uint64_t(std::max<blksize_t>(info->st_blksize, 512)) < pass.length) {
    return std::nullopt;
  }
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < kRingSegmentSize + 1) buffer.resize(kRingSegmentSize + 1);
  uint64_t got = 0;
  try {
    while (got < pass.length) {
      size_t n = pass.content->readAtPosition(got, buffer.data() + got, size_t(pass.length - got));
      if (n == 0) break;
      got += n;
    }
  } catch (const KLException&) {
    return std::nullopt;
  }
  const bool endedEarly = got < pass.length;
  if (endedEarly) pass.record.forkWithIndex(pass.fork).setLength(int64_t(got));
  checkpoint();
  pass.head = buffer.data();
  pass.pending = got;
  consumePending(pass, 0);
  if (const auto& status = context_.captureStatus()) status->incrementEstimateProgress(int64_t(got));
  if (auto hook = firstSegmentHook()) hook(*pass.file, pass.number);
  return endedEarly;
}

void CaptureFileReader::consumePending(Pass& pass, uint64_t keep) {
  auto& schedule = context_.scanSchedule();
  while (pass.pending > keep) {
    const uint64_t length = std::min(pass.pending, kBlockLength);
    uint64_t checksum = 0;
    if (pass.blockValid && pass.block.data() + 1 == pass.head && pass.pending >= kBlockLength &&
        pass.block.blockLength() == kBlockLength) {
      checksum = pass.block.roll();
    } else {
      checksum = pass.block.setData(pass.head, length);
      pass.blockValid = true;
    }
    const bool search = pass.pending > kBlockLength && context_.scanBudget() >= 1 && !context_.disableScanning() &&
                        pass.negativeMap != nullptr;
    uint64_t consumed = search ? searchShifted(pass, checksum) : 0;
    if (consumed == 0) {
      captureBlock(pass.record, pass.fork, pass.head, length, checksum, pass.recognizer.get());
      ++pass.appended;
      consumed = length;
      if (search) {
        context_.setScanBudget(context_.scanBudget() + schedule.scanCost);
        schedule.scanCost = std::max(schedule.scanCost - 1, schedule.scanCostMax);
        checkpoint();
      }
    }
    pass.head += consumed;
    pass.pending -= consumed;
  }
}

uint64_t CaptureFileReader::searchShifted(Pass& pass, uint64_t blockChecksum) {
  auto& schedule = context_.scanSchedule();
  const uint64_t length = kBlockLength;
  const uint64_t count = std::min<uint64_t>(pass.pending - length, kBlockLength - 1);
  const NegativeChecksumMap& negative = *pass.negativeMap;
  uint64_t offset = 0;
  uint64_t checksum = blockChecksum;
  size_t batch = 0;  // checksums of pass.rolled still to test
  size_t used = 0;
  for (;;) {
    if (negative.isMember(checksum)) {
      context_.setScanBudget(context_.scanBudget() + schedule.hashCost);
      const uint8_t* window = pass.head + offset;
      if (uint32_t found = findBlock(window, length, checksum, pass.recognizer.get())) {
        if (offset > 0) {
          captureBlock(pass.record, pass.fork, pass.head, offset, pass.pieces.calculate(pass.head, offset),
                       pass.recognizer.get());
          ++pass.appended;
        }
        pass.record.appendDataPackage(found, pass.fork);
        ++pass.appended;
        if (pass.recognizer) pass.recognizer->nextPackage(found);
        if (auto references = context_.repository()->packageStore()->packageSink()->packageReferences()) {
          references->addPackage(found);
        }
        auto& stats = *context_.sessionStats();
        stats.setDuplicateData(stats.duplicateData() + int64_t(length));
        context_.setScanBudget(context_.scanBudget() + schedule.captureCredit);
        if (offset > kFarMatchOffset) context_.setScanBudget(context_.scanBudget() + schedule.scanCost);
        schedule.scanCost = std::min<int64_t>(schedule.scanCost + 20, 0);
        pass.blockValid = false;
        return offset + length;
      }
    }
    if (offset == count) return 0;
    // The next offsets' checksums, a batch at a time.
    if (used == batch) {
      batch = size_t(std::min<uint64_t>(count - offset, pass.rolled.size()));
      pass.block.rollMany(batch, pass.rolled.data());
      used = 0;
    }
    checksum = pass.rolled[used++];
    ++offset;
  }
}

void CaptureFileReader::storeUnsearched(Pass& pass, const uint8_t* bytes, uint64_t length) {
  while (length > 0) {
    const uint64_t piece = std::min(length, kBlockLength);
    captureBlock(pass.record, pass.fork, bytes, piece, pass.pieces.calculate(bytes, piece), pass.recognizer.get());
    ++pass.appended;
    bytes += piece;
    length -= piece;
  }
}

void CaptureFileReader::storeZeroRun(Pass& pass, uint64_t length) {
  uint64_t pieceLength = 0;
  uint64_t checksum = 0;
  while (length > 0) {
    const uint64_t piece = std::min(length, kMostZeroRun);
    if (piece != pieceLength) {
      checksum = pass.pieces.calculateZerosOfLength(piece);
      pieceLength = piece;
    }
    captureBlock(pass.record, pass.fork, nullptr, piece, checksum, pass.recognizer.get());
    ++pass.appended;
    length -= piece;
  }
}

// ---- One block ----

bool CaptureFileReader::captureBlock(NewFilePackage& record, size_t fork, const uint8_t* data, uint64_t length,
                                     uint64_t checksum, CaptureRepetitionRecognizer* recognizer) {
  bool written = false;
  const uint32_t number = storeBlock(data, length, checksum, recognizer, written);
  record.appendDataPackage(number, fork);
  context_.setScanBudget(context_.scanBudget() + context_.scanSchedule().captureCredit);
  return written;
}

uint32_t CaptureFileReader::storeBlock(const uint8_t* data, uint64_t length, uint64_t checksum,
                                       CaptureRepetitionRecognizer* recognizer, bool& written) {
  const auto& repository = context_.repository();
  auto store = repository->packageStore();
  auto sink = store->packageSink();
  auto source = store->packageSource();
  auto hash = repository->dataHash();
  auto& stats = *context_.sessionStats();
  PackageWritePipeline& pipeline = sink->writePipeline();
  // The same order as every other write of data records: the pipeline's lock, then the hash's.
  std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
  auto transaction = ((*hash).*startTransaction_)(checksum);
  TransactionGuard guard(*transaction);
  uint32_t number = 0;
  for (uint32_t candidate : candidatesOf(*transaction, recognizer)) {
    const bool equal = data ? RepositoryPackage::storedDataEquals(*source, candidate, data, size_t(length))
                            : storedZeroRunEquals(*source, candidate, length);
    if (equal) {
      number = candidate;
      break;
    }
  }
  written = false;
  if (number != 0) {
    transaction->foundMatch();
    guard.ended();
  } else if (data && handsOverBlocks(*sink)) {
    // The hash entry is made once the record is written, so a lookup never finds a
    // number whose record is not in the file. Until then a block equal to it is found
    // in flight, as the hash would find it (a capture without the hash finds neither);
    // its checksum is marked at once, so that the shifted search looks for it too.
    const bool hashed = hash->open();
    if (hashed) {
      if (auto negative = hash->negativeMap(); negative && negative->ready()) negative->add(checksum);
    }
    const uint16_t flags = transaction->packageFlags();
    transaction->notFound();
    guard.ended();
    if (hashed) number = pipeline.findPending(checksum, data, size_t(length));
    if (number == 0) {
      number = handOverBlock(pipeline, hash, checksum, data, length, flags);
      if (recognizer) recognizer->noPattern();
      written = true;
      return number;
    }
  } else {
    NewDataPackage block(sink->envelopeSink());
    if (data) {
      block.setData(data, length);
    } else {
      block.setUnallocatedLength(length);
    }
    block.setAllFlagsTo(uint16_t(block.flags() | transaction->packageFlags()));
    const uint64_t bytes = sink->writePackage(block);
    number = block.number();
    stats.setPhysicalData(stats.physicalData() + int64_t(bytes));
    transaction->addEntry(checksum, number);
    guard.ended();
    if (recognizer) recognizer->noPattern();
    written = true;
    return number;
  }
  if (recognizer) recognizer->nextPackage(number);
  if (auto references = sink->packageReferences()) references->addPackage(number);
  stats.setDuplicateData(stats.duplicateData() + int64_t(length));
  return number;
}

// The record's physical bytes are counted and its hash entry made when the pipeline
// writes it; a failure of its encoding or write, raised whenever it surfaces, is an
// archive failure that names this reader's file.
uint32_t CaptureFileReader::handOverBlock(PackageWritePipeline& pipeline, const std::shared_ptr<DataHash>& hash,
                                          uint64_t checksum, const uint8_t* data, uint64_t length, uint16_t flags) {
  std::weak_ptr<DataHash> weakHash = hash;
  auto recorded = [weakHash, start = startTransaction_, stats = context_.sessionStats(), checksum](
                      uint32_t number, uint64_t physicalLength) {
    stats->setPhysicalData(stats->physicalData() + int64_t(physicalLength));
    if (auto h = weakHash.lock()) ((*h).*start)(checksum)->addEntry(checksum, number);
  };
  return pipeline.submitData(checksum, data, size_t(length), flags, std::move(recorded), nullptr,
                             archiveWriteFailure(file_));
}

std::function<KLException(const KLException&)> CaptureFileReader::archiveWriteFailure(std::shared_ptr<WBFileInfo> item) {
  return [item = std::move(item)](const KLException& failure) {
    if (failure.name() != KLException::IO) return failure;
    KLException restated = archiveFailure(failure);
    if (item) restated.setFileInfo(*item);
    return restated;
  };
}

uint32_t CaptureFileReader::findBlock(const uint8_t* data, uint64_t length, uint64_t checksum,
                                      CaptureRepetitionRecognizer* recognizer) {
  const auto& repository = context_.repository();
  auto store = repository->packageStore();
  auto source = store->packageSource();
  auto hash = repository->dataHash();
  PackageWritePipeline& pipeline = store->packageSink()->writePipeline();
  std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
  auto transaction = ((*hash).*startTransaction_)(checksum);
  TransactionGuard guard(*transaction);
  for (uint32_t candidate : candidatesOf(*transaction, recognizer)) {
    if (RepositoryPackage::storedDataEquals(*source, candidate, data, size_t(length))) {
      transaction->foundMatch();
      guard.ended();
      return candidate;
    }
  }
  transaction->notFound();
  guard.ended();
  // A block still in flight, as its hash entry would have found it.
  return hash->open() && !pipeline.empty() ? pipeline.findPending(checksum, data, size_t(length)) : 0;
}

// ---- Symbolic links ----

void CaptureFileReader::captureLink(const std::shared_ptr<WBFileInfo>& link, NewFilePackage& record) {
  auto symbolic = link->asSymbolicLink();
  if (!symbolic) throw KLException(KLException::Bug, "not a symbolic link").setStrPath(link->path());
  const std::string& target = symbolic->contents();
  const size_t fork = record.createFork("", int64_t(target.size()));
  file_ = link;
  const auto* bytes = reinterpret_cast<const uint8_t*>(target.data());
  bool written = false;
  const uint32_t number = storeBlock(bytes, target.size(), RollingChecksum().calculate(bytes, target.size()), nullptr, written);
  record.appendDataPackage(number, fork);
  auto& stats = *context_.sessionStats();
  stats.setLogicalData(stats.logicalData() + int64_t(target.size()));
  reportProgress(0);
}

}  // namespace kavrell
