// MergeCommand: options, the runs and the per-run driver. The tree walk is in
// MergeCollapse.cpp.
#include "commands/MergeCommand.h"

#include <algorithm>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/metadata/Metadata.h"
#include "commands/CommandInfo.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

namespace {

// Copy of a file record that keeps its number and everything but the lists' stored form.
constexpr uint32_t kHardLinkCopyMask = 0x1FB;
// Session record flags.
constexpr uint16_t kSessionDamaged = 0x2;
// In damageFlags_ the matching bit is 0x400, two places higher, so writeMergedSessionRecord shifts
// before it applies this mask.
constexpr uint16_t kSessionIncomplete = 0x100;

// Restores the process-wide switch of the file entries however the merge ends.
class KeptFilePackages {
 public:
  // The initializer reads the old value before the body switches it on; the other way round the
  // old value would be lost. While it is on, the walk takes a file's record from its entry and
  // loads it from the store only when the entry has none.
  KeptFilePackages() : before_(LayerFileInfo::keepPackages()) { LayerFileInfo::setKeepPackages(true); }
  ~KeptFilePackages() { LayerFileInfo::setKeepPackages(before_); }
  // A copy would restore the switch when it is destroyed, possibly while the merge is still
  // running.
  KeptFilePackages(const KeptFilePackages&) = delete;
  KeptFilePackages& operator=(const KeptFilePackages&) = delete;

 private:
  bool before_;
};

}  // namespace

std::shared_ptr<MergeCommand> MergeCommand::make() { return std::make_shared<MergeCommand>(Private{}); }

void MergeCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// The option is also written by decideRetention during a merge, so the value read afterwards can
// differ from the one set here.
void MergeCommand::setRetainDeletedItemsDate(std::optional<PlistDate> date) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  retainDeletedItemsDate_ = date;
}

std::optional<PlistDate> MergeCommand::retainDeletedItemsDate() const {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  return retainDeletedItemsDate_;
}

std::string MergeCommand::functionalDescriptionBrief(bool) const { return describedFor("Merge layers"); }

// Compares in 1-based layer numbers. A 0-based range's location plus length is the 1-based number
// of its last layer: location 4 and length 2 mean layers 5 and 6, so an archive of five layers is
// refused with "Layer 6". Pickers of other kinds leave `highest` at 0 and pass.
void MergeCommand::refusePickPastLastLayer(const LayerPicker& picker, size_t layerCount) {
  int64_t highest = 0;  // 1-based
  if (const auto* numbered = dynamic_cast<const NumberedLayerPicker*>(&picker)) {
    highest = std::max(numbered->startLayer(), numbered->endLayer());
  } else if (const auto* arbitrary = dynamic_cast<const ArbitraryLayerPicker*>(&picker)) {
    if (!arbitrary->layerSet().ranges().empty()) {
      const auto& last = arbitrary->layerSet().ranges().back();
      highest = int64_t(last.location + last.length);
    }
  }
  if (highest <= int64_t(layerCount)) return;
  const std::string reason = "Layer " + std::to_string(highest) + " is past the last layer of the archive (" +
                             std::to_string(layerCount) + ")";
  throw KLException(KLException::Syntax, reason)
      .setLongLongDetail(highest, "Layer")
      .setLongLongDetail(int64_t(layerCount), "LayerCount");
}

// ---- Running ----

void MergeCommand::execute() {
  // Declared outside runAllOrNothing, so the switch stays on until that call has returned or
  // thrown.
  KeptFilePackages keep;
  runAllOrNothing([this] {
    bool merges = false;
    // The selection is judged before prepare, and a pick without a run of two or more layers ends
    // the command there. selectsRunToMerge has then already logged why.
    judgeSelectionBeforeWriting([&](const std::vector<LayerSessionRef>& layers) { merges = selectsRunToMerge(layers); });
    if (!merges) return;
    prepare();
    mergeRuns();
    finish();
  });
}

// Used both for judging the selection and for merging, so the two apply the same rules. No picker
// or no layers means 0 runs; a pick past the last layer throws. The picker must be given the
// layers before it is asked for its count.
uint64_t MergeCommand::pickRuns(const std::shared_ptr<LayerPicker>& picker, const std::vector<LayerSessionRef>& layers) {
  if (!picker || layers.empty()) return 0;
  refusePickPastLastLayer(*picker, layers.size());
  picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
  return picker->count();
}

