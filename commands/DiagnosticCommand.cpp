// DiagnosticCommand: the phases, the envelope scan with its pump thread, the base record
// hooks, the hash batches and the file phase.
#include "commands/DiagnosticCommand.h"

#include <algorithm>
#include <thread>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "commands/SourcePackageBatchJob.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBSequentialJob.h"
#include "platform/Dispatch.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/FillMap.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/SourcePackageJob.h"
#include "status/CommandStatus.h"
#include "status/IndexCommandStatus.h"

#include "repository/io/BufferBlasterSource.h"
#include "repository/io/FileSource.h"

namespace kavrell {

namespace {

constexpr uint64_t kEnvelopeAlignment = 8;
constexpr uint64_t kProgressEveryJobs = 1000;
constexpr size_t kHashCheckpointEvery = 512;

}  // namespace

DiagnosticCommand::DiagnosticCommand() = default;

std::string DiagnosticCommand::functionalDescriptionBrief(bool) const {
  const std::string archive = repositoryDisplayName();
  return archive.empty() ? humanReadableName() : humanReadableName() + " " + archive;
}

std::vector<DiagnosticCommand::Problem> DiagnosticCommand::problems() const {
  std::lock_guard<std::mutex> guard(problemsMutex_);
  return problems_;
}

// Can be larger than the size of the list from problems(): noteProblem() stops listing at
// kListedProblemLimit but goes on counting.
uint64_t DiagnosticCommand::problemCount() const {
  std::lock_guard<std::mutex> guard(problemsMutex_);
  return problemCount_;
}

// The map keeps just the data records whose length differs from kCommonDataLength, so a number
// that is missing from it gets the common length. That covers numbers the scan never met as well.
// The scan must therefore have finished before fork lengths are added up.
uint64_t DiagnosticCommand::dataLengthOf(uint32_t number) const {
  auto found = dataSizes_.find(number);
  return found == dataSizes_.end() ? kCommonDataLength : found->second;
}

// ---- Phases ----

void DiagnosticCommand::execute() {
  // The order matters: the envelope scan fills dataSizes_ and scannedFiles_, and the file phase
  // judges fork lengths by them. A phase that raises skips the rest, finish() included, so the
  // archive is marked as verified only when all phases passed. The failure is recorded by
  // stopOnFailure() and then goes on to the caller.
  try {
    setup();
    prepare();
    envelopeScan();
    processHash();
    processPackageIndex();
    processFiles();
    buildSessions();
    processSessions();
    finish();
    cleanup();
  } catch (const std::exception& failure) {
    stopOnFailure(failure);
    throw;
  }
  Process::rescindSinglePowerManagerAssertion();
}

void DiagnosticCommand::stopOnFailure(const std::exception& failure) {
  Process::rescindSinglePowerManagerAssertion();
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Stopping");
  // Only an archive that opened gets the failure in its status: a folder that is not
  // one, or one whose header cannot be read, is left exactly as it was.
  const bool opened = repository() && repository()->isOpen();
  // Whether the archive was open is settled before this call, so the choice below does not depend
  // on the state in which the call leaves the repository.
  stopWithException(failure);
  // A failure while saving the status is logged and goes no further. Otherwise it would replace
  // the failure that stopped the run, which execute() is about to throw again.
  try {
    if (opened) {
      auto status = RepositoryStatus::statusForRepository(*repository());
      updateRepositoryStatus(status, "verifyWarning", failure);
      status->updateSizes();
      status->save();
    }
  } catch (const std::exception& statusFailure) {
    Logr::log(kLogFailure, statusFailure);
  }
}

void DiagnosticCommand::setup() {
  sessionInfo_.clear();
  dataSizes_.clear();
  std::lock_guard<std::mutex> guard(problemsMutex_);
  problems_.clear();
  problemCount_ = 0;
  firstProblem_.reset();
}

void DiagnosticCommand::prepare() {
  if (useAutoRepair_) {
    // A first open that may mend what an interrupted run left; its failure is not ours.
    try {
      prepareRepository();
    } catch (const std::exception& failure) {
      LogLine line = Logr::log(kLogWarning, "Problem prevented auto-repair");
      Logr::log(kLogDebug, line, failure);
    }
    // What the first open left is closed and dropped, so the run works on a repository opened
    // afresh by the second prepareRepository() call. A failure of that second open is not caught
    // here and ends the run.
    if (auto package = repository(); package && package->isOpen()) package->close();
    setRepository(nullptr);
    useAutoRepair_ = false;
  }
  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
  collectHoles();
}

// Builds the map from start to length that pastHoles() searches, out of the fill map's holes and
// its quarantined ranges. Without a fill map that opens, the map stays empty and the scan reads
// straight through.
void DiagnosticCommand::collectHoles() {
  holes_.clear();
  auto fillMap = repository()->fillMap();
  if (!fillMap || !fillMap->open()) return;
  fillMap->forEachHole([&](const EmptyRangeRecord& hole) {
    if (hole.length() > 0) holes_[uint64_t(hole.position)] = uint64_t(hole.length());
  });
  for (const auto& [position, length] : fillMap->quarantine()) {
    if (length > 0) holes_[uint64_t(position)] = uint64_t(length);
  }
}

uint64_t DiagnosticCommand::pastHoles(uint64_t position) const {
  // Holes never overlap; neighbouring ones may follow each other.
  for (;;) {
    // upper_bound gives the first hole that starts after the position, so the one before it is the
    // only hole that can contain the position. With holes at 100 (length 50) and 150 (length 30),
    // position 120 moves to 150, then to 180, where the loop returns. A position at the very end
    // of a hole already counts as outside it.
    auto after = holes_.upper_bound(position);
    if (after == holes_.begin()) return position;
    auto hole = std::prev(after);
    if (position >= hole->first + hole->second) return position;
    position = hole->first + hole->second;
  }
}

// ---- Envelope scan ----

EnvelopeSourceRef DiagnosticCommand::pumpEnvelopeSource() {
  EnvelopeSourceRef source = sourceRepository()->packageStore()->packageSource()->envelopeSource();
  // When no ring can be made, the plain source is read directly; the pump works with either.
  if (auto ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(source, readAheadSegments())) return ring;
  return source;
}

unsigned DiagnosticCommand::readAheadSegments() const { return BufferBlasterSource::kSegmentCount; }

// Two threads share the work. The pump thread reads envelopes and hands them over in batches, and
// this thread takes the batches and runs the record hooks, so the hooks do not run side by side.
// Problems met on the way are gathered, and the first one is raised only at the end, after the
// whole data file was looked at.
void DiagnosticCommand::envelopeScan() {
  hashBatchSize_ = optimalHashBatchSize();
  hashBatch_.clear();
  // The batch size grows with memory and may run to millions of entries, so at most 65536 are
  // reserved up front; the vector grows if more arrive.
  hashBatch_.reserve(std::min<size_t>(hashBatchSize_, 1 << 16));
  dataSizes_.clear();
  scannedFiles_.clear();
  // The limit is divided because a job here is a whole batch of up to kEnvelopesPerBatch
  // envelopes, not a single envelope.
  packageJobSupervisor_ = std::make_shared<WBSequentialJobSupervisor>(kJobBatchLimit / kEnvelopesPerBatch);
  packageJobSupervisor_->setName("SourcePackageJobSupervisor");
  pumpFailure_.reset();
  damagedStretch_.reset();

  // Records in a page that fails only its page checksum are judged by their own checksums.
  const auto scanned = sourceRepository()->packageStore()->packageSource()->envelopeSource();
  if (auto file = std::dynamic_pointer_cast<FileSource>(scanned)) file->setKeepPagesFailingChecksum(true);
  EnvelopeSourceRef source = pumpEnvelopeSource();
  std::thread pump([this, source] { packagePump(source); });
  // Freeing a batch's records costs the scan's thread about as much as the hooks that
  // judge them: taken batches are freed on a queue of their own instead.
  const DispatchQueue disposal = DispatchQueue::serial("ScannedRecordDisposal");
  const DispatchGroup disposing;
  uint64_t taken = 0;
  try {
    while (auto next = packageJobSupervisor_->nextJob()) {
      // The cast is unchecked: packagePump() must start nothing but SourcePackageBatchJob objects
      // on this supervisor.
      auto& batch = static_cast<SourcePackageBatchJob&>(*next);
      for (size_t i = 0; i < batch.envelopeJobs().size(); ++i) {
        const SourcePackageJobRef& job = batch.envelopeJobs()[i];
        if (canceled()) break;  // the rest of the batch is not looked at; the pump stops too
        // Both pointers lead into the batch and act as extra arguments for the hooks that
        // takeJob() calls. They are cleared right after, because the batch is soon freed on
        // another queue and a pointer left behind would dangle.
        fileSummary_ = batch.fileSummaryAt(i);
        fileReferences_ = batch.fileReferencesAt(i);
        takeJob(job);
        fileSummary_ = nullptr;
        fileReferences_ = nullptr;
        // Its bytes go back to the read-ahead ring now (its record holds them too): the
        // pump may have to read far ahead, past a hole or damage, before it can hand
        // over the next batch.
        packageJob_.reset();
        if (auto shared = std::dynamic_pointer_cast<SourceSharedBufferEnvelope>(job->envelope())) {
          shared->releaseDataResource();
        }
        // The count is tested before it rises, so progress is shown at the first envelope, the
        // 1001st, the 2001st and so on. The pause is taken at the same rate.
        if (taken++ % kProgressEveryJobs == 0) {
          if (diagStatus_) {
            diagStatus_->setByteCount(envelopePosition_);
            diagStatus_->setProgressLongLong(int64_t(envelopePosition_));
          }
          pauseCheckpoint();
        }
      }
      disposing.async(disposal, [batch = std::move(next)]() mutable { batch.reset(); });
    }
  } catch (...) {
    fileSummary_ = nullptr;
    fileReferences_ = nullptr;
    // The shutdown comes before the join: the pump's loops watch isActive() and end once it turns
    // false. The join cannot be left out, since destroying a thread object that is still joinable
    // terminates the process.
    packageJobSupervisor_->shutdown();
    pump.join();
    packageJob_.reset();
    disposing.wait();
    throw;
  }
  pump.join();
  packageJob_.reset();
  // Nothing read from the ring may outlive the scan.
  disposing.wait();
  // The pump thread writes this field, and it is read here only after the join, so it needs no
  // lock.
  if (pumpFailure_) throw *pumpFailure_;
  // Damage that reaches the end of the file has no readable envelope after it to close the
  // stretch, so the end position closes it. The last, partly filled hash batch has to be written
  // here for the same reason: nothing else would trigger it.
  closeDamagedStretch(envelopeEOF_.load());
  if (!hashBatch_.empty()) sortAndProcessHashBatch();
  hashBatch_ = std::vector<HashEntry>();
  scannedFiles_.seal();
  cancelCheckpoint();
  // Must come before the first problem is raised, so that the exception thrown can carry the
  // number of the damaged record.
  nameDamagedRecords();
  raiseFirstProblem();
}

void DiagnosticCommand::takeJob(const std::shared_ptr<SourcePackageJob>& job) {
  packageJob_ = job;
  envelopePosition_ = job->filePosition();
  // An exception without an envelope means that the bytes could not be read as one, and their
  // length is unknown. An exception with an envelope is a record that failed inside a readable
  // envelope; it is reported by itself, with the envelope's length. Failures at 800 and 808
  // followed by a readable envelope at 1024 make one stretch at 800 of length 224.
  const bool unreadable = job->exception() && !job->envelope();
  if (unreadable) {
    // A run of unreadable envelopes is one stretch, from its first failure to the next
    // envelope that reads.
    if (!damagedStretch_) damagedStretch_ = Problem{envelopePosition_, 0, 0, *job->exception()};
  } else {
    closeDamagedStretch(envelopePosition_);
    try {
      if (job->exception()) throw *job->exception();
      scanEnvelopeJob(*job);
    } catch (const KLException& failure) {
      if (failure.name() == KLException::Cancel) throw;  // a cancel is no damage
      const uint64_t length = job->envelope() ? job->envelope()->physicalLength() : 0;
      const uint32_t number = job->package() ? job->package()->number() : 0;
      noteProblem(failure, envelopePosition_, length, number);
    }
  }
}

void DiagnosticCommand::closeDamagedStretch(uint64_t end) {
  if (!damagedStretch_) return;
  Problem stretch = std::move(*damagedStretch_);
  // Moving out of an optional leaves it engaged, so it is reset explicitly; otherwise the next
  // call would report an empty stretch again.
  damagedStretch_.reset();
  stretch.length = end > stretch.position ? end - stretch.position : 0;
  damagedStretchFound(stretch);
}

void DiagnosticCommand::damagedStretchFound(const Problem& stretch) {
  noteProblem(stretch.exception, stretch.position, stretch.length, 0);
}

// Runs on the pump thread: walks the file from envelope to envelope, jumps over known holes,
// searches past damage and hands the envelopes over in batches. If the header cannot be read, its
// job goes to the scan as the only batch and the end stays 0, so the loop below stops at once.
void DiagnosticCommand::packagePump(const EnvelopeSourceRef& source) {
  WBSequentialJobSupervisor& supervisor = *packageJobSupervisor_;
  try {
    source->primePump();
    auto packageSource = sourceRepository()->packageStore()->packageSource();
    auto header = std::make_shared<SourcePackageJob>(0, source->backingSource(), nullptr);
    uint64_t position = 0, end = 0;
    if (header->exception() || !header->envelope()) {
      auto batch = std::make_shared<SourcePackageBatchJob>(1);
      batch->add(header, 0);
      supervisor.startJob(batch);  // the scan reports it
    } else {
      position = header->envelope()->physicalLength();
      end = source->endPosition();
    }
    envelopeEOF_.store(end);
    if (diagStatus_) diagStatus_->setProgressMinMax(0, int64_t(end));
    // run counts the failed envelopes since the last readable one, and runStart is where that one
    // ended. When an envelope reads again, the difference between its position and runStart is
    // logged as skipped.
    uint64_t run = 0, runStart = position;
    const bool summarizeFiles = checksFilesFromScan();
    const bool collectReferences = collectsFileReferences();
    auto batch = std::make_shared<SourcePackageBatchJob>(kEnvelopesPerBatch, summarizeFiles, collectReferences);
    uint64_t batchEnd = position;  // where the batch's last envelope ends
    auto handOver = [&] {
      if (batch->empty()) return;
      supervisor.startJob(batch);
      batch = std::make_shared<SourcePackageBatchJob>(kEnvelopesPerBatch, summarizeFiles, collectReferences);
    };
    // Envelopes that could not be read hold nothing; a run of them stays in one batch.
    auto handOverReadEnvelopes = [&] {
      if (batch->byteCount() > 0) handOver();
    };
    while (!canceled() && supervisor.isActive()) {
      position = pastHoles(position);
      if (position >= end) break;
      // The envelopes of the batch hold the ring segments they lie in. Before the pump
      // reads beyond them (past a hole, over damage, through a long fill), the batch
      // goes to the workers: the ring refills a segment only once its envelopes are
      // gone, and the pump would otherwise wait for a batch that it holds itself.
      if (position != batchEnd || mayReadFarAhead(*source, position)) handOverReadEnvelopes();
      auto job = std::make_shared<SourcePackageJob>(position, source, packageSource);
      const uint64_t length = job->envelope() ? job->envelope()->physicalLength() : 0;
      batch->add(job, length);
      // Both limits are needed: an envelope that failed adds no bytes, so a batch of failures can
      // only fill up by count.
      if (batch->size() >= kEnvelopesPerBatch || batch->byteCount() >= kBatchByteLimit) handOver();
      if (length > 0) {
        if (run > 0) {
          LogLine line = Logr::logFormat(kLogCaution, nullptr, "Skipped over %llu bytes starting at %llu",
                                         (unsigned long long)(position - runStart), (unsigned long long)runStart);
          Logr::logFormat(kLogDebug, line, "%lu consecutive envelope exceptions", (unsigned long)run);
          run = 0;
        }
        position += length;
        runStart = position;
        batchEnd = position;
        continue;
      }
      // run rises after this test, so the first six failures of a run are logged one by one; the
      // rest appear only in the total.
      if (run <= 5) {
        LogLine line = Logr::logFormat(kLogDebug, nullptr, "%s caught exception at scan position %llu",
                                       "packagePump", (unsigned long long)position);
        if (job->exception()) Logr::log(kLogDebug, line, *job->exception());
      }
      ++run;
      // The search for the next envelope may read far ahead. The pump therefore gives up its own
      // reference first and hands over a batch that has readable envelopes in it.
      job.reset();
      handOverReadEnvelopes();
      position = stepOverDamage(source, position, end);
      batchEnd = position;
    }
    handOver();
  } catch (const KLException& failure) {
    pumpFailure_ = failure;
  } catch (const std::exception& failure) {
    pumpFailure_ = KLException(KLException::Bug, failure.what());
  }
  // Failures were caught above and kept in pumpFailure_, since an exception leaving a thread's
  // function would terminate the process. These closing calls thus run whether the loop ended by
  // itself, was canceled or failed, and the scan's loop can come to its end.
  if (canceled() || pumpFailure_) supervisor.shutdown();
  supervisor.finish();
  source->stopPump();
}

uint64_t DiagnosticCommand::stepOverDamage(const EnvelopeSourceRef& source, uint64_t position, uint64_t end) {
  // The next envelope starts at an 8-byte boundary whose first word is not zero.
  for (;;) {
    // Steps at least one boundary forward before looking, so a failure at 800 is followed by a
    // look at 808 and the same envelope is not tried again. The result may lie at or past the end;
    // the caller's loop then stops.
    position = pastHoles(position + kEnvelopeAlignment);
    if (position >= end || !packageJobSupervisor_->isActive()) return position;
    uint8_t word[4] = {0, 0, 0, 0};
    try {
      source->readSourceAt(position, sizeof word, word, "cannot read envelope content length", nullptr);
    } catch (const KLException& first) {
      try {
        source->readSourceAt(position, sizeof word, word, "cannot read envelope content length", &first);
      } catch (const KLException&) {
        std::fill(std::begin(word), std::end(word), 0);  // unreadable twice: counts as zero
      }
    }
    // This is only a guess from one word. Damaged data can look like a header, in which case the
    // envelope job at that position fails and the search starts again from there.
    if (mayStartEnvelope(loadBigEndian32(word), source->maxContentLength())) return position;
  }
}

// Whether an envelope read at a position whose first word is `word` could decode: a
// header the envelope reader refuses without reading further is stepped over here, so
// that a long run of damage costs a word read per step instead of a failed record.
bool DiagnosticCommand::mayStartEnvelope(uint32_t word, uint64_t maxContentLength) {
  if (word == 0) return false;
  if (word == kShortFillHeaderWord) return true;
  const uint32_t field = EnvelopeHeaderField(word);
  switch (EnvelopeHeaderType(word)) {
    case kEnvelopeTypeData: return field >= 1 && field <= maxContentLength;
    // Lengths must keep the next envelope on an 8-byte boundary: 4100 is refused because 4100 % 8
    // is 4.
    case kEnvelopeTypeFill: return field >= kShortFillLength && field % 8 == 0;
    case kEnvelopeTypeLongFill: return true;  // its length is in the next word
    default: return false;
  }
}

// Whether reading the envelope at `position` may take the source far beyond it: a fill
// longer than a batch may hold has its body examined through the read-ahead ring. An
// unreadable header answers no; the envelope job reports it.
bool DiagnosticCommand::mayReadFarAhead(EnvelopeSource& source, uint64_t position) {
  uint8_t word[4];
  try {
    source.readSourceAt(position, sizeof word, word, "cannot read envelope content length", nullptr);
  } catch (const KLException&) {
    return false;
  }
  const uint32_t header = loadBigEndian32(word);
  switch (EnvelopeHeaderType(header)) {
    case kEnvelopeTypeFill: return EnvelopeHeaderField(header) > kBatchByteLimit;
    case kEnvelopeTypeLongFill: return true;
    default: return false;
  }
}

// Sends one envelope to the hook for its kind. An envelope without a record matters only when it
// is a fill. The general hook runs first, so a record is counted even if the hook for its type
// then raises; takeJob() turns that exception into a noted problem.
void DiagnosticCommand::scanEnvelopeJob(SourcePackageJob& job) {
  const auto& record = job.package();
  if (!record) {
    if (std::dynamic_pointer_cast<FillEnvelope>(job.envelope())) scanEncounteredFillEnvelope();
    return;
  }
  scanEncounteredContentPackage(*record);
  switch (record->type()) {
    // This cast relies on the type alone, so a record of this type must be a DataPackage. The
    // other types are cast with a check, and an object of another class skips its hook.
    case kPackageTypeData: scanEncounteredDataPackage(static_cast<DataPackage&>(*record)); break;
    case kPackageTypeList:
      if (auto list = std::dynamic_pointer_cast<ListPackage>(record)) scanEncounteredListPackage(*list);
      break;
    case kPackageTypeFile:
      if (auto file = std::dynamic_pointer_cast<FilePackage>(record)) scanEncounteredFilePackage(*file);
      break;
    case kPackageTypeDirectory:
      if (auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record)) scanEncounteredDirectoryPackage(*folder);
      break;
    case kPackageTypeSession:
      if (auto session = std::dynamic_pointer_cast<SessionPackage>(record)) scanEncounteredSessionPackage(*session);
      break;
    default: break;
  }
}

