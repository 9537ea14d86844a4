// RepositoryPackage: self-mending. While an action changes the data file in place, its
// header carries flags 2 (a self-mending point exists) and 4 (refill free space) and the
// sequence 0, and its recorded length marks the last consistent end. The next open that
// finds the files out of step cuts the data file back to that end and mends the
// free-space map, undoing the killed action's changes.
#include <algorithm>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/FileCalls.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSource.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PromotionJournal.h"
#include "status/ProcessDelegate.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositorySequence.h"

namespace kavrell {

namespace {

constexpr uint16_t kMendingFlags = PackageStore::kDataFlagSelfMendingPoint | PackageStore::kDataFlagRefillFreeSpace;

}  // namespace

bool RepositoryPackage::mendable() const {
  return selfMending_ && packageStore_ && packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint);
}

void RepositoryPackage::updateSelfMendingState(uint16_t state) {
  if (!selfMending_ || !packageStore_) return;
  markDataFileChanging(state);
}

void RepositoryPackage::markDataFileChanging(uint16_t state) {
  // No header is written while another file of the archive holds unsynced writes: the
  // mark then never reaches the disk ahead of what was written before it.
  for (const auto& controller : fileControllers())
    if (controller != packageStore_ && controller->open() && controller->content() &&
        controller->content()->isWritable())
      controller->content()->flush();
  packageStore_->beginUpdating();
  packageStore_->addFlags(state);
  packageStore_->invalidateSequence();
  packageStore_->writeHeader();
  // The marked header must reach the disk before any record is written behind it.
  packageStore_->content()->flush();
}

void RepositoryPackage::nonSelfMendingState() {
  if (!selfMending_ || !packageStore_) return;
  packageStore_->removeFlags(kMendingFlags);
  updateSelfMendingState(0);
}

void RepositoryPackage::newSelfMendingPointWithState(uint16_t state) {
  // Records still being encoded belong to the stretch this point closes.
  if (packageStore_ && packageStore_->packageSink()) packageStore_->packageSink()->writePendingPackages();
  auto dirty = dirtyFileControllers();
  std::vector<std::function<void()>> advances;
  for (auto& controller : dirty) advances.push_back(controller->willAdvance());
  commitHeaders(dirty);
  // The promoted files and the sequence file change together through the promotion
  // journal; the data file, marked again, starts the next stretch of in-place changes.
  std::vector<ScribbleFileControllerRef> promoted;
  for (auto& controller : dirty) {
    controller->close();
    promoted.push_back(controller->scribbleController());
  }
  if (fileSequence_) {
    fileSequence_->commit();
    promoted.push_back(fileSequence_->scribbleController());
  }
  promoteTogether(promoted);
  for (auto& controller : dirty) controller->didCommit();
  updateSelfMendingState(uint16_t(state | kMendingFlags));
  for (auto& advance : advances)
    if (advance) advance();
}

void RepositoryPackage::verifySequences(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers) {
  std::vector<std::shared_ptr<RepositoryFileController>> open;
  for (auto& controller : controllers)
    if (controller->open()) open.push_back(controller);
  if (fileSequence_) fileSequence_->verifySequenceOfFileControllers(open);
}

void RepositoryPackage::runChecks(uint64_t mode) {
  verifySequences(fileControllers());
  if (packageStore_ && packageStore_->open()) {
    uint64_t end = packageStore_->content()->eof();
    uint64_t recorded = uint64_t(packageStore_->recordedFileLength());
    if (end != recorded) {
      const std::string found = std::to_string(end) + " bytes, its header records " + std::to_string(recorded);
      KLException e(KLException::Data, std::string(kDataFileName) +
                                           (end < recorded ? " is cut short: " : " is longer than recorded: ") + found);
      e.setDetail(PlistValue((unsigned long long)end), "EOF")
          .setExpected(PlistValue((unsigned long long)recorded))
          .setClass(packageStore_->className())
          .setFile(std::string(kDataFileName))
          .setStrPath(packageStore_->content()->path())
          .setFlag(".DataBad");
      e.raiseOrPersist();
    }
    // Validating the companion files of error-correcting content (unless bit 41) is done
    // by the data file when it opens its corrected content.
    // Any interrupted action: besides its tail, its last header write may have left the
    // codes of the first stripe behind (only a writer makes them again).
    if ((mode & PreparationMode::kMustBeMended) && packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint))
      KLException(KLException::Data, "archive requires mending").setFlag(".DataBad").raiseOrPersist();
  }
}

