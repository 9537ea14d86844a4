// ReindexCommand: reading the old indexes, the scan hooks that fill the new ones, and the
// layers rebuilt from the session and folder records.
#include "commands/ReindexCommand.h"

#include <algorithm>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/CorrectionCodeSettings.h"
#include "foundation/Logr.h"
#include "repository/io/Envelope.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositorySequence.h"
#include "repository/package/SourcePackageJob.h"
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {

// Rebuilds an archive's index files by scanning its data file and feeding each record found to
// fresh, empty indexes. Preparation first takes what it can from the old package index and
// free-space map, then opens the archive again for the rebuild; the positions and holes kept from
// the first step decide what the scan steps over and which of two copies of a record stays. During
// the scan the hooks enter positions, names and holes at once, but collect folder and session
// records in members, because layers can be built only when both are known. Committing is left to
// the base class at the end.
constexpr uint16_t kLayerFormat = 3;
// One data hash entry per 32 KiB of data file.
constexpr uint64_t kDataFileBytesPerHashEntry = 0x8000;

}  // namespace

std::shared_ptr<ReindexCommand> ReindexCommand::make() { return std::make_shared<ReindexCommand>(Private{}); }

void ReindexCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void ReindexCommand::didMakeRepositoryPackage() {
  DiagnosticCommand::didMakeRepositoryPackage();
  // An archive busy because another process repairs it ends the open with a cancel.
  repository()->setCancelIfRepairing(true);
}

// ---- Preparation ----

void ReindexCommand::prepare() {
  // Must come before the base class prepares: that opens the archive in kPreparationMode, which
  // starts with an empty package index. Here the archive is opened, read and closed again.
  readOldIndexes();
  DiagnosticCommand::prepare();
  setDiagStatus(IndexCommandStatus::make(statusMonitor(), "Initializing archive"));
  // The old map's holes are holes of the new one: the scan does not enter them.
  if (auto fillMap = repository()->fillMap()) {
    // The scan steps over these stretches, so scanEncounteredFillEnvelope gets no chance to report
    // them; without this loop the new map would lack them. Their flags are carried over unchanged.
    for (const auto& [position, hole] : oldHoles_) fillMap->addFoundHole(int64_t(position), int64_t(hole.length), hole.flags);
  }
  CorrectionCodeSettings::record(*repository(), *repository(), true);
  // Comes before sizeDataHash, which takes its size from committedEnd_ when this sets it.
  leaveUncommittedTailUnscanned();
  sizeDataHash();
  setDiagStatus(IndexCommandStatus::make(statusMonitor(), "Indexing archive"));
}

// Opens the archive up to three times, with readingMode_ steering what preparationMode() answers.
// If the free-space map is damaged and the combined open fails, the second open can still deliver
// the positions, and the third is then not tried.
void ReindexCommand::readOldIndexes() {
  oldPositions_.reset();
  oldHoles_.clear();
  setScanHoles({});
  for (uint64_t mode : {kOldIndexesMode, kOldPackageIndexMode, kOldFillMapMode}) {
    readingMode_ = mode;
    try {
      prepareRepository();
      readOldIndexesOfOpenArchive();
    } catch (const KLException& failure) {
      // Another repair at work ends the reindex; a file that does not read is rebuilt.
      if (failure.name() == KLException::Cancel) {
        // Zero makes preparationMode() answer kPreparationMode again, so it is restored on this
        // way out as well as after the loop.
        readingMode_ = 0;
        throw;
      }
      LogLine line = Logr::log(kLogWarning, "Problem prevented auto-repair");
      Logr::log(kLogDebug, line, failure);
    }
    // Reached after success and failure alike, so that neither the next attempt nor the rebuild
    // starts with this reading open still in place.
    if (auto package = repository(); package && package->isOpen()) package->close();
    setRepository(nullptr);
    // One source is enough to stop. An old package index that read counts even when it held no
    // records, since the optional is then set; a free-space map counts only if it gave at least
    // one hole.
    if (oldPositions_ || !scanHoles().empty()) break;
  }
  readingMode_ = 0;
}

void ReindexCommand::readOldIndexesOfOpenArchive() {
  const auto& package = repository();
  if (auto index = package->packageIndex(); index && index->open()) {
    std::unordered_map<uint32_t, uint64_t> positions;
    PackageIndexEnumerator enumerator(index);
    while (enumerator.next()) {
      if (enumerator.isAssigned()) positions[enumerator.number()] = enumerator.position();
    }
    // Moved in only after the whole enumeration: an index that fails halfway leaves oldPositions_
    // unset rather than partly filled, and so names no copy.
    oldPositions_ = std::move(positions);
  }
  auto fillMap = package->fillMap();
  if (!fillMap || !fillMap->open()) return;
  HoleMap holes;
  fillMap->forEachHole([&](const EmptyRangeRecord& hole) {
    // A negative length cast to unsigned would become a hole reaching far past the file.
    if (hole.length() <= 0) return;
    // Kept twice: with flags for the new free-space map, and as bare lengths for the scan.
    oldHoles_[uint64_t(hole.position)] = Hole{uint64_t(hole.length()), hole.flags()};
    holes[uint64_t(hole.position)] = uint64_t(hole.length());
  });
  setScanHoles(std::move(holes));
}

