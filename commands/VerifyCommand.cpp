// VerifyCommand: the checks of each record during the scan, of the data hash, of the
// package index and of the layers.
#include "commands/VerifyCommand.h"

#include <algorithm>
#include <set>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerOwners.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/LayerSet.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/FileSource.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/SourcePackageJob.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryStatus.h"
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {

// Builds the common form of an index failure, to which callers chain their details. The
// ".IndexBad" flag sets it apart from damage in the records themselves, which buildSessions flags
// ".DataBad".
KLException indexProblem(const std::string& reason) {
  return KLException(KLException::Data, reason).setFlag(".IndexBad");
}

}  // namespace

std::shared_ptr<VerifyCommand> VerifyCommand::make() { return std::make_shared<VerifyCommand>(Private{}); }

void VerifyCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// Catching by reference changes the exception in flight, and the bare throw passes on that same
// object, so the flag and the exception's type both survive.
void VerifyCommand::cancelCheckpoint() {
  try {
    DiagnosticCommand::cancelCheckpoint();
  } catch (KLException& cancel) {
    cancel.setFlag(".Null");
    throw;
  }
}

// Sets up what the scan hooks use without testing for null: reconstruction_, nameCheck_ and
// freeSpaceCheck_ must exist before envelopeScan. The unhashed numbers are read here too, because
// each data record is compared with them as it is met.
void VerifyCommand::prepare() {
  DiagnosticCommand::prepare();
  setDiagStatus(IndexCommandStatus::make(statusMonitor(), "Verifying"));
  readUnhashedPackages();
  prepareNegativeMirror();
  reconstruction_ = std::make_unique<LayerReconstruction>(repository()->packageStore()->packageSource());
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Cross referencing item names");
  nameCheck_ = std::make_unique<NameIndexCheck>(repository()->packageNames(), repository()->packageDisplayNames());
  nameCheck_->checkForExtraneousNames(*repository()->packageIndex());
  freeSpaceCheck_ = std::make_unique<FreeSpaceCheck>(repository()->fillMap(),
                                                     repository()->packageStore()->packageSource()->envelopeSource());
}

void VerifyCommand::envelopeScan() {
  // Holes are checked first; what they find is listed with the scan's problems and the
  // first of all of them is raised at the end of the scan.
  if (diagStatus()) diagStatus()->setTaskDescription("Verifying free space");
  freeSpaceCheck_->checkHoles([this] { cancelOrPauseCheckpoint(); },
                              [this](const KLException& problem, uint64_t position, uint64_t length) {
                                noteProblem(problem, position, length, 0);
                              });
  if (diagStatus()) diagStatus()->setTaskDescription("Verifying archive data");
  try {
    DiagnosticCommand::envelopeScan();
  } catch (...) {
    nameCheck_->flush();  // the records scanned before the failure are still checked
    throw;
  }
  // Reached only when the scan ran to its end; after a failure the flush above takes its place.
  nameCheck_->finishScan();
}

// Makes an empty map of the stored map's size, which the scan fills with the checksums it meets.
// When the hash does not open, or the map is absent, not ready or not mapped, no mirror is made
// and the later comparison is skipped. Resetting first keeps bits of an earlier run out.
void VerifyCommand::prepareNegativeMirror() {
  negativeMirror_.reset();
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  auto map = hash->negativeMap();
  if (!map || !map->ready()) return;
  map->verifyFlagCount();
  if (map->mapped()) negativeMirror_ = NegativeChecksumMap::makeMemoryMap(map->size());
}

void VerifyCommand::compareNegativeMap() {
  auto hash = repository()->dataHash();
  auto map = hash ? hash->negativeMap() : nullptr;
  // Moving the mirror out frees its memory on return and makes a second call do nothing.
  auto mirror = std::move(negativeMirror_);
  if (!map || !mirror || !map->ready() || map->equalToMap(*mirror)) return;
  // Bits set for no record only cost look-ups; a reindex rebuilds the map.
  LogLine line = Logr::log(kLogCaution, "Negative hash map does not agree with constructed map");
  Logr::log(kLogDetails, line,
            "This may affect the efficiency of duplicate data detection. Reindex archive to correct.");
  // Maps with equal counts can still differ: bits 3 and 8 against bits 3 and 9 give two each. Then
  // only the general caution lines appear, without figures.
  if (map->trues() != mirror->trues()) {
    Logr::log(kLogDetails, line, "non-negative",
              PlistValue(std::to_string(map->trues()) + "; expected " + std::to_string(mirror->trues())));
  }
  if (map->size() != mirror->size()) {
    Logr::log(kLogDetails, line, "size",
              PlistValue(std::to_string(map->size()) + "; expected " + std::to_string(mirror->size())));
  }
}

