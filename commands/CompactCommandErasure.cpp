// CompactCommand: the erasing stage that runs before garbage collection. It drops from
// the layers the deleted items whose retention has run out and the volumes that have not
// been captured for a long time, rewrites the folder and session records that listed
// them, deletes the layers left without an owner and rebuilds the references of the
// layers it changed. A layer that has nothing to erase keeps its records as they are.
//
// The stage is all or nothing: the records it rewrites or erases and the layer index are
// committed together at one self-mending point once every layer it processes is done.
// Space its erasures free stays quarantined until that point, so a kill before it leaves
// the archive as it was; any failure abandons the open archive (the next open cuts the
// data file back to the last point). The two progress settings are written when the
// command finishes, after that point: a kill never leaves them ahead of the layers.
#include <algorithm>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/CompactCommand.h"
#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"
#include "status/CompactCommandStatus.h"

namespace kavrell {

namespace {

// Everything of a session record but its client list.
constexpr uint32_t kSessionCopyMask = 223;
// Everything of a folder record but its sets (and its aggregate size).
constexpr uint32_t kFolderCopyMask = 767;
// The state the stage's self-mending point records.
constexpr uint16_t kErasedPointState = 4;
// A layer dated within this of the mark counts as cleared already.
constexpr auto kMarkTolerance = std::chrono::seconds(2);
// Bounds the count before it is narrowed to long: a stored period of 5000 units moves the date
// back by 999.
constexpr int64_t kMostPeriodUnits = 999;
constexpr unsigned kMonthScale = 4;

// Empty both for a layer without statistics and for statistics without a date; dueLayers() never
// ends its range at such a layer.
std::optional<PlistDate> statisticsDateOf(const LayerSession& layer) {
  auto statistics = layer.statistics();
  return statistics ? statistics->sessionDate() : std::nullopt;
}

}  // namespace

// ---- Which layers and volumes are due ----

CompactCommand::DueLayers CompactCommand::dueLayers(const std::vector<std::optional<PlistDate>>& sessionDates,
                                                    const std::vector<std::optional<PlistDate>>& statisticsDates,
                                                    const std::optional<PlistDate>& mark,
                                                    const std::optional<PlistDate>& cutOff) {
  const size_t n = sessionDates.size();
  // Starting from {n, n} makes the answer an empty range when no layer is dated after the mark,
  // because the second loop then has nothing to visit.
  DueLayers due{n, n};
  // With a mark of 12:00:00 and sessions at 11:59:00, 12:00:01 and 12:00:05, the first two count
  // as cleared and first becomes 2. With a mark set, an undated layer cannot start the range.
  for (size_t i = 0; i < n; ++i) {
    // Without a mark every layer counts, undated ones included.
    if (!mark || (sessionDates[i] && *sessionDates[i] > *mark + kMarkTolerance)) {
      due.first = i;
      break;
    }
  }
  if (!cutOff) return due;
  // The range ends at the first layer past the cut-off, even if an older date follows it. With
  // first = 2 and layers 2, 3 and 4 dated before the cut-off, undated and after it, last becomes
  // 4, so the undated layer 3 is due as well. A date equal to the cut-off is still due.
  for (size_t i = due.first; i < n && i < statisticsDates.size(); ++i) {
    if (statisticsDates[i] && *statisticsDates[i] > *cutOff) {
      due.last = i;
      break;
    }
  }
  return due;
}

std::vector<size_t> CompactCommand::expiredCaptures(const std::vector<PlistDate>& lastCaptures, int64_t count,
                                                    unsigned scale) {
  std::vector<size_t> expired;
  // The empty check also protects the dereference below, since max_element of an empty list
  // returns its end.
  if (count < 1 || lastCaptures.empty()) return expired;
  // The period is counted back from the newest capture in the archive, not from today, so an
  // archive that has rested for years does not lose its volumes for that alone. With 18 months, a
  // volume last captured 19 months before the newest one expires; one captured exactly at the
  // cut-off stays.
  const PlistDate newest = *std::max_element(lastCaptures.begin(), lastCaptures.end());
  const PlistDate cutOff = dateOffsetBy(newest, long(std::min(count, kMostPeriodUnits)), true, scale);
  for (size_t i = 0; i < lastCaptures.size(); ++i) {
    if (lastCaptures[i] < cutOff) expired.push_back(i);
  }
  return expired;
}

const CompactCommand::VolumeSet* CompactCommand::expiredUncapturedVolumes() {
  // A flag, not the emptiness of the set, tells whether the work is done: an empty result is valid
  // too, and this is asked again for layers and volumes throughout the stage.
  if (!expiredVolumesComputed_) {
    expiredVolumesComputed_ = true;
    expiredUncapturedVolumes_.clear();
    const auto& package = repository();
    int64_t count = cullUncapturedVolumeMonths_;
    unsigned scale = kMonthScale;
    // A duration stored in the archive replaces the preference altogether, even when it is below
    // 1, which turns the culling off. Its scale comes from the archive as well and falls back to
    // 0, not to the month scale.
    if (auto duration = package->settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey)) {
      auto given = package->settingForKey(RepositoryPackage::kCullUncapturedVolumeScaleKey);
      count = duration->intValue();
      scale = given ? unsigned(given->intValue()) : 0;
    }
    // The capture dates are read from the composite of all layers, so a volume is judged once for
    // the archive rather than layer by layer. It is not built when the period is below 1.
    auto composite = count >= 1 ? package->layerSet()->compositeAllLayers() : nullptr;
    std::vector<VolumeIdentifierRef> volumes;
    std::vector<PlistDate> dates;
    for (const auto& node : composite ? composite->volumeNodes() : LayerNodeArray{}) {
      auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(node);
      auto details = volume ? volume->resolvedDetails() : nullptr;
      auto date = details ? details->captureDate() : std::nullopt;
      // A volume without a capture date or identifier cannot be judged and therefore never
      // expires. Skipping it before both pushes keeps the two lists in step, as the indexes from
      // expiredCaptures() are applied to volumes.
      if (!date || !volume->volumeID()) continue;
      volumes.push_back(volume->volumeID());
      dates.push_back(*date);
    }
    for (size_t i : expiredCaptures(dates, count, scale)) expiredUncapturedVolumes_.push_back(volumes[i]);
  }
  // Null rather than an empty set, because eraseDeletedItemsInLayers() takes any non-null answer
  // as a reason to process every layer.
  return expiredUncapturedVolumes_.empty() ? nullptr : &expiredUncapturedVolumes_;
}

