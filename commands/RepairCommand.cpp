// RepairCommand: options and words, the look at the old indexes, preparation of both
// modes, the scan hooks (records entered into the new indexes or copied, holes made
// over what cannot be kept) and the closing commit.
#include "commands/RepairCommand.h"

#include <filesystem>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewStrippedDataPackage.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/CorrectionCodeSettings.h"
#include "commands/RepairPlantedItems.h"
#include "commands/PageChecksumMend.h"
#include "commands/CommandInfo.h"
#include "foundation/Logr.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSource.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositorySequence.h"
#include "repository/package/RepositoryStatus.h"
#include "repository/package/SourcePackageJob.h"
#include "status/CommandStatus.h"
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {

// The engine's own word for the opening that may mend what an interrupted run left.
constexpr uint64_t kAutoRepairWord = 0x112204141;
// The damaged archive's layers: read with repair access; package index read-only,
// layer index read-only with its layers, data file read-only.
constexpr uint64_t kOldLayersWord = 0x1102A00021;
// After the commit: the holes the repair made get their fill envelopes.
constexpr uint64_t kFillWord = 0x200038004;
// Data file fields of the in-place word by correction mode.
constexpr uint64_t kDataFieldPlain = 0x24;
constexpr uint64_t kDataFieldRegenerate = 0x824;
constexpr uint64_t kDataFieldCorrect = 0xE4;
constexpr uint64_t kDataFieldWithoutCodes = 0x224;
constexpr uint64_t kEnvelopeAlignment = 8;
// A stripped copy keeps the data record's number, flags, length and checksum.
constexpr uint32_t kStripCopyMask = 15;
// Recovery from an archive read without its codes.
constexpr uint64_t kForensicWithoutCodesBit = uint64_t(0x200) << 31;

bool samePathOrInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::absolute(path).lexically_normal() : canonical;
}

}  // namespace

std::shared_ptr<RepairCommand> RepairCommand::make() { return std::make_shared<RepairCommand>(Private{}); }

void RepairCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string RepairCommand::humanReadableName() const {
  if (stripData_) return "Strip";
  if (recoveryRepositoryPath_) return "Recover";
  return DiagnosticCommand::humanReadableName();
}

uint64_t RepairCommand::preparationMode() const {
  if (useAutoRepair()) return kAutoRepairWord;
  if (recoveryRepositoryPath_) {
    return correctionMode_ == kWithoutCodes ? kForensicWord | kForensicWithoutCodesBit : kForensicWord;
  }
  uint64_t field = kDataFieldPlain;
  if (correctionMode_ == kRegenerateCodes) field = kDataFieldRegenerate;
  if (correctionMode_ == kCorrectWithCodes) field = kDataFieldCorrect;
  if (correctionMode_ == kWithoutCodes) field = kDataFieldWithoutCodes;
  return (kInPlaceWord & ~PreparationMode::kPackageStoreField.mask()) | PreparationMode::kPackageStoreField.place(field);
}

void RepairCommand::didMakeRepositoryPackage() {
  DiagnosticCommand::didMakeRepositoryPackage();
  if (!repository()) return;
  // Another repair holds the archive: give up at once rather than wait for it.
  repository()->setCancelIfRepairing(true);
  // A link or a pipe where a file it writes again belongs is damage the repair replaces;
  // a recovery only reads the archive.
  if (!recoveryRepositoryPath_) {
    const auto data = repository()->componentPathWithName(RepositoryPackage::kDataFileName);
    const bool companionsReplaced = correctionMode_ == kWithoutCodes || correctionMode_ == kRegenerateCodes;
    RepairPlantedItems(data->parent()->path(), RepositoryPackage::kDataFileName, companionsReplaced).remove();
  }
  if (mode_ == kInPlace) recordedDataFileLength_ = readRecordedDataFileLength();
}