void DiagnosticCommand::scanEncounteredContentPackage(ContentPackage&) { ++packageCount_; }

void DiagnosticCommand::scanEncounteredDataPackage(DataPackage& record) {
  ++dataBlockCount_;
  if (diagStatus_) diagStatus_->setVarnixCount(dataBlockCount_);
  // Only unusual lengths are stored, which keeps the map small in an archive where blocks mostly
  // have the common length. dataLengthOf() supplies the common one for the rest.
  if (record.length() != kCommonDataLength) dataSizes_[record.number()] = record.length();
  // A record whose hash is still pending goes to the list of unhashed entries and not into the
  // batch, so the batch does not index it as well.
  if (record.hasFlags(kDataFlagHashPending)) {
    auto hash = repository()->dataHash();
    if (hash && hash->writable()) hash->addUnhashedEntry({record.checksum(), record.number()});
    return;
  }
  addEntryToHashBatch({record.checksum(), record.number()});
}

// Moves the references of the current envelope out of its batch, so a second call for the same
// envelope gets nothing. The result is also empty when the pump did not collect references for it.
std::optional<std::vector<uint32_t>> DiagnosticCommand::takeScannedFileReferences() {
  if (!fileReferences_) return std::nullopt;
  std::optional<std::vector<uint32_t>> taken(std::move(*fileReferences_));
  fileReferences_ = nullptr;
  return taken;
}