// Passing nullopt does not bring the computation back: the set counts as computed and empty, so no
// volume expires.
void CompactCommand::setExpiredUncapturedVolumes(std::optional<VolumeSet> volumes) {
  expiredVolumesComputed_ = true;
  expiredUncapturedVolumes_ = volumes ? std::move(*volumes) : VolumeSet{};
}

bool CompactCommand::isExpiredVolume(const std::shared_ptr<const VolumeIdentifier>& volume) {
  const VolumeSet* expired = expiredUncapturedVolumes();
  if (!expired || !volume) return false;
  return std::any_of(expired->begin(), expired->end(),
                     [&](const auto& candidate) { return candidate->matchesVolumeID(*volume); });
}

// ---- The stage ----

void CompactCommand::eraseDeletedItems() {
  try {
    eraseDeletedItemsInLayers();
  } catch (...) {
    // Nothing the stage changed may outlive it half done.
    if (const auto& package = repository(); package && package->isOpen()) package->setAbandon(true);
    // Passed on so that execute() ends the command through failed(), before garbage is collected
    // or a record is moved.
    throw;
  }
  // Outside the try block, so a cancel raised here does not abandon the archive: the layers
  // finished before the cancel are already committed.
  compactCancelCheckpoint();
}

void CompactCommand::eraseDeletedItemsInLayers() {
  const auto& package = repository();
  auto layerSet = package->layerSet();
  auto store = package->packageStore();
  // A copy of the list. The layer set itself must stay unchanged until setLayers() below, because
  // eraseDeletedItemsInLayer() looks its layer up by the same index.
  const auto layers = layerSet->layers();
  const size_t n = layers.size();

  std::optional<PlistDate> mark;
  if (auto stored = package->settingOfTypeForKey(PlistValue::Kind::Date, RepositoryPackage::kNoDeletedItemsBeforeKey))
    mark = *stored->date();
  std::vector<std::optional<PlistDate>> sessionDates, statisticsDates;
  for (const auto& layer : layers) {
    sessionDates.push_back(layer->sessionDate());
    statisticsDates.push_back(statisticsDateOf(*layer));
  }
  const auto cutOff = package->todaysDeletedItemsDate();
  const DueLayers due = dueLayers(sessionDates, statisticsDates, mark, cutOff);
  // The first layer past the cut-off is the one whose items come due next; its date is stored even
  // when no layer is due now. If all layers from first on are due, the setting stays as it was.
  if (cutOff && due.last < n && statisticsDates[due.last]) {
    package->setSetting(PlistValue(*statisticsDates[due.last]), RepositoryPackage::kDeleteEligibleItemsAfterKey);
  }

  deletedFileNodes_ = false;
  deletedDirectoryNodes_ = false;
  rewrittenFolders_.clear();
  std::vector<LayerSessionRef> changed, kept;
  for (size_t i = 0; i < n; ++i) {
    const bool isDue = i >= due.first && i < due.last;
    // A cancel does not leave the loop: the remaining layers must still enter kept, since
    // setLayers() below would otherwise drop them from the archive. What was erased so far is then
    // committed as usual.
    if (canceled() || !(isDue || expiredUncapturedVolumes())) {
      kept.push_back(layers[i]);
      continue;
    }
    compactStatus_->setTaskDescription("Erasing deleted items from layer " + std::to_string(i + 1));
    compactStatus_->setProgressMinMax(int64_t(due.first), int64_t(due.last) - 1);
    compactStatus_->setProgressLongLong(int64_t(i));
    if (auto layer = eraseDeletedItemsInLayer(i)) {
      kept.push_back(layer);
      // The counter is reset for each layer, so it has to be read before the next one is
      // processed. An untouched layer needs no new references.
      if (erasedInLayer_ == 0) continue;
      changed.push_back(layer);
      Logr::logFormat(kLogPlain, LogLine(), "Erased deleted items from layer %ld", long(i + 1));
    } else {
      Logr::logFormat(kLogMinutia, LogLine(), "Deleted layer %ld", long(i + 1));
    }
  }

  // A deleted layer appears in neither list; the flag set by its deletion makes sure the layer set
  // is shortened even when changed is empty.
  if (deletedDirectoryNodes_ || !changed.empty()) {
    // A layer that inherited a rewritten folder record still lists the files it dropped.
    for (const auto& layer : kept) {
      // Layers already listed are passed over, so none is rebuilt twice.
      if (std::find(changed.begin(), changed.end(), layer) != changed.end()) continue;
      auto references = layer->packageReferences();
      if (references && std::any_of(rewrittenFolders_.begin(), rewrittenFolders_.end(),
                                    [&](uint32_t number) { return references->containsPackage(number); }))
        changed.push_back(layer);
    }
    compactStatus_->setTaskDescription("Reindexing updated layers");
    rebuildPackageReferencesForLayers(&changed, kept);
    compactStatus_->setTaskDescription("Updating layers");
    for (const auto& layer : layerSet->layers()) layer->growStumps();
    layerSet->setLayers(kept);
  }
  // When nothing was erased, no self-mending point is written here. Otherwise the collection flag
  // and the dirty mark are set first, so that they precede the point.
  if (deletedDirectoryNodes_ || deletedFileNodes_) {
    store->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
    store->setDirty(true);
    package->newSelfMendingPointWithState(kErasedPointState);
  }
}