std::optional<uint64_t> RepairCommand::readRecordedDataFileLength() const {
  // Read before the archive opens: a writing open records the length the file has now.
  try {
    auto content = std::make_shared<WBFileContent>(
        WBPath::pathWithPath(repository()->completePath() + "/" + PackageStore::kFileName));
    content->openForReading();
    auto source = std::make_shared<FileSource>(content);
    auto reader = source->sourceEnvelopeAt(0)->contentReaderWithDecoder(source->byteStreamDecoder());
    const uint64_t recorded = reader->readUInt64();
    content->close();
    return recorded;
  } catch (const KLException& failure) {
    Logr::log(kLogDebug, Logr::log(kLogDebug, "data file header not read before the repair"), failure);
    return std::nullopt;
  }
}

std::shared_ptr<RepositoryPackage> RepairCommand::sourceRepository() const {
  return forensicRepository_ ? forensicRepository_ : repository();
}

// ---- Phases ----

void RepairCommand::execute() {
  try {
    try {
      DiagnosticCommand::execute();
    } catch (const KLException& failure) {
      adviseWayAroundCodes(failure);
      throw;
    }
  } catch (const std::exception&) {
    if (mode_ == kRecovery && repository() && repository() != forensicRepository_) {
      // What was copied so far stays, but the new archive is not whole.
      try {
        auto status = RepositoryStatus::statusForRepository(*repository());
        status->setNeedsRepair(true);
        status->save();
        Logr::log(kLogWarning, "The recovered archive is incomplete and needs a repair");
      } catch (const std::exception& failure) {
        Logr::log(kLogFailure, failure);
      }
    }
    if (forensicRepository_ && forensicRepository_->isOpen()) forensicRepository_->close();
    throw;
  }
  if (forensicRepository_ && forensicRepository_->isOpen()) forensicRepository_->close();
  // The archive is sound now, but not everything in it came through: say what did not.
  if (!losses_.empty()) throw losses_.repairedWithLosses();
}

void RepairCommand::adviseWayAroundCodes(const KLException& failure) const {
  // A page whose checksum and correction codes both disagree with it (damage in more
  // blocks of a stripe than its codes mend; a cut end is sealed again before the scan)
  // stops a repair that keeps the codes; one that drops them, or a recovery, reads what
  // the page holds.
  const bool checksum = failure.reason() == "bad checksum" || failure.hasFlag(".badchecksum");
  if (mode_ != kInPlace || correctionMode_ == kWithoutCodes || !checksum || !repository()) return;
  // The failure may come before the data file is open (or after it is closed): the
  // settings say whether it has codes.
  const auto level = repository()->settingForKey(RepositoryPackage::kCorrectionCodeLevelKey);
  if (!sourceHasCodes_ && !(level && level->isNumber() && level->intValue() != 0)) return;
  KLException advice(failure.name(),
                     "bad checksum that the correction codes cannot mend; repair with -o deflate (an inflate makes "
                     "the codes again) or with --recover into a new archive");
  advice.details() = failure.details();
  throw advice;
}

void RepairCommand::setup() {
  mode_ = recoveryRepositoryPath_ ? kRecovery : kInPlace;
  DiagnosticCommand::setup();
  if (recoverLostFiles_) Logr::log(kLogDebug, "recovering lost files");
  if (recoverCorruptFiles_) Logr::log(kLogDebug, "recovering incomplete files");
}

void RepairCommand::prepare() {
  DiagnosticCommand::prepare();  // opens the archive; collectHoles() reads the old indexes
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Initializing archive");
  if (mode_ == kRecovery) {
    prepareRecoveryTarget();
  } else {
    prepareInPlace();
  }
  sourceHasCodes_ = correctableContent(sourceRepository()->packageStore()->content()) != nullptr;
  if (mode_ == kInPlace) CorrectionCodeSettings::record(*repository(), *sourceRepository(), true);
  repository()->packageIndex()->setOnlyFreshPackageNumbers(true);
  setDiagStatus(IndexCommandStatus::make(statusMonitor(), "Examining archive data"));
}