// One run longer than a single layer is enough for true, and then nothing is logged. The messages
// are only for the case in which there is nothing to do.
bool MergeCommand::selectsRunToMerge(const std::vector<LayerSessionRef>& layers) {
  std::shared_ptr<LayerPicker> picker = layerPicker();
  const uint64_t runs = pickRuns(picker, layers);
  for (uint64_t i = 0; i < runs; ++i) {
    if (picker->layerRange(i).length > 1) return true;
  }
  if (runs == 0) Logr::log(kLogPlain, "No layers to merge");
  // The test comes before the decrement, so with 2 runs the body sees 1 and then 0, and with none
  // it is skipped without the unsigned counter wrapping.
  for (uint64_t i = runs; i-- > 0;) {
    Logr::logFormat(kLogMinutia, LogLine(), "Merging layer %lu with itself; no action taken",
                    (unsigned long)(picker->layerRange(i).location + 1));
  }
  logCommandDescriptionWithClassification(kLogMinutia);
  return false;
}

void MergeCommand::prepare() {
  prepareWithDescription("Merging layers", "Merging");
  // Taken once, before mergeRuns writes anything, and passed unchanged to
  // eraseDirectoryPackagesInNode for every run.
  safeMergeMark_ = int64_t(repository()->packageStore()->content()->eof());
  // Covers all layers, not just those picked, because the baselines in mergeLayersFrom reach back
  // to layer 0.
  for (const auto& layer : repository()->layerSet()->layers()) layer->growStumps();
}

void MergeCommand::mergeRuns() {
  auto layerSet = repository()->layerSet();
  std::shared_ptr<LayerPicker> picker = layerPicker();
  const uint64_t runs = pickRuns(picker, layerSet->layers());
  if (runs == 0) {
    Logr::log(kLogPlain, "No layers to merge");
    logCommandDescriptionWithClassification(kLogMinutia);
    return;
  }
  // Runs are merged last to first because replacing a run by one layer moves every layer behind
  // it. With runs at 0 to 2 and 5 to 7, doing the later one first leaves positions 0 to 2 valid;
  // the other order would shift the second run to 3 to 5.
  for (uint64_t i = runs; i-- > 0;) {
    const LayerRange range = picker->layerRange(i);
    // Read again for each run, since every merge shortens the layer set.
    const size_t count = layerSet->count();
    if (range.location + range.length > count) {
      KLThrowAssert(__func__, "MergeCommand", __FILE__, __LINE__, "endLayer after last layer");
    }
    if (range.length == 1) {
      Logr::logFormat(kLogMinutia, LogLine(), "Merging layer %lu with itself; no action taken",
                      (unsigned long)(range.location + 1));
      continue;
    }
    LogLine line = Logr::logFormat(kLogPlain, LogLine(), "Merging layers %lu through %lu",
                                   (unsigned long)(range.location + 1), (unsigned long)(range.location + range.length));
    Logr::setLogLine(line, "layers");
    if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Searching Layers");
    // The range becomes a pair of inclusive indexes: location 4 and length 3 give 4 and 6.
    mergeLayersFrom(size_t(range.location), size_t(range.location + range.length - 1));
    // The run is whole: from here on a failure keeps it merged.
    commitWholeStep();
  }
}