void VerifyCommand::readUnhashedPackages() {
  unhashedPackages_.clear();
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  const int64_t count = hash->unhashedPackageCount();
  if (count <= 0) return;
  hash->processUnhashedEntries({0, uint64_t(count)}, [&](uint32_t number, uint64_t, uint64_t) {
    // A repeated number must not pass, since processHash subtracts the size of this set from the
    // number of data blocks; a set silently folding duplicates would hide the surplus entry.
    if (!unhashedPackages_.insert(number).second) {
      throw indexProblem("unhashed package index contains duplicate package number").setPackageNumber(number);
    }
    return false;
  });
}

// Compares the scanned record with what the index says of its number. The index answers one
// position per number, so a second record of the same number elsewhere in the file fails the
// position check. Position goes before class, so a record wrong in both is reported for its
// position.
void VerifyCommand::scanEncounteredContentPackage(ContentPackage& record) {
  DiagnosticCommand::scanEncounteredContentPackage(record);
  // One look-up answers both the position and the class.
  const PackageIndexStatus indexed = repository()->packageIndex()->status(record.number());
  const uint64_t expected = indexed.position;
  if (expected != envelopePosition()) {
    throw indexProblem("recorded package position incorrect")
        .setPackageNumber(record.number())
        .setPackageType(record.type())
        .setLongLongDetail(int64_t(expected), "Expected");
  }
  const int recorded = int(indexed.packageClass);
  if (recorded != record.indexClass()) {
    throw indexProblem("recorded package class incorrect")
        .setPackageNumber(record.number())
        .setPackageType(record.type())
        .setClass(PackageClassName(record.indexClass()))
        .setExpected(PlistValue(PackageClassName(recorded)));
  }
}

// The record's pending flag and its place in the unhashed list must agree: both set or both clear
// passes, and either one alone raises. The base hook comes last, so a record that disagrees never
// reaches it.
void VerifyCommand::scanEncounteredDataPackage(DataPackage& record) {
  const bool listed = unhashedPackages_.count(record.number()) != 0;
  const bool pending = record.hasFlags(kDataFlagHashPending);
  if (listed && !pending) throw indexProblem("unhashed index refers to regular data").setPackageNumber(record.number());
  if (pending && !listed) {
    throw indexProblem("unhashed data package missing from index").setPackageNumber(record.number());
  }
  // Records still waiting for their hash stay out of the mirror, which is to match a map of hashed
  // records.
  if (!listed && negativeMirror_) negativeMirror_->add(record.checksum());
  DiagnosticCommand::scanEncounteredDataPackage(record);
}

void VerifyCommand::scanEncounteredListPackage(ListPackage& record) {
  DiagnosticCommand::scanEncounteredListPackage(record);
  // As in the other record hooks that feed the reconstruction, the base goes first, so a record it
  // raises on is not noted.
  reconstruction_->noteList(record);
}

void VerifyCommand::scanEncounteredFilePackage(FilePackage& record) {
  DiagnosticCommand::scanEncounteredFilePackage(record);
  nameCheck_->checkItem(record, true);
  // References already collected during the scan are moved into the reconstruction; without them
  // noteFile gets the record alone. Both ways must note the record, or its folder would be rebuilt
  // without it.
  if (auto references = takeScannedFileReferences()) {
    reconstruction_->noteFile(record, std::move(*references));
  } else {
    reconstruction_->noteFile(record);
  }
}

void VerifyCommand::scanEncounteredDirectoryPackage(DirectoryPackage& record) {
  DiagnosticCommand::scanEncounteredDirectoryPackage(record);
  nameCheck_->checkItem(record, false);
  reconstruction_->noteDirectory(record);
}

void VerifyCommand::scanEncounteredSessionPackage(SessionPackage& record) {
  DiagnosticCommand::scanEncounteredSessionPackage(record);
  reconstruction_->noteSession(record);
}

void VerifyCommand::scanEncounteredFillEnvelope() {
  DiagnosticCommand::scanEncounteredFillEnvelope();
  // The holes themselves were checked before the scan; this passes on the place and physical
  // length of a fill envelope the scan has come across.
  freeSpaceCheck_->fillOutsideHoles(envelopePosition(), packageJob()->envelope()->physicalLength());
}