void RepairCommand::collectHoles() {
  readOldIndexes();
  setScanHoles(oldHoles_);
}

void RepairCommand::readOldIndexes() {
  // The last committed free-space map and package index, read beside the archive's open
  // (their files are still the committed ones: the repair writes new copies). Each one
  // that reads decides on its own: the map's holes are never scanned (a record there was
  // never committed, or was freed), the index names the copy of a number to keep.
  oldLayers_.clear();
  formerlyReached_.reset();
  readOldHoles();
  readOldPositions();
  readOldNames();
  if (mode_ != kRecovery) return;
  const auto& archive = repository();
  // The layers, read through a second, reading open of the damaged archive that holds
  // its package and layer indexes too (the repair's own open holds no index, so that a
  // damaged index does not stop the recovery).
  auto reader = RepositoryPackage::makeWithRepositoryPath(archive->completePath());
  try {
    reader->prepareWithMode(kOldLayersWord);
    rememberReachedFiles(reader->layerSet()->layers(), formerlyReached_);
    for (const auto& layer : reader->layerSet()->layers()) {
      // The trees are read now; the references are recomputed in the new archive.
      growStumpsThatRead(*layer);
      layer->setLayerCatalogOffset(0);
      layer->setPackageIndexOffset(0);
      oldLayers_.push_back(layer);
    }
    reader->close();
  } catch (const KLException& failure) {
    if (reader->isOpen()) reader->close();
    oldLayers_.clear();
    formerlyReached_.reset();
    LogLine line = Logr::log(kLogCaution, "The layers of the damaged archive could not be read");
    Logr::log(kLogDebug, line, failure);
  }
}

void RepairCommand::readOldHoles() {
  oldHoles_.clear();
  const auto& archive = repository();
  const WBPathRef folder = archive->packageDirectoryPath();
  try {
    auto fillMap = std::make_shared<FillMap>(RepositoryPackage::kFillMapFileName, folder, archive);
    fillMap->prepareWithMode(0x2 | FillMap::kBuildRangeTree);
    fillMap->forEachHole([&](const EmptyRangeRecord& hole) {
      if (hole.length() > 0) oldHoles_[uint64_t(hole.position)] = uint64_t(hole.length());
    });
    fillMap->close();
  } catch (const KLException& failure) {
    oldHoles_.clear();
    LogLine line =
        Logr::log(kLogCaution, "The old free-space map could not be read; every byte of the data file is scanned");
    Logr::log(kLogDebug, line, failure);
  }
}

void RepairCommand::readOldPositions() {
  oldPositions_.clear();
  const auto& archive = repository();
  try {
    auto index = std::make_shared<PackageIndex>(archive->packageDirectoryPath(), archive);
    index->prepareWithMode(0x2);
    PackageIndexEnumerator enumerator(index);
    while (enumerator.next()) {
      if (enumerator.isAssigned()) oldPositions_[enumerator.number()] = enumerator.position();
    }
    index->close();
  } catch (const KLException& failure) {
    oldPositions_.clear();
    LogLine line = Logr::log(kLogCaution, "The old package index could not be read; of two copies the first is kept");
    Logr::log(kLogDebug, line, failure);
  }
}

void RepairCommand::readOldNames() {
  closeOldNames();
  const auto& archive = repository();
  auto names = std::make_shared<PackageNames>(PackageNames::kFileName, archive->packageDirectoryPath(), archive);
  try {
    names->prepareWithMode(0x2);
    // Names are read in the background; a lookup before the read ends finds nothing.
    names->waitUntilNamesRead();
    oldNames_ = names;
  } catch (const KLException& failure) {
    LogLine line = Logr::log(kLogDebug, "The old name index could not be read");
    Logr::log(kLogDebug, line, failure);
  }
}

std::optional<std::string> RepairCommand::oldNameOfPackage(uint32_t number) const {
  if (!oldNames_) return std::nullopt;
  try {
    return oldNames_->nameOfPackage(number);
  } catch (const KLException&) {
    return std::nullopt;
  }
}