void ReindexCommand::leaveUncommittedTailUnscanned() {
  // An action that stopped before its commit (killed, or failed without cutting) leaves
  // the data file marked, its records past the end its header records. They were never
  // committed: indexed, they would outlive the cut that the next writing open makes.
  const auto store = repository()->packageStore();
  if (!store || !store->open() || !store->hasFlags(PackageStore::kDataFlagSelfMendingPoint)) return;
  const uint64_t committed = uint64_t(store->recordedFileLength());
  const uint64_t end = store->packageSource()->envelopeSource()->endPosition();
  if (end <= committed) return;
  Logr::logFormat(kLogCaution, nullptr,
                  "Left out %llu bytes past the committed end of the data file, written by an action that did not "
                  "finish; the next change of the archive cuts them off",
                  (unsigned long long)(end - committed));
  HoleMap holes = scanHoles();
  // Added to the holes already set, so it has to follow readOldIndexes, which replaces them. With
  // a recorded end of 1,000,000 and a file of 1,004,096 bytes, the scan skips 4,096 bytes from
  // 1,000,000 on. The stretch goes into the scan's holes alone, not into the new free-space map.
  holes[committed] = end - committed;
  setScanHoles(std::move(holes));
  committedEnd_ = committed;
}

void ReindexCommand::sizeDataHash() {
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  const uint64_t end =
      committedEnd_ ? *committedEnd_ : repository()->packageStore()->packageSource()->envelopeSource()->endPosition();
  hash->beginUpdating();
  // A data file of 40 MiB gives 41,943,040 / 32,768 = 1,280 entries. The division rounds down, so
  // a file below 32 KiB asks for 0.
  hash->expandHash(DataHash::optimalSizeForEntries(end / kDataFileBytesPerHashEntry));
}

// ---- Scan ----

void ReindexCommand::scanEnvelopeJob(SourcePackageJob& job) {
  // The check runs before the base class handles the record, because recordPackage would otherwise
  // overwrite the position it compares with. Envelopes without a record go straight on.
  if (job.package() && isSupersededDuplicate(*job.package())) return;
  DiagnosticCommand::scanEnvelopeJob(job);
}

// Say record 7 was indexed at 4096 and turns up again at 90000. If the old index says 4096, the
// new copy is skipped; if it says 90000, what was noted of the first copy is dropped and false
// lets the scan index the second over it. If it says anything else, or nothing, the reindex ends.
bool ReindexCommand::isSupersededDuplicate(const ContentPackage& record) {
  auto index = repository()->packageIndex();
  const uint32_t number = record.number();
  // The rebuilt index started empty, so an assigned number means this scan has already met it.
  if (!index->isAssigned(number)) return false;
  const uint64_t earlier = index->positionOfPackage(number);
  std::optional<uint64_t> named;
  if (oldPositions_) {
    if (auto found = oldPositions_->find(number); found != oldPositions_->end()) named = found->second;
  }
  if (named) {
    if (*named == earlier) {
      Logr::logFormat(kLogCaution, nullptr, "Skipped record %u at %llu: the index places it at %llu", number,
                      (unsigned long long)envelopePosition(), (unsigned long long)earlier);
      return true;
    }
    if (*named == envelopePosition()) {
      Logr::logFormat(kLogCaution, nullptr, "Skipped record %u at %llu: the index places it at %llu", number,
                      (unsigned long long)earlier, (unsigned long long)envelopePosition());
      // The earlier copy's hash entry is dropped; the rest of it is replaced below.
      if (auto found = dataChecksums_.find(number); found != dataChecksums_.end()) {
        // The earlier copy's checksum has already been noted for the data hash, so it is
        // remembered here for addDataPackage to hold back when it arrives.
        supersededChecksums_.emplace(number, found->second);
        dataChecksums_.erase(found);
      }
      // The copy that replaces it need not be a folder record, and would then leave the old entry
      // standing.
      folders_.erase(number);
      return false;
    }
  }
  // Also reached when the old index names a third position, even if another copy lies there
  // further on.
  throw KLException(KLException::Data, "duplicate package number")
      .setPackageNumber(number)
      .setPackageType(record.type())
      .setFilePosition(envelopePosition())
      .setLongLongDetail(int64_t(earlier), "DuplicatePos");
}

void ReindexCommand::scanEncounteredContentPackage(ContentPackage& record) {
  DiagnosticCommand::scanEncounteredContentPackage(record);
  repository()->packageIndex()->recordPackage(record.number(), envelopePosition(), record.indexClass());
}

void ReindexCommand::scanEncounteredDataPackage(DataPackage& record) {
  // A record whose hash is pending leaves no checksum here, so replacing it later gives
  // addDataPackage nothing to hold back.
  if (!record.hasFlags(kDataFlagHashPending)) dataChecksums_[record.number()] = record.checksum();
  DiagnosticCommand::scanEncounteredDataPackage(record);
}