// Looks for one record in the hash in two steps. A checksum the negative map does not know cannot
// be in the table, so that fails at once without a transaction. Otherwise the transaction's
// entries are walked and compared by package number, because several records may share a checksum:
// looking for 40 among entries 12 and 40 passes over 12.
void VerifyCommand::addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) {
  if (auto map = hash.negativeMap(); map && map->ready() && !map->isMember(checksum)) {
    throw indexProblem("data package checksum not in negative hash")
        .setPackageNumber(number)
        .setLongLongHexDetail(checksum, "Checksum");
  }
  auto transaction = hash.startTransaction(checksum);
  while (const auto* entry = transaction->next()) {
    if (entry->package == number) {
      transaction->foundMatch();
      return;
    }
  }
  // Both outcomes are told to the transaction, foundMatch above and notFound here, before the
  // method is left.
  transaction->notFound();
  throw indexProblem("data package checksum not in hash")
      .setPackageNumber(number)
      .setLongLongHexDetail(checksum, "Checksum");
}

// Checks the hash from the other side: addDataPackage finds records without an entry, this count
// finds entries too many. With 1000 data blocks of which 3 are unhashed, 997 entries are expected,
// for example 990 in the table and 7 in the cache.
void VerifyCommand::processHash() {
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  uint64_t entries = hash->countEntries();
  for (uint32_t index = 0; index < hash->cacheCount(); ++index) {
    // Package number 0 marks an unused cache slot, which must not be counted.
    if (hash->readCacheEntryAtIndex(index).package != 0) ++entries;
  }
  const uint64_t expected = dataBlockCount() - unhashedPackages_.size();
  if (entries != expected) {
    throw indexProblem("incorrect number of entries in hash")
        .setLongLongDetail(int64_t(entries), "Count")
        .setLongLongDetail(int64_t(expected), "Expected");
  }
  compareNegativeMap();
}

// The scan has already compared the records it met with the index; the totals reveal index entries
// that no record stands behind. With 501 entries for 500 scanned records this raises, though each
// record by itself was in order.
void VerifyCommand::processPackageIndex() {
  const uint64_t inIndex = repository()->packageIndex()->countPackages();
  if (inIndex != packageCount()) {
    throw indexProblem("incorrect package count in index")
        .setLongLongDetail(int64_t(inIndex), "Count")
        .setLongLongDetail(int64_t(packageCount()), "Expected");
  }
}

// Needs the scan's session information to be complete. A session must have both a session record
// and at least one directory; either alone raises, with the session's number in the details. Only
// then is the count compared with the layer set and the layers rebuilt.
void VerifyCommand::buildSessions() {
  uint64_t layers = 0;
  for (const auto& [session, info] : sessionInfo()) {
    if (info.sessionPackageNumber != 0 && info.directoryCount == 0) {
      throw indexProblem("layer has no directories")
          .setDecimalDetail(long(info.sessionPackageNumber), "Session")
          .setDecimalDetail(long(session), "Session ID");
    }
    if (info.sessionPackageNumber == 0) {
      throw indexProblem("directory belongs to non-existent layer")
          .setDecimalDetail(long(info.firstDirectory), "First Directory")
          .setDecimalDetail(long(session), "Session ID");
    }
    ++layers;
  }
  const uint64_t stored = repository()->layerSet()->count();
  if (stored != layers) {
    throw indexProblem("incorrect number of layers in catalog")
        .setLongLongDetail(int64_t(stored), "Count")
        .setLongLongDetail(int64_t(layers), "Expected");
  }
  if (diagStatus()) diagStatus()->setTaskDescription("Scanning layers");
  // The first callback lets the user pause or cancel during a long build. The second raises as
  // soon as two directories share an identifier; the fault lies in the records, hence ".DataBad"
  // and not indexProblem.
  reconstruction_->build([this] { cancelOrPauseCheckpoint(); },
                         [](const DirectoryPackage& folder) {
                           throw KLException(KLException::Data, "duplicate directory identifier")
                               .setFlag(".DataBad")
                               .setFolder(PlistValue(folder.directory()->compositePath()))
                               .setPackageNumber(folder.number());
                         });
}

void VerifyCommand::processSessions() {
  if (diagStatus()) diagStatus()->setTaskDescription("Verifying layers");
  for (const auto& rebuilt : reconstruction_->layers()) {
    cancelOrPauseCheckpoint();
    compareLayer(rebuilt);
  }
}