void RepairCommand::closeOldNames() {
  if (!oldNames_) return;
  try {
    oldNames_->close();
  } catch (const KLException& failure) {
    Logr::log(kLogDebug, failure);
  }
  oldNames_.reset();
}

void RepairCommand::prepareInPlace() {
  const auto& archive = repository();
  resealCutDataFile();
  // Nothing the committed indexes point to is overwritten before the new ones commit:
  // rewritten records go to new space, freed space is quarantined until the commit.
  const auto sink = archive->packageStore()->packageSink();
  if (!sink) {
    // The data file opened only for reading (a companion file it needs is missing):
    // nothing can be written back in place.
    refuseCorrectingWithoutCodes();
    throw KLException(KLException::Process,
                      "archive cannot be repaired in place; repair with --recover into a new archive")
        .setStrPath(archive->completePath());
  }
  sink->setChangesInPlace(true);
  auto fillMap = archive->fillMap();
  fillMap->sync();
  const uint64_t end = uint64_t(fillMap->endOfKnownSpace());
  for (const auto& [position, length] : oldHoles_) {
    if (position + length <= end) fillMap->makeHoleAt(int64_t(position), int64_t(length), kHoleNeedsFillAndZero);
  }
}

void RepairCommand::refuseCorrectingWithoutCodes() const {
  const auto& missing = repository()->packageStore()->missingCompanionFiles();
  if (correctionMode_ != kCorrectWithCodes || missing.empty()) return;
  throw KLException(KLException::Process,
                    "correction code or checksum file missing, the codes cannot correct; repair with -o regenerate "
                    "(the default) to write them again from the data, or with --recover into a new archive: " +
                        missing.front())
      .setStrPath(missing.front());
}

std::string RepairCommand::companionsToRemake() const {
  if (mode_ != kInPlace || correctionMode_ != kRegenerateCodes || !repository()->packageStore()) return {};
  std::string paths;
  for (const auto& path : repository()->packageStore()->missingCompanionFiles())
    paths += (paths.empty() ? "" : ", ") + path;
  return paths;
}

void RepairCommand::resealCutDataFile() {
  // A data file cut short ends in a partial page whose checksum, and the codes of whose
  // stripe, describe bytes that are gone: no code can mend it, and every write into that
  // stripe would refuse. Sealed again as it stands, the scan then judges its records on
  // their own checks, as in an archive without codes.
  const auto store = repository()->packageStore();
  auto content = checksummedContent(store->content());
  if (!content || !content->isOpen() || !store->writable()) return;
  const uint64_t end = content->eof();
  const uint64_t recorded = recordedDataFileLength_.value_or(0);
  if (end >= recorded) return;
  // The open that found the file cut short left it unbegun.
  store->beginUpdating();
  content = checksummedContent(store->content());
  if (!content || !content->isWritable()) return;
  content->resealCutEnd();
  content->flush();
  Logr::logFormat(kLogCaution, nullptr,
                  "Data file cut short (%llu bytes of %llu): the checksums and codes of its last page made again",
                  (unsigned long long)end, (unsigned long long)recorded);
}