// Both indexes are 0-based and inclusive. The walk needs the old layers' records, so these are
// erased only after it. The session record follows, because the walk fills in its statistics and
// damage flags, and then the layer set swaps the run for the merged layer. Hard links come last,
// when every file of the run has been met.
void MergeCommand::mergeLayersFrom(size_t first, size_t last) {
  const auto& package = repository();
  auto layerSet = package->layerSet();
  auto store = package->packageStore();
  auto sink = store->packageSink();
  const std::vector<LayerSessionRef> layers = layerSet->layersInRange(first, last - first + 1);
  const LogLine runLine = Logr::logLineForKey("layers");
  for (size_t i = 0; i < layers.size(); ++i) {
    if (auto date = layers[i]->sessionDate()) {
      Logr::logFormat(kLogDetails, runLine, "Layer %ld dated %s", long(first + i + 1),
                      stringWithReadableFullDateTime(date).c_str());
    } else {
      Logr::logFormat(kLogDetails, runLine, "Layer %ld", long(first + i + 1));
    }
  }
  // Must run before the next line: it sets retainDeletedItems_ and may move the date that is read
  // there.
  decideRetention(layers);
  const std::optional<PlistDate> keepDeletedAfter = retainDeletedItems_ ? retainDeletedItemsDate() : std::nullopt;

  // Only the run itself is merged, but the trees it is compared with start at layer 0, so that a
  // folder can inherit what layers before the run hold.
  auto mergeRoot = layerSet->compositeLayersFrom(int64_t(first), int64_t(last), keepDeletedAfter);
  auto baseline = layerSet->compositeLayersFrom(0, int64_t(last), false);
  std::shared_ptr<LayerRoot> deletedBaseline;
  if (retainDeletedItems_) deletedBaseline = layerSet->compositeLayersFrom(0, int64_t(last), keepDeletedAfter);

  // Needed before the walk, which stamps this identifier on each folder record it writes and adds
  // its counts to the statistics.
  mergeSessionID_ = chooseSessionIdentifier(layers);
  mergeStatistics_ = mergedStatisticsOf(layers);
  layerStatus()->setTaskDescription("Merging " + std::to_string(layers.size()) + " layers");
  // Links and flags belong to one run; left over from the previous run, they would mark this layer
  // as damaged or unlink the wrong files.
  hardLinks_.clear();
  damageFlags_ = 0;
  layerPackageReferences_ = BigPackageSet::make();
  sink->setPackageReferences(layerPackageReferences_);
  // Detaches the set from the sink when an exception leaves this method. On the normal path the
  // sink is detached explicitly further down, and doing it twice changes nothing.
  struct StopCollecting {
    std::shared_ptr<PackageSink> sink;
    ~StopCollecting() { sink->setPackageReferences(nullptr); }
  } stopCollecting{sink};

  walkReferences_ = BigPackageSet::make();
  referenceSorter_ = std::make_unique<PackageSetSorter>(walkReferences_, PackageSetSorter::SetMap{});
  referenceSorter_->setIncludeExtendedReferences(true);
  LayerContainerNodeRef mergedRoot = collapseLayerNode(mergeRoot, baseline, deletedBaseline, true).merged;
  referenceSorter_.reset();
  // The argument is the target: what the walk collected is poured into the layer's reference set,
  // and the walk's own set is then dropped.
  walkReferences_->addAllPackagesToSet(layerPackageReferences_.get());
  walkReferences_.reset();

  layerStatus()->clearAlternateDescription();
  layerStatus()->setTaskDescription("Replacing layers");
  for (const auto& layer : layers) {
    eraseDirectoryPackagesInNode(layer->layerRoot(), true, uint64_t(safeMergeMark_), layerStatus().get());
    store->erasePackage(layer->sessionPackageNumber());
  }

  const uint32_t sessionNumber = writeMergedSessionRecord(mergedRoot, layers);
  auto merged = LayerSession::makeWithSessionInfo(store->package(sessionNumber, kPackageTypeSession));
  auto root = std::dynamic_pointer_cast<LayerRoot>(mergedRoot);
  if (!root) KLThrowAssert(__func__, "MergeCommand", __FILE__, __LINE__, "merged tree has no root");
  merged->setLayerRoot(root);
  merged->setPackageReferences(layerPackageReferences_);
  // Done while the old layers' reference sets are at hand and after the session record has added
  // its own references, so the comparison sees the complete set.
  if (package->hasStacks()) addByproducts(*merged, layers);
  layerSet->replaceLayersInRange(first, last - first + 1, {merged});
  // From here on the sink adds nothing to the merged layer's set. The records that
  // resolveHardLinks rewrites keep their numbers, so the set stays right.
  sink->setPackageReferences(nullptr);
  layerPackageReferences_.reset();

  resolveHardLinks();
  store->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
  store->setDirty(true);
  mergeStatistics_.reset();
}