// Compares one rebuilt layer with its stored counterpart, from cheap to costly: first the session
// and record number, then the tree, then the set of referenced records. The first difference
// raises, so later ones of the same layer go unreported; the owners are looked at only when all of
// these agree.
void VerifyCommand::compareLayer(const LayerReconstruction::Layer& rebuilt) {
  auto layerSet = repository()->layerSet();
  const size_t index = layerSet->indexOfLayerForSession(rebuilt.sessionNumber);
  // kNotFound is tested before the look-up because it is a marker, not an index.
  auto stored = index == LayerSet::kNotFound ? nullptr : layerSet->layerAtIndex(index);
  // Matching session numbers are not enough; the layer must also point at the very session record
  // the scan met.
  if (!stored || stored->sessionPackageNumber() != rebuilt.record->number()) {
    // Without a stored layer the details give 0 as its session number, and -1 when not even an
    // index was found.
    throw indexProblem("incorrect session number in layer")
        .setDecimalDetail(long(stored ? stored->sessionNumber() : 0), "Layer")
        .setDecimalDetail(long(rebuilt.sessionNumber), "Session")
        .setDecimalDetail(long(index == LayerSet::kNotFound ? -1 : long(index)), "Expected");
  }
  stored->growStumps();
  // Folders are placed at their paths; a layer whose top folder was taken for its
  // volume holds the same folders relative to that folder.
  const bool treeMatches = rebuilt.layer->layerRoot()->matchesTree(stored->layerRoot()) ||
                           (rebuilt.relativeLayer && rebuilt.relativeLayer->layerRoot()->matchesTree(stored->layerRoot()));
  if (!treeMatches) {
    throw indexProblem("incorrect layer catalog tree").setDecimalDetail(long(index), "layer");
  }
  auto references = stored->packageReferences();
  // A stored layer that carries no record set, or an empty one, is not compared here.
  if (references && references->hasPackages() && !references->isEqual(*rebuilt.references)) {
    throw indexProblem("incorrect record set")
        .setDecimalDetail(long(index), "layer")
        .setLongLongDetail(int64_t(references->packageCount()), "Count")
        .setLongLongDetail(int64_t(rebuilt.references->packageCount()), "Expected");
  }
  // Passed counting from 1 for the log texts, while the details above use the index counting from
  // 0.
  checkOwners(rebuilt, index + 1);
}

// Differences here only affect how owners are shown, so they are logged and never raised. The
// serial numbers are compared as sets, which makes order and repeats irrelevant; a missing client
// list counts as empty. At most one line is written per layer, since the icons are looked at only
// when the owners agree.
void VerifyCommand::checkOwners(const LayerReconstruction::Layer& rebuilt, size_t position) {
  const std::set<uint32_t> found = ownerSerialNumbers(ownersInLayerTree(rebuilt.layer->layerRoot()));
  const auto& clients = rebuilt.record->clients();
  if (ownerSerialNumbers(clients ? *clients : std::vector<ClientIdentifierRef>()) != found) {
    Logr::logFormat(kLogCurious, LogLine(),
                    "Layer %lu missing owner identity record; owner name and icon may not display correctly",
                    static_cast<unsigned long>(position));
    return;
  }
  const auto& icons = rebuilt.record->clientIcons();
  for (uint32_t serial : found) {
    const bool hasIcon = icons && std::any_of(icons->begin(), icons->end(), [&](const auto& icon) {
      // An icon entry without a client is passed over instead of being dereferenced.
      return icon.client && icon.client->serialNumber() == serial;
    });
    if (!hasIcon) {
      Logr::logFormat(kLogCurious, LogLine(), "Layer %lu missing owner icon", static_cast<unsigned long>(position));
      return;
    }
  }
}

// Answers nothing when the content has no correction codes or when nothing was mended. The result
// is returned and not thrown, so that finish can join it with the other findings.
std::optional<KLException> VerifyCommand::correctionCodeProblems() {
  auto store = repository()->packageStore();
  auto corrected = store ? correctableContent(store->content()) : nullptr;
  if (!corrected) return std::nullopt;
  if (diagStatus()) diagStatus()->setTaskDescription("Verifying correction codes");
  corrected->checkCodeBlockChecksums();
  // Read after the code blocks have been checked, so that bad blocks found by that check are
  // included.
  const auto& tally = corrected->correctionTally();
  if (tally->empty()) return std::nullopt;
  const auto rebuilt = static_cast<unsigned long long>(tally->rebuiltPageCount());
  const auto bad = static_cast<unsigned long long>(tally->badCodeBlockCount());
  LogLine line = Logr::log(kLogCaution, nullptr, "Correction codes mended damaged data");
  Logr::logFormat(kLogDetails, line, "%llu pages rebuilt, %llu correction code blocks bad", rebuilt, bad);
  Logr::log(kLogDetails, line, "Repair the archive to write the mended data back");
  return problemsEncountered()
      .setLongLongDetail(int64_t(rebuilt), "Rebuilt pages")
      .setLongLongDetail(int64_t(bad), "Bad code blocks");
}