void RepairCommand::prepareRecoveryTarget() {
  const std::string target = *recoveryRepositoryPath_;
  const auto source = repository();
  const auto sourcePath = resolved(source->completePath());
  const auto targetPath = resolved(target);
  if (samePathOrInside(targetPath, sourcePath) || samePathOrInside(sourcePath, targetPath)) {
    throw KLException(KLException::IO, "cannot recover an archive onto or into itself")
        .setFlag(".Input")
        .setCPath(target.c_str());
  }
  Logr::log(kLogDebug, LogLine(), "recovery", PlistValue(target));
  forensicRepository_ = source;
  auto package = RepositoryPackage::makeWithRepositoryPath(target);
  package->setCancelIfRepairing(true);
  // The new archive opens with the password and key file given for the damaged one.
  package->setSecurityDelegate(std::static_pointer_cast<RepositoryCommand>(shared_from_this()));
  if (auto keyFile = alternateKeyFilePath()) package->securityInfo()->setAlternateKeyFilePath(*keyFile);
  setRepository(package);
  // The new archive reads with the damaged one's key.
  const auto security = std::filesystem::path(source->completePath()) / "security.plist";
  if (std::filesystem::exists(security)) {
    std::filesystem::copy_file(security, std::filesystem::path(package->completePath()) / "security.plist",
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (stripData_) package->setByteStreamCompressionLevel(3);
  package->prepareWithMode(kRecoveryTargetWord | codesForRecoveryTarget(*package, *source));
  package->fillMap()->sync();
}

uint64_t RepairCommand::codesForRecoveryTarget(RepositoryPackage& target, RepositoryPackage& source) {
  // The copy gets codes of the level the damaged archive's have (unless it was made with
  // a level of its own), written as the records arrive.
  const auto made = target.settingForKey(RepositoryPackage::kCorrectionCodeLevelKey);
  if (made && made->isNumber() && made->intValue() != 0) return 0;
  if (CorrectionCodeSettings::record(target, source, false) == 0) return 0;
  return PreparationMode::kPackageStoreField.place(PackageStore::kPrepareRegenerateCodes);
}

// ---- Scan ----

void RepairCommand::envelopeScan() {
  badRegions_.clear();
  paddedEnd_ = 0;
  folderSessions_.clear();
  sessionRecords_.clear();
  sessionRecordNumbers_.clear();
  fileFacts_.clear();
  duplicates_.clear();
  DiagnosticCommand::envelopeScan();
  auto fillMap = repository()->fillMap();
  fillMap->sync();
  // Space after a tail that did not end on an envelope boundary starts at the next one.
  const int64_t end = fillMap->endOfKnownSpace();
  fillMap->setEndOfKnownSpace((end + int64_t(kEnvelopeAlignment) - 1) & ~(int64_t(kEnvelopeAlignment) - 1));
}

void RepairCommand::raiseFirstProblem() {
  // Damage is what a repair mends: it is listed, not raised.
  logProblems();
}

LogLine RepairCommand::badDataLogLine() {
  LogLine data = Logr::logPlaceholder(kLogCaution, LogLine(), "Data problems found", "data");
  return Logr::logPlaceholder(kLogWarning, data, "Invalid data", "baddata");
}

void RepairCommand::damagedStretchFound(const Problem& stretch) {
  if (stretch.length == 0) return;
  if (stretch.exception.name() == KLException::IO && mode_ == kInPlace) {
    // The device failed to read even on a second try: a repair here would erase what a
    // sound copy may still read. Nothing has been changed yet.
    throw KLException(KLException::IO,
                      "the disk cannot read part of the data file; nothing was changed: copy the archive to a "
                      "sound disk and repair the copy with --recover into a new archive")
        .setFlag(".DataBad")
        .setFilePosition(stretch.position)
        .setLength(stretch.length);
  }
  badRegions_[stretch.position] = stretch.length;
  const uint64_t end = sourceRepository()->packageStore()->packageSource()->envelopeSource()->endPosition();
  uint64_t length = stretch.length;
  if (stretch.position + stretch.length >= end) {
    Logr::logFormat(kLogDetails, badDataLogLine(), "last %llu bytes", (unsigned long long)stretch.length);
    // The tail is not cut (the committed indexes may still point into it): it becomes a
    // hole reaching to the next envelope boundary, and new records go after it.
    length = (length + kEnvelopeAlignment - 1) & ~(kEnvelopeAlignment - 1);
    paddedEnd_ = stretch.position + length;
  } else {
    Logr::logFormat(kLogDetails, badDataLogLine(), "%llu bytes at %llu", (unsigned long long)stretch.length,
                    (unsigned long long)stretch.position);
  }
  if (mode_ == kInPlace) makeHole(stretch.position, length);
}

void RepairCommand::makeHole(uint64_t position, uint64_t length) {
  // The old map's holes are already holes of the new one: only what lies between them.
  auto fillMap = repository()->fillMap();
  const uint64_t end = position + length;
  uint64_t at = position;
  const auto& skipped = scanHoles();
  auto hole = skipped.upper_bound(position);
  if (hole != skipped.begin()) --hole;
  for (; at < end; ++hole) {
    uint64_t stop = end;
    if (hole != skipped.end()) {
      if (hole->first + hole->second <= at) continue;
      stop = std::min(end, hole->first);
    }
    if (stop > at) fillMap->makeHoleAt(int64_t(at), int64_t(stop - at), kHoleNeedsFillAndZero);
    if (hole == skipped.end()) break;
    at = std::max(at, hole->first + hole->second);
  }
}

void RepairCommand::scanEnvelopeJob(SourcePackageJob& job) {
  const auto& record = job.package();
  if (record) {
    const uint64_t length = job.envelope()->physicalLength();
    if (takeDuplicate(*record, length)) return;
    recordScannedPackage(job);
  }
  DiagnosticCommand::scanEnvelopeJob(job);
}

bool RepairCommand::takeDuplicate(const ContentPackage& record, uint64_t length) {
  auto index = repository()->packageIndex();
  const uint32_t number = record.number();
  if (!index->isAssigned(number)) return false;
  // Of two records with one number, the one the old package index names stays; when it
  // names neither (or cannot be read), the first in the file. A copy that a killed writer
  // left in a committed hole never gets here: the scan steps over the old map's holes.
  auto named = oldPositions_.find(number);
  const bool keepThis = named != oldPositions_.end() && named->second == envelopePosition();
  LogLine data = Logr::logPlaceholder(kLogCaution, LogLine(), "Data problems found", "data");
  LogLine heading = Logr::logPlaceholder(kLogCaution, data, "Duplicate packages", "duppkgs");
  Logr::logFormat(kLogDetails, heading, "#%lu at %llu", (unsigned long)number, (unsigned long long)envelopePosition());
  if (!keepThis) {
    duplicates_[number] = envelopePosition();
    if (mode_ == kInPlace) makeHole(envelopePosition(), length);
    return true;
  }
  const uint64_t earlier = index->positionOfPackage(number);
  const uint64_t earlierLength =
      repository()->packageStore()->packageSource()->envelopeSource()->readEnvelopeLengthAt(earlier);
  if (mode_ == kInPlace) {
    index->relocatePackage(number, envelopePosition());
    makeHole(earlier, earlierLength);
  } else {
    auto clone = SourceEnvelopeClone(std::dynamic_pointer_cast<SourceEnvelope>(packageJob()->envelope()));
    auto fillMap = repository()->fillMap();
    const int64_t position = fillMap->allocateBestFit(int64_t(length));
    repository()->packageStore()->packageSink()->writeEnvelope(clone, uint64_t(position));
    index->relocatePackage(number, uint64_t(position));
    fillMap->makeHoleAt(int64_t(earlier), int64_t(earlierLength), kHoleNeedsFillAndZero);
  }
  return true;  // the earlier copy went through the hooks already
}

void RepairCommand::recordScannedPackage(SourcePackageJob& job) {
  const auto& record = *job.package();
  auto index = repository()->packageIndex();
  if (mode_ == kInPlace) {
    index->recordPackage(record.number(), envelopePosition(), uint32_t(record.indexClass()));
    return;
  }
  auto sink = repository()->packageStore()->packageSink();
  if (stripData_ && record.type() == kPackageTypeData && !record.hasFlags(kDataFlagZeros)) {
    // The structure without the contents: number, length and checksum stay.
    NewStrippedDataPackage stripped(static_cast<const DataPackage&>(record), kStripCopyMask, sink->envelopeSink());
    sink->writePackage(stripped);
    return;
  }
  // Recovery: the envelope's bytes as they are, wherever the new archive has room.
  auto clone = SourceEnvelopeClone(std::dynamic_pointer_cast<SourceEnvelope>(job.envelope()));
  const int64_t position = repository()->fillMap()->allocateBestFit(int64_t(job.envelope()->physicalLength()));
  repository()->packageStore()->packageSink()->writeEnvelope(clone, uint64_t(position));
  index->recordPackage(record.number(), uint64_t(position), uint32_t(record.indexClass()));
}

void RepairCommand::enterNames(const ContentPackage& record, const std::string& name, const std::string& displayName) {
  if (auto names = repository()->packageDisplayNames()) names->addPackage(record.number(), name, displayName);
}

void RepairCommand::scanEncounteredFilePackage(FilePackage& record) {
  // References are checked once every record is indexed (the file phase), not here,
  // where the records a file names may still lie ahead in the file.
  enterNames(record, record.name(), record.displayName());
  if (record.hasFlags(kPackageFlagDamaged)) damagedFiles_.insert(record.number());
  fileFacts_[record.number()] = factsOf(record);
}

void RepairCommand::scanEncounteredDirectoryPackage(DirectoryPackage& record) {
  repository()->packageStore()->setLegacyLastSession(record.sessionNumber());
  auto& latest = folderSessions_[record.sessionNumber()];
  if (auto captured = record.captureDate(); captured && (!latest || *latest < *captured)) latest = captured;
  enterNames(record, record.name(), record.displayName());
  if (record.hasFlags(kPackageFlagDamaged)) damagedSessions_.insert(record.sessionNumber());
}

void RepairCommand::scanEncounteredSessionPackage(SessionPackage& record) {
  repository()->packageStore()->setLegacyLastSession(record.sessionID().number());
  sessionRecords_.insert(record.sessionID().number());
  sessionRecordNumbers_[record.sessionID().number()].push_back(record.number());
}

void RepairCommand::scanEncounteredFillEnvelope() {
  if (mode_ != kInPlace || !packageJob() || !packageJob()->envelope()) return;
  makeHole(envelopePosition(), packageJob()->envelope()->physicalLength());
}

// ---- Finish ----

void RepairCommand::finish() {
  if (mode_ == kInPlace && paddedEnd_ != 0) {
    // A tail that ended off an envelope boundary is a hole up to the next one: the data
    // file reaches that far (zeros past the old end, nothing committed is touched).
    const std::filesystem::path data = std::filesystem::path(repository()->completePath()) / PackageStore::kFileName;
    if (std::filesystem::file_size(data) < paddedEnd_) std::filesystem::resize_file(data, paddedEnd_);
  }
  if (mode_ == kInPlace) PageChecksumMend::rewriteKeptPages(*repository());
  if (auto sequence = repository()->fileSequence()) sequence->forget();
  const std::string remade = companionsToRemake();
  // Commits the rebuilt indexes, all at once, and closes the archive.
  DiagnosticCommand::finish();
  if (!remade.empty()) {
    Logr::log(kLogCaution, "Missing correction code and page checksum files written again from the data");
    RepositoryPackage::noticeUser("correction code and checksum files written again from the data: " + remade);
  }
  if (mode_ != kInPlace) return;
  // Only now may the space the old indexes pointed to be overwritten.
  if (diagStatus()) diagStatus()->setTaskDescription("Erasing unused data");
  try {
    auto package = RepositoryPackage::makeWithRepositoryPath(repository()->completePath());
    package->prepareWithMode(kFillWord);
    try {
      package->fillMap()->writeFillEnvelopes();
      package->finish();
    } catch (...) {
      package->close();
      throw;
    }
    package->close();
  } catch (const KLException& failure) {
    // The holes are on record; a later writer fills them.
    LogLine line = Logr::log(kLogCaution, "Unused data could not be erased yet");
    Logr::log(kLogDebug, line, failure);
  }
}

void RepairCommand::cleanup() {
  DiagnosticCommand::cleanup();
  closeOldNames();
  if (forensicRepository_ && forensicRepository_->isOpen()) forensicRepository_->close();
}

}  // namespace kavrell