bool RepositoryPackage::dataFileCommittedAheadOfIndexes() const {
  if (!packageStore_ || !packageStore_->open() || !packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint))
    return false;
  // Opened for updating, the header shows 0 and the sequence read from disk is kept aside.
  const uint16_t stored = packageStore_->sequence() != 0 ? packageStore_->sequence() : packageStore_->saveSequence();
  if (stored == 0) return false;
  std::optional<uint16_t> expected;
  if (fileSequence_ && fileSequence_->recordedSequences()) {
    const auto& recorded = *fileSequence_->recordedSequences();
    if (auto found = recorded.find(packageStore_->sequenceKey()); found != recorded.end()) expected = found->second;
  } else if (packageIndex_ && packageIndex_->open() && packageIndex_->sequence() != 0) {
    expected = packageIndex_->sequence();
  }
  return expected && *expected != stored;
}

bool RepositoryPackage::tailUnknownToIndexes() {
  if (!packageStore_ || !packageStore_->open() || !packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint))
    return false;
  if (!packageStore_->writable() || !packageStore_->content()->isWritable()) return false;
  if (!packageIndex_ || !packageIndex_->open() || !fillMap_ || !fillMap_->open() || !fillMap_->rangeTree())
    return false;
  try {
    return packageStore_->content()->eof() > endKnownToIndexes();
  } catch (const KLException& e) {
    // The ordinary checks that follow judge a file whose end cannot be told.
    Logr::log(kLogDebug, Logr::log(kLogDebug, "end known to the index files not found"), e);
    return false;
  }
}

bool RepositoryPackage::firstStripeWantsMendingByReopening(uint64_t mode) const {
  // A writer killed inside the write that marks the header leaves no mark, and may leave
  // the first stripe's codes ahead of the header: an open that must find the archive
  // mended has them made again all the same (a writing open has already done so).
  if (!(mode & PreparationMode::kMustBeMended) || !packageStore_ || !packageStore_->open()) return false;
  return !packageStore_->content()->isWritable() && packageStore_->firstStripeCompanionsAhead();
}

void RepositoryPackage::rectifySequenceWithMode(uint64_t mode) {
  if (firstStripeWantsMendingByReopening(mode)) {
    Logr::debugMessage("first stripe's codes ahead of the data file's header");
    mendByReopening(mode);
    return;
  }
  const bool committedAhead = dataFileCommittedAheadOfIndexes() || tailUnknownToIndexes();
  if (committedAhead) {
    Logr::debugMessage("data file committed past its index files");
    verifySequences(indexFileControllers());
  } else try {
    runChecks(mode);
    return;
  } catch (const KLException& first) {
    Logr::log(kLogDebug, Logr::log(kLogDebug, "simple verify failed"), first);
    if (!packageStore_ || !packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint)) throw;
    try {
      verifySequences(indexFileControllers());
    } catch (const KLException&) {
      Logr::debugMessage("appeared to be mendable, but index files still aren't valid");
      throw first;
    }
  }
  bool refill = packageStore_->hasFlags(PackageStore::kDataFlagRefillFreeSpace);
  uint64_t fillField = PreparationMode::fillMapMode(mode);
  bool fillTree = PreparationMode::fieldOpens(fillField) && (fillField & 0x8) != 0;
  Logr::debugFormat("refill holes = %s", refill ? "YES" : "NO");
  resetAccessMode();
  bool dataWritable = packageStore_->open() && packageStore_->writable() && packageStore_->content()->isWritable();
  if (dataWritable && (!refill || fillTree)) {
    mendInPlace(refill, committedAhead);
  } else if ((mode & (PreparationMode::kMustBeMended | PreparationMode::kModify)) == 0) {
    // A reading open goes on without touching the archive.
    Logr::log(kLogMinutia, "Archive contains auto-repair information");
  } else {
    mendByReopening(mode);
  }
}