void MergeCommand::decideRetention(const std::vector<LayerSessionRef>& layers) {
  // Cleared first because each early return below means that this run keeps no deleted items.
  retainDeletedItems_ = false;
  std::optional<PlistDate> date = retainDeletedItemsDate();
  if (!date) {
    date = repository()->todaysDeletedItemsDate();
    // Stored so that later runs of this command use the same date instead of asking the archive
    // again.
    setRetainDeletedItemsDate(date);
  }
  if (!date) return;
  std::vector<PlistDate> dates;
  for (const auto& layer : layers) {
    if (auto statistics = layer->statistics())
      if (auto sessionDate = statistics->sessionDate()) dates.push_back(*sessionDate);
  }
  // Dates are in layer order, so the last one belongs to the run's newest dated layer. With a
  // retention date of 10 March, layers of 1 and 5 March keep nothing. Layers of 1 and 20 March
  // keep deleted items from 10 March on, and layers of 15 and 20 March move the date to 15 March.
  if (dates.empty() || dates.back() < *date) return;
  retainDeletedItems_ = true;
  // Items deleted before the run's first layer are not in the run: the date moves up to
  // it, and stays there for the runs merged after this one.
  setRetainDeletedItemsDate(std::max(*date, dates.front()));
  Logr::log(kLogDetails, Logr::logLineForKey("layers"), "Keeping deleted items");
}

// Looks for the lowest number strictly between those of the first and last layer that no layer of
// the run carries. Numbers 3, 5 and 9 give 4. With 3, 4 and 5 nothing is free, so 3 is used again
// and the warning below is logged.
SessionIdentifier MergeCommand::chooseSessionIdentifier(const std::vector<LayerSessionRef>& layers) {
  const uint32_t s0 = layers.front()->sessionNumber();
  const uint32_t s1 = layers.back()->sessionNumber();
  auto carried = [&](uint32_t number) {
    return std::any_of(layers.begin(), layers.end(), [&](const LayerSessionRef& l) { return l->sessionNumber() == number; });
  };
  uint32_t chosen = s0;
  for (uint32_t candidate = s0 + 1;; ++candidate) {
    // Ends the search when it reaches the last layer's number, at once if that is not above the
    // first. The test for 0 catches the wrap after 0xFFFFFFFF.
    if (candidate >= s1 || candidate == 0) {
      if (!quickCancel()) {
        LogLine line = Logr::log(kLogCaution, "Failed to find unique session identifier for new layer");
        Logr::log(kLogPlain, line, "Reusing session identifier; if merge is interrupted the archive will be seriously damaged");
      }
      break;
    }
    if (!carried(candidate)) {
      chosen = candidate;
      break;
    }
  }
  SessionIdentifier identifier(chosen);
  for (const auto& layer : layers) identifier.nextGenerationAfter(layer->sliceGeneration());
  return identifier;
}

// Takes the newest session date, or none if no layer has one, and adds up the layer counts: counts
// of 3 and 1 give 4. Layers without statistics are passed over. Sizes and item counts are added
// later by the walk.
std::shared_ptr<MergedStatistics> MergeCommand::mergedStatisticsOf(const std::vector<LayerSessionRef>& layers) {
  std::optional<PlistDate> date;
  uint64_t count = 0;
  for (const auto& layer : layers) {
    auto statistics = layer->statistics();
    if (!statistics) continue;
    auto sessionDate = statistics->sessionDate();
    if (sessionDate && (!date || *date < *sessionDate)) date = sessionDate;
    count += statistics->layerCount();
  }
  return std::make_shared<MergedStatistics>(date, uint32_t(count));
}