std::shared_ptr<LayerSession> CompactCommand::eraseDeletedItemsInLayer(size_t index) {
  const auto& package = repository();
  auto store = package->packageStore();
  auto layer = package->layerSet()->layerAtIndex(index);
  layer->growStumps();
  auto root = layer->layerRoot();
  // Shared with the recursive erasing methods, which add to it; after the call it tells whether
  // this layer changed at all.
  erasedInLayer_ = 0;
  eraseDeletedItemsInContainer(root);

  std::shared_ptr<LayerSession> result;
  const auto subnodes = root->subnodes();
  // The children of the root are clients. Those left empty were removed just now, so a root
  // without children means that nobody owns the layer any more and its session record can go.
  if (subnodes && subnodes->count() > 0) {
    result = layer;
    // A layer that had nothing to erase keeps its records as they are.
    if (erasedInLayer_ == 0) {
      root->collapseDetails();
      // The mark moves on although nothing was erased, so a later compaction need not examine this
      // layer again.
      setClearedMark(result);
      return result;
    }
    rewriteSessionRecord(*layer);
  } else {
    store->erasePackage(layer->sessionPackageNumber());
  }
  // Set for every layer that changed, even if only files were dropped from it, and for a deleted
  // layer; the caller relies on it to update the layer set.
  deletedDirectoryNodes_ = true;
  root->collapseDetails();
  if (auto fillMap = package->fillMap()) fillMap->writeFillEnvelopes();
  // For a deleted layer result is null, which removes the mark until a later processed layer that
  // stays sets it again.
  setClearedMark(result);
  return result;
}