void RepositoryPackage::mendInPlace(bool refill, bool committedAhead) {
  uint64_t end = uint64_t(packageStore_->recordedFileLength());
  // A data file committed by an action that was killed before its index files were
  // promoted: its recorded end already covers records the index files never heard of
  // (some with the numbers of records they do place). Those go, back to where the index
  // files' own view of the file ends.
  if (committedAhead) {
    const uint64_t known = endKnownToIndexes();
    if (known < end) {
      Logr::debugFormat("data file committed past its index files: cut back from %llu to %llu",
                        (unsigned long long)end, (unsigned long long)known);
      end = known;
    }
  }
  cutDataFileBackTo(end);
  if (fillMap_ && fillMap_->open()) fillMap_->mendWithRefill(refill);
  packageStore_->removeFlags(kMendingFlags);
  packageStore_->setDirty(true);
  auto line = Logr::log(kLogCaution, "Archive automatically repaired");
  Logr::log(kLogCaution, line, "Undid incomplete changes made by previous action");
}

void RepositoryPackage::cutDataFileBackTo(uint64_t end) {
  auto content = packageStore_->content();
  // The header records the new end first (its mending marks kept) and reaches the disk
  // before the cut: a kill in between leaves a file longer than recorded, which the
  // next open cuts again, never one shorter than its header says.
  if (uint64_t(packageStore_->recordedFileLength()) != end) {
    content->flush();
    packageStore_->writeHeaderRecordingLength(int64_t(end));
  }
  if (content->eof() != end) {
    content->setEof(end);
    FileCalls::current().point("selfmend.cut");
    content->flush();
  }
}

uint64_t RepositoryPackage::endKnownToIndexes() {
  // Without both files the end is not known, and cutting nothing would keep records
  // with numbers the index files never assigned: the mend is refused instead.
  if (!packageIndex_ || !packageIndex_->open() || !fillMap_ || !fillMap_->open() || !fillMap_->rangeTree())
    throw cannotMendException("the package index and the free-space map are needed to find the committed end");
  uint64_t last = 0;
  PackageIndexEnumerator enumerator(packageIndex_);
  while (enumerator.next())
    if (enumerator.isAssigned()) last = std::max<uint64_t>(last, enumerator.position());
  uint64_t end = uint64_t(packageStore_->positionOfContent());
  try {
    if (last != 0) end = last + packageStore_->packageSource()->envelopeSource()->readEnvelopeLengthAt(last);
  } catch (const KLException& e) {
    throw cannotMendException("the last record the package index places cannot be read").setCause(e);
  }
  fillMap_->forEachHole([&end](const EmptyRangeRecord& hole) {
    end = std::max<uint64_t>(end, uint64_t(hole.position + hole.length()));
  });
  return end;
}

KLException RepositoryPackage::cannotMendException(const std::string& why) const {
  KLException refused(KLException::Data, "archive requires mending, and it cannot be mended: " + why);
  refused.setFile(std::string(kDataFileName)).setPathObject(*packageDirectoryPath()).setFlag(".DataBad");
  return refused;
}

void RepositoryPackage::mendByReopening(uint64_t mode) {
  close();
  prepareWithMode(PreparationMode::kMendWord);
  if (auto delegate = processDelegate())
    if (auto monitor = delegate->statusMonitor()) monitor->setStatusWithDescription("Repairing archive");
  try {
    finish();
  } catch (const KLException& e) {
    if (!e.hasFlag(".Busy")) Logr::log(kLogFailure, Logr::log(kLogFailure, "unable to mend archive"), e);
    throw;
  }
  close();
  prepareWithMode(mode);
}

}  // namespace kavrell