void DiagnosticCommand::scanEncounteredFilePackage(FilePackage& record) {
  ++filePackageCount_;
  if (diagStatus_) diagStatus_->setFileCount(filePackageCount_);
  // The position is stored along with the number, because filesToRead() later asks with the
  // position the package index gives for that number.
  if (fileSummary_) scannedFiles_.add(record.number(), envelopePosition_, *fileSummary_);
  if (checksReferencesDuringScan()) verifyFileReferences(record);
}

void DiagnosticCommand::scanEncounteredDirectoryPackage(DirectoryPackage& record) {
  ++directoryPackageCount_;
  if (diagStatus_) diagStatus_->setFolderCount(directoryPackageCount_);
  // The entry is created by whichever comes first in the file, a folder record or the session
  // record itself, so neither hook may assume that the other has run.
  SessionInfo& info = sessionInfo_[record.sessionNumber()];
  if (info.directoryCount++ == 0) info.firstDirectory = record.number();
  if (checksReferencesDuringScan()) verifyDirectoryReferences(record);
}

void DiagnosticCommand::scanEncounteredSessionPackage(SessionPackage& record) {
  ++sessionPackageCount_;
  if (diagStatus_) diagStatus_->setLayerCount(sessionPackageCount_);
  SessionInfo& info = sessionInfo_[record.sessionID().number()];
  // Zero means that no session record has been seen for this session. A second one is raised as
  // damage, which takeJob() notes before the scan goes on, and the number of the first stays in
  // place.
  if (info.sessionPackageNumber != 0) {
    throw KLException(KLException::Data, "duplicate session package")
        .setFlag(".DataBad")
        .setPackageNumber(record.number())
        .setDecimalDetail(long(record.sessionID().number()), "Session");
  }
  info.sessionPackageNumber = record.number();
}