uint32_t MergeCommand::writeMergedSessionRecord(const LayerContainerNodeRef& mergedRoot,
                                                const std::vector<LayerSessionRef>& layers) {
  auto store = repository()->packageStore();
  NewSessionPackage record(store->packageSink()->envelopeSink());
  record.setSessionID(mergeSessionID_);
  record.setSessionStats(mergeStatistics_);
  // The damaged bit is in the same place in both, the incomplete bit moves down by two: 0x402
  // becomes 0x102.
  record.setAllFlagsTo(uint16_t((damageFlags_ & kSessionDamaged) | ((damageFlags_ >> 2) & kSessionIncomplete)));
  for (const auto& node : mergedRoot->subnodes()->unorderedNodes()) {
    auto client = std::dynamic_pointer_cast<LayerClientNode>(node);
    if (!client) {
      // Raises, so the null client is not used below.
      KLThrowAssert(__func__, "clientNode", __FILE__, __LINE__, "object %s isa %s@%p; expected %s", "clientNode",
                    node ? node->className().c_str() : "nil", static_cast<const void*>(node.get()), "LayerClientNode");
    }
    auto details = client->details();
    record.appendUniqueClient(client->clientID(), details ? details->iconPackageNumber() : 0);
  }
  // Change-history bookmarks still trusted carry into the merged layer, the newest of
  // each volume.
  const PlistDate cutOff = std::chrono::system_clock::now() -
                           std::chrono::duration_cast<PlistDate::duration>(
                               std::chrono::duration<double>(3 * trustFSEventHistoryInterval()));
  std::map<std::string, std::shared_ptr<const FileSystemEventsBookmark>> kept;
  for (const auto& layer : layers) {
    auto session = layer->sessionPackage();
    if (!session || !session->eventBookmarks()) continue;
    for (const auto& [uuid, bookmark] : *session->eventBookmarks()) {
      // Layers are visited in order and a later one overwrites the entry, so the newest layer
      // wins, whatever the timestamps say. A bookmark dated exactly at the cut-off is kept; one
      // without a timestamp is dropped.
      if (bookmark && bookmark->timestamp() && !(*bookmark->timestamp() < cutOff)) kept[bookmark->volumeUUID()] = bookmark;
    }
  }
  std::vector<std::shared_ptr<const FileSystemEventsBookmark>> bookmarks;
  for (const auto& [uuid, bookmark] : kept) bookmarks.push_back(bookmark);
  record.addBookmarks(bookmarks);
  for (const auto& layer : layers) {
    if (auto session = layer->sessionPackage()) record.inheritSpecialDatesFromSession(*session);
  }
  // The session record's own references must be in the set before the caller hands it to the
  // merged layer.
  PackageNumberSetSorter sorter(layerPackageReferences_);
  record.addPackageReferencesToSorter(sorter);
  store->writePackage(record);
  return record.number();
}

// Finds the records that the merged layer refers to but none of the run's layers did, then puts
// back those from the layers' detritus sets that are still referred to. With merged references 1,
// 2, 8, 9, layer references 1, 2, 3, 8 and detritus 2, the first step leaves 9 and the second
// makes it 2 and 9.
void MergeCommand::addByproducts(LayerSession& merged, const std::vector<LayerSessionRef>& layers) {
  // A copy, because the subtraction below would otherwise empty the reference set that the merged
  // layer already holds.
  auto byproduct = layerPackageReferences_->copyBig();
  auto detritus = BigPackageSet::make();
  for (const auto& layer : layers) {
    if (auto references = layer->packageReferences()) byproduct->minusSet(references.get());
    if (auto set = layer->detritusPackageSet()) set->addAllPackagesToSet(detritus.get());
  }
  if (auto carried = detritus->setIntersecting(layerPackageReferences_.get())) carried->addAllPackagesToSet(byproduct.get());
  if (byproduct->hasPackages()) merged.setByproductSet(byproduct);
}

// hardLinks_ maps a file's number to that of its master and covers both the run's files and
// inherited ones. With 12 to 12, 20 to 12 and 21 to 7, only file 21 is rewritten, since 7 is not a
// key. The whole map has to be filled first, or a master met later would seem absent.
void MergeCommand::resolveHardLinks() {
  layerStatus()->setTaskDescription("Resolving hard links");
  layerStatus()->setProgressMinMax(0, int64_t(hardLinks_.size()));
  auto store = repository()->packageStore();
  int64_t done = 0;
  for (const auto& [file, master] : hardLinks_) {
    // A file whose master record is not part of the merged layer stands alone now.
    if (master != 0 && hardLinks_.count(master) == 0) {
      auto record = std::dynamic_pointer_cast<FilePackage>(store->package(file, kPackageTypeFile));
      if (record) {
        NewFilePackage copy(*record, kHardLinkCopyMask, store->packageSink()->envelopeSink());
        if (copy.metadata()) copy.metadata()->unlinkHardLink();
        // The copy goes back under the same number, so folder records that list the file need no
        // change.
        store->replacePackage(copy, false, false);
      }
    }
    // Entries left as they are count too, so that the progress reaches the maximum set above.
    layerStatus()->setProgressLongLong(++done);
  }
  hardLinks_.clear();
}

}  // namespace kavrell