// Holds back one entry for each replaced copy, matched by number and checksum. If record 12 had
// checksum A and its replacement has B, the call with A is swallowed and the one with B passes. If
// both are equal, one of the two calls still passes, so the kept copy keeps its entry.
void ReindexCommand::addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) {
  auto [first, last] = supersededChecksums_.equal_range(number);
  for (auto it = first; it != last; ++it) {
    if (it->second == checksum) {
      supersededChecksums_.erase(it);
      return;
    }
  }
  DiagnosticCommand::addDataPackage(number, checksum, hash);
}

void ReindexCommand::enterNames(const ContentPackage& record, const std::string& name, const std::string& displayName) {
  if (auto names = repository()->packageDisplayNames()) names->addPackage(record.number(), name, displayName);
}

void ReindexCommand::scanEncounteredFilePackage(FilePackage& record) {
  DiagnosticCommand::scanEncounteredFilePackage(record);
  enterNames(record, record.name(), record.displayName());
}

void ReindexCommand::scanEncounteredDirectoryPackage(DirectoryPackage& record) {
  DiagnosticCommand::scanEncounteredDirectoryPackage(record);
  enterNames(record, record.name(), record.displayName());
  if (record.directory()) folders_[record.number()] = Folder{record.sessionNumber(), record.directory()};
}

void ReindexCommand::scanEncounteredSessionPackage(SessionPackage& record) {
  DiagnosticCommand::scanEncounteredSessionPackage(record);
  // The hook gets only a reference, while the record must outlive the scan until processSessions;
  // the shared pointer is therefore taken from the job.
  if (auto session = std::dynamic_pointer_cast<SessionPackage>(packageJob()->package()))
    sessions_[session->sessionID().number()] = session;
}

void ReindexCommand::scanEncounteredFillEnvelope() {
  DiagnosticCommand::scanEncounteredFillEnvelope();
  auto fill = std::dynamic_pointer_cast<FillEnvelope>(packageJob()->envelope());
  auto fillMap = repository()->fillMap();
  if (!fill || !fillMap) return;
  const uint64_t length = fill->physicalLength();
  // The flag is 1 when the envelope's checksum is the one computed for this very position and
  // length, otherwise 0.
  const uint64_t flags = fill->checksum() == FillEnvelope::checksumForPosition(envelopePosition(), length) ? 1 : 0;
  fillMap->addFoundHole(int64_t(envelopePosition()), int64_t(length), flags);
}

// ---- Layers ----

void ReindexCommand::processSessions() {
  auto layerSet = repository()->layerSet();
  if (!layerSet) return;
  std::map<uint32_t, LayerSessionRef> bySession;
  for (const auto& [sessionNumber, record] : sessions_) {
    auto layer = LayerSession::makeWithSessionInfo(record);
    layer->setOwner(layerSet);
    bySession[sessionNumber] = layer;
  }
  for (const auto& [number, folder] : folders_) {
    cancelOrPauseCheckpoint();
    auto found = bySession.find(folder.sessionNumber);
    if (found == bySession.end()) continue;  // a folder of no layer belongs to no tree
    const uint32_t serial = folder.identifier->volumeID() ? folder.identifier->volumeID()->clientSerialNumber() : 0;
    // The lookup cannot insert an empty record: bySession was filled from sessions_, so a number
    // found there exists here too.
    ClientIdentifierRef client = sessions_[folder.sessionNumber]->clientForSerialNumber(serial);
    // A serial number the session does not know still gets a client, with an empty name, so the
    // folder is not lost from its layer.
    if (!client) client = ClientIdentifier::make(std::string(), serial);
    if (!found->second->insertDirectoryIdentifier(*folder.identifier, number, client, false)) {
      throw KLException(KLException::Data, "duplicate directory identifier")
          .setFolder(PlistValue(folder.identifier->compositePath()))
          .setPackageNumber(number)
          .setFlag(".DataBad");
    }
  }
  // A volume without a root folder record is left transparent: a capture that only
  // passes through the volume on its way to its targets leaves it so on purpose.
  std::vector<LayerSessionRef> layers;
  for (const auto& [sessionNumber, layer] : bySession) layers.push_back(layer);
  // Layers of equal session order stay sorted by session number, the order in which the map
  // delivered them.
  std::stable_sort(layers.begin(), layers.end(),
                   [](const LayerSessionRef& a, const LayerSessionRef& b) { return a->sessionOrder() < b->sessionOrder(); });
  // The references are computed on the sorted list before the layer set receives it.
  rebuildPackageReferencesForLayers(nullptr, layers);
  layerSet->setFormatVersion(kLayerFormat);
  layerSet->setLayers(layers);
}

void ReindexCommand::finish() {
  // Has to precede the base class's finish, which commits the archive.
  if (auto sequence = repository()->fileSequence()) sequence->forget();
  DiagnosticCommand::finish();
}

}  // namespace kavrell