// ---- Reference checks ----

namespace {

constexpr uint32_t kFirstReservedNumber = 0xFFFFFF01u;

[[noreturn]] void raiseInvalidReference(const ContentPackage& record, uint32_t number, int expectedClass,
                                        const std::string& name) {
  throw KLException(KLException::Data, "invalid record reference(s)")
      .setFlag(".DataBad")
      .setPackageNumber(record.number())
      .setPackageType(record.type())
      .setDetail(PlistValue(name), record.type() == kPackageTypeDirectory ? "directory" : "file")
      .setDecimalDetail(long(number), "Reference")
      .setExpected(PlistValue(PackageClassName(expectedClass)));
}

}  // namespace

bool DiagnosticCommand::verifyPackageReference(uint32_t number, int expectedClass) const {
  // Zero and the numbers from 0xFFFFFF01 up pass without a lookup in the index. A record whose
  // icon number is 0 is therefore not reported.
  if (number == 0 || number >= kFirstReservedNumber) return true;
  try {
    return repository()->packageIndex()->classOfPackage(number) == expectedClass;
  } catch (const KLException&) {
    return false;  // a number the index cannot hold
  }
}

// Checks that the icon, the hard link target and the numbers in the fork lists have the class
// their place calls for. The first mismatch raises, so one call reports at most one bad reference.
// The answer depends on the package index as it stands at the time of the call.
void DiagnosticCommand::verifyFileReferences(const FilePackage& record) const {
  auto require = [&](uint32_t number, int expectedClass) {
    if (!verifyPackageReference(number, expectedClass)) raiseInvalidReference(record, number, expectedClass, record.name());
  };
  require(record.iconPackageNumber(), kPackageClassData);
  if (const auto& metadata = record.metadata(); metadata && metadata->isHardLink())
    require(metadata->hardLinkPackage(), kPackageClassFile);
  for (size_t i = 0; i < record.forkCount(); ++i) {
    const auto& list = record.forkAtIndex(i)->packageList();
    if (!list) continue;
    list->iterateNumbers([&](uint32_t number, bool isMeta, bool&) {
      require(number, isMeta ? kPackageClassOther : kPackageClassData);
    });
  }
}