// Each processed layer overwrites the setting, so the last one decides it. Without a mark, for
// want of a layer or of its statistics date, the next dueLayers() starts at the first layer.
void CompactCommand::setClearedMark(const std::shared_ptr<LayerSession>& layer) {
  const auto& package = repository();
  auto date = layer ? statisticsDateOf(*layer) : std::nullopt;
  package->setSetting(date ? std::optional<PlistValue>(PlistValue(*date)) : std::nullopt,
                      RepositoryPackage::kNoDeletedItemsBeforeKey);
}

// Copies the session record without its client list and adds the clients still present in the
// tree. The caller has made sure that the root has children; they are not checked for null here.
void CompactCommand::rewriteSessionRecord(LayerSession& layer) {
  auto store = repository()->packageStore();
  auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
  if (!session) throw KLException(KLException::Data, "session record unreadable").setPackageNumber(layer.sessionPackageNumber());
  NewSessionPackage rewritten(*session, kSessionCopyMask, store->packageSink()->envelopeSink());
  for (const auto& node : layer.layerRoot()->subnodes()->unorderedNodes()) {
    auto client = std::dynamic_pointer_cast<LayerClientNode>(node);
    if (!client) {
      KLThrowAssert(__func__, "CompactCommand", __FILE__, __LINE__, "object %s isa %s@%p; expected %s", "clientNode",
                    node->className().c_str(), static_cast<const void*>(node.get()), "LayerClientNode");
    }
    auto details = client->hasDetails() ? client->details() : nullptr;
    rewritten.appendUniqueClient(client->clientID(), details ? details->iconPackageNumber() : 0);
  }
  // The content differs from the record it replaces, so the session identifier moves to its next
  // generation.
  if (auto identifier = rewritten.sessionID()) {
    identifier->nextGeneration();
    rewritten.setSessionID(*identifier);
  }
  store->replacePackage(rewritten, false, false);
  // The layer would otherwise go on using the session record read before the replacement.
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

// Works from the top down: first the files of the node itself, then its children. Expired volumes
// and deleted containers go whole, without a descent into them; other containers are cleaned
// recursively.
void CompactCommand::eraseDeletedItemsInContainer(const std::shared_ptr<LayerContainerNode>& node) {
  eraseDeletedFilesOf(node);
  auto subnodes = node->subnodes();
  if (!subnodes) return;
  std::vector<LayerNodeRef> removed;
  for (const auto& child : subnodes->unorderedNodes()) {
    // Files are not handled here: they are dropped through the record of their folder in
    // eraseDeletedFilesOf().
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(child);
    if (!container) continue;
    auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(container);
    if (volume && isExpiredVolume(volume->volumeID())) {
      LogLine line = Logr::logPlaceholder(kLogPlain, LogLine(), "Deleting volume that is no longer being captured",
                                          "deluncapvol");
      Logr::logPlaceholder(kLogDetails, line, volume->displayName().value_or(""),
                           "uncap-vol-" + volume->volumeID()->syntheticUUID());
      eraseDirectoryPackagesInNode(container, false, 0, nullptr);
      removed.push_back(child);
      continue;
    }
    auto details = container->resolvedDetails();
    if (details && details->isDeleted()) {
      eraseDirectoryPackagesInNode(container, false, 0, nullptr);
      removed.push_back(child);
      continue;
    }
    eraseDeletedItemsInContainer(container);
    // Only a client is removed for being empty; an emptied volume or folder stays. This is how a
    // layer loses its last owner and gets deleted.
    if (std::dynamic_pointer_cast<LayerClientNode>(container)) {
      auto left = container->subnodes();
      if (!left || left->count() == 0) removed.push_back(child);
    }
  }
  // Removal waits until the loop over the children is over, so the list is not changed while it is
  // being walked.
  for (const auto& child : removed) {
    node->removeNode(child);
    deletedDirectoryNodes_ = true;
    ++erasedInLayer_;
  }
}

void CompactCommand::eraseDeletedFilesOf(const std::shared_ptr<LayerContainerNode>& node) {
  auto details = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(node->resolvedDetails());
  // Nodes without a folder record of their own have nothing to rewrite.
  if (!details || details->sourcePackageNumber() == 0) return;
  auto files = details->fileList();
  if (!files) return;
  const auto nodes = files->unorderedNodes();
  // A folder without deleted files keeps its record, which spares the rewrite and the reindexing
  // of layers that share it.
  if (std::none_of(nodes.begin(), nodes.end(), [](const LayerNodeRef& file) { return file->isDeleted(); })) return;

  auto store = repository()->packageStore();
  auto record =
      std::dynamic_pointer_cast<DirectoryPackage>(store->package(details->sourcePackageNumber(), kPackageTypeDirectory));
  if (!record) throw KLException(KLException::Data, "folder record unreadable").setPackageNumber(details->sourcePackageNumber());
  NewDirectoryPackage rewritten(*record, kFolderCopyMask, store->packageSink()->envelopeSink());
  // The size is carried over from the old record, not reduced by the dropped files. A negative
  // value becomes 0, as the conversion to unsigned would turn -1 into an enormous size.
  rewritten.setAggregateSize(uint64_t(std::max<int64_t>(0, record->aggregateSize())));
  for (const auto& file : nodes) {
    if (!file->isDeleted()) rewritten.fileSet()->addPackage(file->packageNumber());
  }
  // The copy mask leaves out all sets, so the inherited ones must be filled in again; without this
  // the new record would lose what the folder takes over from earlier records.
  if (details->inheritedFileSet()) details->inheritedFileSet()->addAllPackagesToSet(rewritten.inheritedFileSet().get());
  if (details->inheritedDirectorySet())
    details->inheritedDirectorySet()->addAllPackagesToSet(rewritten.inheritedDirectorySet().get());
  store->replacePackage(rewritten, false, true);
  // Other layers may refer to the same record; eraseDeletedItemsInLayers() finds them by this
  // number and rebuilds their references.
  rewrittenFolders_.push_back(details->sourcePackageNumber());
  deletedFileNodes_ = true;
  // Counts rewritten records, not files: three deleted files in one folder add 1.
  ++erasedInLayer_;
}

}  // namespace kavrell