std::optional<KLException> VerifyCommand::pageChecksumProblems() {
  auto file = std::dynamic_pointer_cast<FileSource>(repository()->packageStore()->packageSource()->envelopeSource());
  // Only a FileSource keeps page checksums here; with another envelope source there is nothing to
  // report.
  if (!file || file->pagesFailingChecksum()->empty()) return std::nullopt;
  const auto pages = file->pagesFailingChecksum()->pages();
  LogLine line = Logr::log(kLogCaution, nullptr, "Pages of the data file fail their checksums; their records are whole");
  size_t listed = 0;
  for (const auto& [position, length] : pages) {
    // Compares before counting up: with a limit of 3 the values 0, 1 and 2 are logged and the
    // fourth page ends the loop. The exception below still carries the full number of pages.
    if (listed++ == kListedProblemLimit) break;
    Logr::logFormat(kLogDetails, line, "page at %llu, length %llu", (unsigned long long)position,
                    (unsigned long long)length);
  }
  Logr::log(kLogDetails, line, "Repair the archive to write the page checksums again");
  return problemsEncountered()
      .setLongLongDetail(int64_t(pages.size()), "Pages failing checksum")
      .setLongLongDetail(int64_t(pages.begin()->first), "Position");
}

std::optional<KLException> VerifyCommand::missingCompanionProblems() {
  const auto& missing = repository()->packageStore()->missingCompanionFiles();
  if (missing.empty()) return std::nullopt;
  LogLine line = Logr::log(kLogCaution, nullptr, "Correction code or page checksum files are missing");
  for (const auto& path : missing) Logr::log(kLogDetails, line, "Path", PlistValue(path));
  Logr::log(kLogDetails, line, "Repair the archive to write them again from the data");
  std::string paths;
  // The separator is added only once something stands before it, so "a" and "b" become "a, b".
  for (const auto& path : missing) paths += (paths.empty() ? "" : ", ") + path;
  RepositoryPackage::noticeUser(
      "correction code or checksum files missing; repair the archive to write them again from the data: " + paths);
  // The exception names just the first path and the total; the full list is in the log and the
  // user's notice.
  return problemsEncountered().setStrPath(missing.front()).setLongLongDetail(int64_t(missing.size()), "Missing files");
}

// Common base of the three repairable findings: a soft exception of class Info, flagged
// ".Complete" and logged as Caution, to which the callers add their figures.
KLException VerifyCommand::problemsEncountered() {
  KLException problems(KLException::Info, "problems encountered");
  problems.setFlag(".Complete").setSoft(true).setPreferredLogClass(kLogCaution);
  return problems;
}

// Gathers the findings that a repair can mend and raises them as one exception at the very end.
// The order is deliberate: the base's finish runs first, and if it raises, that failure wins and
// the archive is not marked as needing repair.
void VerifyCommand::finish() {
  // Only a failed read leaves an index that no writer can rewrite.
  if (auto unreadable = nameCheck_->unreadableIndexProblem()) throw *unreadable;
  std::optional<KLException> codes = correctionCodeProblems();
  // Both checks run before the loop starts, in the order written, so finding bad pages does not
  // keep missing files from being logged.
  for (auto more : {pageChecksumProblems(), missingCompanionProblems()}) {
    if (!more) continue;
    // The first finding becomes the exception and later ones only add details: rebuilt pages and
    // two missing files end in one exception that carries both figures.
    if (!codes) codes = more;
    else codes->details().insert(more->details().begin(), more->details().end());
  }
  DiagnosticCommand::finish();
  if (!codes) return;
  auto status = RepositoryStatus::statusForRepository(*repository());
  status->setNeedsRepair(true);
  // Saved before the throw, which would otherwise leave the method with the mark unwritten.
  status->save();
  throw *codes;
}

}  // namespace kavrell