void DiagnosticCommand::verifyDirectoryReferences(const DirectoryPackage& record) const {
  auto requireAll = [&](const std::shared_ptr<PackageNumberSet>& set, int expectedClass) {
    if (!set) return;
    set->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
      if (!verifyPackageReference(number, expectedClass)) raiseInvalidReference(record, number, expectedClass, record.name());
    });
  };
  if (!verifyPackageReference(record.iconPackageNumber(), kPackageClassData))
    raiseInvalidReference(record, record.iconPackageNumber(), kPackageClassData, record.name());
  requireAll(record.fileSet(), kPackageClassFile);
  requireAll(record.inheritedFileSet(), kPackageClassFile);
  requireAll(record.inheritedDirectorySet(), kPackageClassDirectory);
}

// ---- Hash batches ----

size_t DiagnosticCommand::optimalHashBatchSize() const {
  // 1024 entries for each megabyte, but at least 32768: 16 MB would give 16384 and is raised to
  // 32768, while 8192 MB gives 8388608.
  return size_t(std::max<int64_t>(AddressableMemorySizeInMegabytes() * 1024, 0x8000));
}

void DiagnosticCommand::addEntryToHashBatch(const HashEntry& entry) {
  hashBatch_.push_back(entry);
  if (hashBatch_.size() >= hashBatchSize_) sortAndProcessHashBatch();
}

void DiagnosticCommand::sortAndProcessHashBatch() {
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) {
    // Without a usable hash file the entries are dropped, so the batch does not grow through the
    // rest of the scan.
    hashBatch_.clear();
    return;
  }
  // In slot order the hash file is touched front to back.
  std::sort(hashBatch_.begin(), hashBatch_.end(), [&](const HashEntry& a, const HashEntry& b) {
    return hash->homeSlot(a.checksum) < hash->homeSlot(b.checksum);
  });
  auto status = IndexCommandStatus::make(statusMonitor(), "Indexing varnia");
  status->setProgressIndeterminate();
  for (size_t i = 0; i < hashBatch_.size(); ++i) {
    // Stands outside the try block, so that a cancel leaves the method and is not noted as a
    // problem of the entry.
    if (i % kHashCheckpointEvery == 0) cancelOrPauseCheckpoint();
    const HashEntry& entry = hashBatch_[i];
    try {
      addDataPackage(entry.number, entry.checksum, *hash);
    } catch (const KLException& failure) {
      const uint64_t position = repository()->packageIndex()->positionOfPackage(entry.number);
      noteProblem(failure, position, 0, entry.number);
    }
  }
  hashBatch_.clear();
}

void DiagnosticCommand::addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) {
  auto transaction = hash.startTransaction(checksum);
  // Steps to the end of the transaction without looking at what it finds, so entries already
  // present for this checksum do not keep the new one from being added.
  while (transaction->next() != nullptr) {
  }
  transaction->addEntry(checksum, number);
}

// ---- File phase ----

void DiagnosticCommand::processFiles() {
  // Forks are checked in two ways. Files that the scan already summed up are settled from
  // scannedFiles_ without reading them again, and the others are read in bulk and checked in the
  // callback. Hard links are gathered from both and compared with their targets last.
  auto status = CommandStatus::make(statusMonitor(), "Checking files");
  status->setProgressIndeterminate();
  const auto& package = repository();
  auto files = package->packageIndex()->packageSetForClasses(1u << kPackageClassFile);
  status->setProgressMinMax(0, int64_t(files->packageCount()));
  std::mutex progressMutex;
  std::vector<uint32_t> hardLinks;  // under progressMutex
  std::vector<PackageSource::BatchEntry> toRead = filesToRead(*files, hardLinks, *status);
  // Its answers have been used by filesToRead(), so its memory is released before the bulk read.
  scannedFiles_.clear();
  if (!toRead.empty()) package->packageStore()->packageSource()->blastPackageList(
      toRead, kPackageTypeFile, [&](const std::shared_ptr<ContentPackage>& record, const auto&) {
        auto file = std::dynamic_pointer_cast<FilePackage>(record);
        bool linked = false;
        if (file) {
          try {
            checkForksInFilePackage(*file);
            // Not reached when the fork check raises: a file with wrong lengths is noted once and
            // left out of the hard link check.
            linked = file->metadata() && file->metadata()->isHardLink() && file->metadata()->hardLinkPackage() != 0;
          } catch (const KLException& failure) {
            noteProblem(failure, package->packageIndex()->positionOfPackage(file->number()), 0, file->number());
          }
        }
        std::lock_guard<std::mutex> guard(progressMutex);
        if (linked) hardLinks.push_back(file->number());
        status->incrementProgress();
      });
  cancelCheckpoint();
  checkHardLinks(hardLinks);
  raiseFirstProblem();
}

std::vector<PackageSource::BatchEntry> DiagnosticCommand::filesToRead(const BigPackageSet& files,
                                                                      std::vector<uint32_t>& hardLinks,
                                                                      CommandStatus& status) {
  std::vector<PackageSource::BatchEntry> list;
  auto index = repository()->packageIndex();
  const auto dataLength = [this](uint32_t number) { return dataLengthOf(number); };
  uint64_t checked = 0;
  auto enumerator = files.packageEnumerator();
  for (uint32_t number = enumerator->nextPackage(); number != 0xFFFFFFFF; number = enumerator->nextPackage()) {
    // A file is read again when the scan kept no summary at all or the summary cannot settle it.
    // Any other verdict means that its lengths add up, and it only moves the progress on.
    const auto verdict = scannedFiles_.empty() ? ScannedFileForks::Check::kUnknown
                                               : scannedFiles_.check(number, index->positionOfPackage(number), dataLength);
    if (verdict == ScannedFileForks::Check::kUnknown) {
      list.push_back(PackageSource::BatchEntry{0, number});
      continue;
    }
    if (verdict == ScannedFileForks::Check::kAddsUpHardLink) hardLinks.push_back(number);
    status.incrementProgress();
    if (++checked % kHashCheckpointEvery == 0) cancelOrPauseCheckpoint();
  }
  enumerator->detachIndex();
  return list;
}

void DiagnosticCommand::checkHardLinks(const std::vector<uint32_t>& links) {
  auto status = CommandStatus::make(statusMonitor(), "Checking hard links");
  status->setProgressMinMax(0, int64_t(links.size()));
  std::vector<uint32_t> ordered = links;
  // The numbers come in the order in which the callbacks ran. Sorting makes the order of the
  // checks, and so the problem noted first, independent of that.
  std::sort(ordered.begin(), ordered.end());
  auto source = repository()->packageStore()->packageSource();
  for (uint32_t number : ordered) {
    cancelOrPauseCheckpoint();
    try {
      auto link = std::dynamic_pointer_cast<FilePackage>(source->package(number, kPackageTypeFile));
      if (link) checkHardLink(*link);
    } catch (const KLException& failure) {
      if (failure.name() == KLException::Cancel) throw;
      noteProblem(failure, repository()->packageIndex()->positionOfPackage(number), 0, number);
    }
    status->incrementProgress();
  }
}

// Needs a link that has metadata, which the callers ensure by passing on just the files found to
// be hard links. A target that is not assigned or does not read as a file record counts as a
// mismatch.
void DiagnosticCommand::checkHardLink(const FilePackage& link) {
  const uint32_t targetNumber = link.metadata()->hardLinkPackage();
  if (!repository()->packageIndex()->isAssigned(targetNumber)) return repairHardLink(link, nullptr);
  auto target = std::dynamic_pointer_cast<FilePackage>(
      repository()->packageStore()->packageSource()->package(targetNumber, kPackageTypeFile));
  if (!target) return repairHardLink(link, nullptr);
  // Every fork of the link must be the target's fork of that name, of the same length.
  for (size_t i = 0; i < link.forkCount(); ++i) {
    const auto& fork = link.forkAtIndex(i);
    auto same = target->forkWithName(fork->name());
    if (!same || same->length() != fork->length()) return repairHardLink(link, target.get());
  }
  // The loop shows only that the link's forks exist in the target. A link with one matching fork
  // and a target with two passes the loop and is caught here.
  if (link.forkCount() != target->forkCount()) repairHardLink(link, target.get());
}

// Changes nothing in this implementation: it raises the mismatch, which checkHardLinks() notes
// before it goes on to the next link.
void DiagnosticCommand::repairHardLink(const FilePackage& link, const FilePackage*) {
  throw KLException(KLException::Data, "hard link mismatch")
      .setPackageNumber(link.number())
      .setPackageType(link.type())
      .setDetail(PlistValue(link.name()), "name")
      .setDecimalDetail(long(link.metadata()->hardLinkPackage()), "link");
}

// Adds up the lengths of the data records each fork lists and compares the sum with the length
// stored in the fork. Entries marked as meta are left out, since they do not hold fork content.
// Two common blocks and one of 1000 bytes must give twice kCommonDataLength plus 1000; a fork
// without a list must have length 0.
void DiagnosticCommand::checkForksInFilePackage(const FilePackage& record) {
  std::map<size_t, int64_t> mismatched;
  for (size_t i = 0; i < record.forkCount(); ++i) {
    const auto& fork = record.forkAtIndex(i);
    int64_t sum = 0;
    if (const auto& list = fork->packageList()) {
      list->iterateNumbers([&](uint32_t number, bool isMeta, bool&) {
        if (!isMeta) sum += int64_t(dataLengthOf(number));
      });
    }
    if (sum != fork->length()) mismatched[i] = sum;
  }
  if (!mismatched.empty()) repairFilePackage(record, mismatched);
}

void DiagnosticCommand::repairFilePackage(const FilePackage& record, const std::map<size_t, int64_t>& lengths) {
  // The map must not be empty. It is ordered by fork index, so with several wrong forks the one
  // with the lowest index is reported.
  const auto& [index, actual] = *lengths.begin();
  const auto& fork = record.forkAtIndex(index);
  throw KLException(KLException::Data, "incorrect file length")
      .setPackageNumber(record.number())
      .setPackageType(record.type())
      .setDetail(PlistValue(record.name()), "name")
      .setDetail(PlistValue(fork->name()), "fork")
      .setLongLongDetail(fork->length(), "expected")
      .setLongLongDetail(actual, "actual");
}

// ---- Problems ----

void DiagnosticCommand::noteProblem(const KLException& exception, uint64_t position, uint64_t length,
                                    uint32_t number) {
  // Works on a copy, so the caller's exception stays as it was. A length or number of 0 means
  // unknown and leaves whatever the exception already carries. The lock is needed because the
  // callback of the file phase calls this too.
  KLException noted = exception;
  noted.setFilePosition(position);
  if (length > 0) noted.setLength(length);
  if (number != 0) noted.setPackageNumber(number);
  std::lock_guard<std::mutex> guard(problemsMutex_);
  ++problemCount_;
  if (!firstProblem_) firstProblem_ = noted;
  if (problems_.size() < kListedProblemLimit) problems_.push_back(Problem{position, length, number, noted});
}

void DiagnosticCommand::nameDamagedRecords() {
  // Unreadable stretches carry no record number: the records the index places in them.
  std::lock_guard<std::mutex> guard(problemsMutex_);
  bool unnamed = false;
  for (const auto& problem : problems_) unnamed |= problem.number == 0 && problem.length > 0;
  // Without an unnamed stretch there is no need to walk the whole package index.
  if (!unnamed) return;
  std::map<uint64_t, uint32_t> byPosition;
  PackageIndexEnumerator enumerator(repository()->packageIndex());
  while (enumerator.next()) {
    if (enumerator.isAssigned()) byPosition[enumerator.position()] = enumerator.number();
  }
  for (auto& problem : problems_) {
    if (problem.number != 0 || problem.length == 0) continue;
    // Finds the first record that starts inside the stretch. For a stretch at 1024 of length 64, a
    // record at 1040 gives its number, while one at 1088 lies just past the end. If several
    // records start there, the problem gets only the number of the first.
    auto found = byPosition.lower_bound(problem.position);
    if (found != byPosition.end() && found->first < problem.position + problem.length) {
      problem.number = found->second;
      problem.exception.setPackageNumber(found->second);
    }
  }
  // firstProblem_ is a copy of the first entry in the list, made when both were empty, so a number
  // added to the list has to be copied over.
  if (firstProblem_ && !problems_.empty()) firstProblem_ = problems_.front().exception;
}

// Called at the end of the scan and of the file phase: each gathers all its problems before the
// run stops, and problems found by the scan keep the file phase from starting.
void DiagnosticCommand::raiseFirstProblem() {
  if (auto first = logProblems()) throw *first;
}

std::optional<KLException> DiagnosticCommand::logProblems() {
  std::optional<KLException> first;
  {
    std::lock_guard<std::mutex> guard(problemsMutex_);
    if (!firstProblem_) return first;
    first = firstProblem_;
    LogLine line = Logr::logPlaceholder(kLogCaution, nullptr, "Data problems found", "data");
    for (const auto& problem : problems_) {
      Logr::logFormat(kLogDetails, line, "position %llu, length %llu, record %u: %s",
                      (unsigned long long)problem.position, (unsigned long long)problem.length, problem.number,
                      problem.exception.reason().c_str());
    }
    if (problemCount_ > problems_.size()) {
      Logr::logFormat(kLogDetails, line, "and %llu more problems",
                      (unsigned long long)(problemCount_ - problems_.size()));
    }
  }
  return first;
}

// ---- Finish ----

void DiagnosticCommand::finish() {
  const auto& package = repository();
  auto status = RepositoryStatus::statusForRepository(*package);
  status->setLastVerifyDate(std::chrono::system_clock::now());
  status->setNeedsRepair(false);
  status->setVerifyWarning(false);
  status->setLogLineIdentifier(std::nullopt);
  // Free space and sizes are taken while the package is still open, because it is closed before
  // the status is saved.
  if (auto fillMap = package->fillMap(); fillMap && fillMap->open()) status->setRepositoryFree(fillMap->totalFree());
  status->updateSizes();
  package->finish();
  package->close();
  // Comes after finish() and close(), so this save is not reached if either of them raises.
  status->save();
  if (diagStatus_) diagStatus_->setTaskDescription(humanReadableName() + " complete");
}

}  // namespace kavrell
