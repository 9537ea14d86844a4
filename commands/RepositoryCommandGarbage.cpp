// RepositoryCommand: garbage collection (erasing the records no layer refers to), the
// rebuild of the layers' package references from the records themselves, and the
// erasing of a layer's own folder records below a node.
#include <algorithm>
#include <map>
#include <mutex>

#include "commands/RepositoryCommand.h"
#include "status/CommandStatus.h"
#include "status/ItemCommandStatus.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerNode.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/DataHash.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

constexpr uint32_t kFolderClass = 3;
constexpr uint32_t kDataClass = 1;
// One bit per class number: 1 << 3 = 8 picks kFolderClass alone, so the two constants must change
// together.
constexpr uint32_t kFolderClassMask = 8;

}  // namespace

// Works as mark and sweep: the reference sets of the layers are merged into one, then the package
// index is walked and assigned records outside that set are erased. A missing, unopenable or
// read-only store ends the call quietly.
void RepositoryCommand::collectGarbage() {
  const RepositoryPackage::Ref& package = repository();
  auto store = package ? package->packageStore() : nullptr;
  if (!store || !store->open() || !store->writable()) return;

  // Runs before the flag is tested, so it takes place even when no garbage is due, and a flag set
  // in the meantime still counts in this run.
  deDuplicate();
  if (!store->hasFlags(PackageStore::kDataFlagGarbageCollectionDue)) return;

  auto hash = package->dataHash();
  if (!hash || !hash->open() || !hash->writable()) {
    // Erasing data records the hash still lists would leave it pointing at nothing; the
    // flag stays set for a run that opens the hash.
    Logr::log(kLogMinutia, "Free space collection skipped; data hash not open");
    return;
  }

  auto status = CommandStatus::make(statusMonitor(), "Freeing unused space");
  status->setProgressIndeterminate();
  LogLine line = Logr::log(kLogMinutia, "Freeing unused space");
  auto fillMap = package->fillMap();
  const int64_t freeBefore = fillMap ? fillMap->totalFree() : 0;

  // Must hold the references of the whole layer set before the walk starts, because an assigned
  // record missing from it is erased.
  auto referenced = BigPackageSet::make();
  const auto layers = package->layerSet()->layers();
  for (size_t position = 0; position < layers.size(); ++position) {
    auto references = layers[position]->packageReferences();
    // A layer whose references are unknown would count as referring to nothing, and
    // its records would be erased: the collection stops before anything is erased.
    if (!references) {
      throw KLException(KLException::Data, "layer references not loaded")
          .setDetail(PlistValue(int64_t(position)), "Layer")
          .setPackageNumber(layers[position]->sessionPackageNumber());
    }
    references->addAllPackagesToSet(referenced.get());
  }
  referenced->hardRepack();

  auto index = package->packageIndex();
  // Progress is measured in package numbers, not in erased records: after an erasure the bar jumps
  // to the number just erased.
  status->setProgressMinMax(0, int64_t(index->highestPackageNumber()));
  status->setProgressLongLong(1);

  auto erasedData = std::make_shared<PackageNumberSet>();
  PackageIndexEnumerator enumerator(index);
  while (enumerator.next()) {
    const uint32_t number = enumerator.number();
    if (!enumerator.isAssigned() || referenced->containsPackage(number)) continue;
    // Read before the erasing, while the entry still describes a live record; it decides whether
    // the data hash has to forget the number.
    const uint32_t packageClass = enumerator.packageClass();
    store->erasePackage(number);
    if (packageClass == kDataClass) erasedData->addPackage(number);
    status->setProgressLongLong(number);
    // Tested after the erasing and left by break instead of a raise, so the walk stops behind the
    // current record and the hash cleanup below still covers what was erased.
    if (canceled()) break;
    pauseCheckpoint();
  }

  // Also after a cancel: the hash must never offer an erased data record.
  if (erasedData->hasPackages()) hash->removePackagesUpdatingSet(*erasedData, statusMonitor());

  // A cancel raises here, before the flag is cleared, so the next collection starts over.
  cancelCheckpoint();
  store->removeFlags(PackageStore::kDataFlagGarbageCollectionDue);
  const int64_t freeAfter = fillMap ? fillMap->totalFree() : 0;
  // Without the clamp a negative difference would wrap in uint64_t: 4000 bytes free after 5000
  // before would be logged as nearly 2^64, now as 0. Without a fill map both values are 0.
  Logr::log(kLogDetails, line, "freed",
            PlistValue(stringWithReadableSize(uint64_t(std::max<int64_t>(0, freeAfter - freeBefore)))));

  if (package->selfMending()) {
    package->newSelfMendingPointWithState(4);
  } else if (fillMap) {
    status->setTaskDescription("Erasing empty space");
    status->setProgressIndeterminate();
    fillMap->writeOverflowFillEnvelopes();
  }
}

// Rebuilds in three steps: session records, then folder records, then the file records found
// through them. Null layers means all of allLayers, an empty vector means none. The new sets reach
// the layers after the reading is over, so a raise during it leaves the old sets in place.
void RepositoryCommand::rebuildPackageReferencesForLayers(const std::vector<std::shared_ptr<LayerSession>>* layers,
                                                          const std::vector<std::shared_ptr<LayerSession>>& allLayers) {
  std::vector<std::shared_ptr<LayerSession>> rebuilt;
  std::vector<std::shared_ptr<LayerSession>> others;
  if (!layers) {
    rebuilt = allLayers;
  } else {
    rebuilt = *layers;
    for (const auto& layer : allLayers) {
      // Matched by pointer, so both lists must hold the same LayerSession objects.
      if (std::find(rebuilt.begin(), rebuilt.end(), layer) == rebuilt.end()) others.push_back(layer);
    }
  }
  if (rebuilt.empty()) return;

  const RepositoryPackage::Ref& package = repository();
  auto source = package->packageStore()->packageSource();
  auto status = CommandStatus::make(statusMonitor(), "Updating folder references");
  status->setProgressIndeterminate();

  // By-products matter only to archives with stacks: file and list records that become
  // garbage together with the records that hold them.
  std::shared_ptr<BigPackageSet> detritus;
  std::unique_ptr<DeferredPackageSorter> detritusSorter;
  if (package->hasStacks()) {
    detritus = BigPackageSet::make();
    detritusSorter = std::make_unique<DeferredPackageSorter>(
        nullptr, PackageSetSorter::SetMap{{kPackageTypeFile, detritus}, {kPackageTypeList, detritus}});
  }

  struct LayerWork {
    std::shared_ptr<LayerSession> layer;
    std::shared_ptr<BigPackageSet> references;
    // Kept apart from references because the file records must still be read themselves; the
    // numbers are merged into references just before that pass.
    std::shared_ptr<PackageNumberSet> files;
    std::unique_ptr<DeferredPackageSorter> sorter;
  };
  std::vector<LayerWork> work;
  std::map<uint32_t, LayerWork*> bySession;
  work.reserve(rebuilt.size());
  for (const auto& layer : rebuilt) {
    LayerWork item;
    item.layer = layer;
    item.references = BigPackageSet::make();
    item.files = std::make_shared<PackageNumberSet>();
    item.sorter = std::make_unique<DeferredPackageSorter>(item.references,
                                                          PackageSetSorter::SetMap{{kPackageTypeFile, item.files}});
    item.sorter->setIncludeExtendedReferences(true);
    // The folder pass does not cover the session record, so its references and its own number are
    // entered here. Number 0 means there is no record to add.
    if (auto session = layer->sessionPackage()) session->addPackageReferencesToSorter(*item.sorter);
    if (layer->sessionPackageNumber() != 0) item.sorter->sortPackage(layer->sessionPackageNumber(), kPackageTypeSession);
    item.sorter->sync();
    work.push_back(std::move(item));
  }
  // The map points into work, so it is filled after the last push_back; work must not grow or be
  // reordered from here on.
  for (auto& item : work) bySession[item.layer->sessionNumber()] = &item;

  // Folder records already claimed by a layer that keeps its references are not read.
  auto folders = package->packageIndex()->packageSetForClasses(kFolderClassMask);
  for (const auto& layer : others) {
    // A layer with unknown references takes nothing out. Its folder records are then read and
    // dropped by the session lookup below, which costs time but adds nothing to the rebuilt sets.
    if (auto references = layer->packageReferences()) folders->minusSet(references.get());
  }
  status->setProgressMinMax(0, int64_t(folders->packageCount()));
  source->blastPackagesInSet(*folders, 0, [&](const std::shared_ptr<ContentPackage>& record, const auto&) {
    auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record);
    if (!folder) return;
    // The session number stored in the record decides which layer a folder is credited to;
    // sessions not being rebuilt are passed over.
    auto found = bySession.find(folder->sessionNumber());
    if (found == bySession.end()) return;
    DeferredPackageSorter& sorter = *found->second->sorter;
    folder->addPackageReferencesToSorter(sorter);
    // The folder record itself belongs to the layer, besides what it refers to; left out, it would
    // count as garbage in collectGarbage.
    sorter.sortPackage(folder->number(), kPackageTypeDirectory);
    if (detritusSorter) folder->addDetritusReferencesToSorter(*detritusSorter);
    status->incrementProgress();
  });

  status->setTaskDescription("Updating file references");
  uint64_t fileCount = 0;
  for (auto& item : work) {
    // Sorting is deferred, so without this sync the file set could be incomplete when it is
    // counted here and read below.
    item.sorter->sync();
    fileCount += item.files->packageCount();
  }
  // A file shared by two rebuilt layers is read once for each: sets {1,2,3} and {2,3,4} give a
  // maximum of 6, not 4.
  status->setProgressMinMax(0, int64_t(fileCount));
  for (auto& item : work) {
    item.files->addAllPackagesToSet(item.references.get());
    DeferredPackageSorter& sorter = *item.sorter;
    source->blastPackagesInSet(*item.files, kPackageTypeFile,
                               [&](const std::shared_ptr<ContentPackage>& record, const auto&) {
                                 auto file = std::dynamic_pointer_cast<FilePackage>(record);
                                 if (!file) return;
                                 file->addPackageReferencesToSorter(sorter);
                                 if (detritusSorter) file->addDetritusReferencesToSorter(*detritusSorter);
                                 status->incrementProgress();
                               });
    sorter.sync();
  }

  for (auto& item : work) {
    item.references->sync();
    item.layer->setPackageReferences(item.references);
  }
  if (detritusSorter) {
    detritusSorter->sync();
    detritus->sync();
  }
  if (detritus && detritus->hasPackages()) {
    for (auto& item : work) {
      // A layer's by-products are limited to records it refers to: references {4,7,9} and detritus
      // {7,12} give {7}. Without an overlap the layer's by-product set is not touched.
      if (item.references->intersectsSet(detritus.get())) {
        item.layer->setByproductSet(item.references->setIntersecting(detritus.get()));
      }
    }
  }
}

// Walks depth first and erases a container's folder record after those of its subnodes; file
// records stay. A dontCheckPast of 0 means no limit, and status may be null.
void RepositoryCommand::eraseDirectoryPackagesInNode(const std::shared_ptr<LayerNode>& node, bool checkSession,
                                                     uint64_t dontCheckPast, ItemCommandStatus* status) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  if (!container) return;
  if (auto subnodes = container->subnodes()) {
    for (const auto& child : subnodes->unorderedNodes()) {
      eraseDirectoryPackagesInNode(child, checkSession, dontCheckPast, status);
    }
  }

  const RepositoryPackage::Ref& package = repository();
  auto details = container->hasDetails() ? container->details() : nullptr;
  const uint32_t number = details ? details->sourcePackageNumber() : 0;
  auto index = package->packageIndex();
  // Number 0 stands for no source record, and the class test keeps a number that now belongs to
  // another kind of record from being erased.
  bool erase = number != 0 && index->classOfPackage(number) == int(kFolderClass);
  // The limit is a position in the archive, not a package number, and is itself excluded: with
  // 5000, a record at 4999 goes and one at 5000 stays.
  if (erase && dontCheckPast != 0 && index->positionOfPackage(number) >= dontCheckPast) erase = false;

  if (erase) {
    std::optional<std::string> name;
    uint32_t icon = 0;
    if (checkSession) {
      auto record = std::dynamic_pointer_cast<DirectoryPackage>(
          package->packageStore()->package(number, kPackageTypeDirectory));
      auto layer = container->layerSession();
      // A record that cannot be read as a folder, or a node without a layer, counts as foreign and
      // is kept.
      erase = record && layer && record->sessionNumber() == layer->sessionNumber();
      if (erase && record->directory()) {
        std::string leaf = record->directory()->leafComponent();
        if (!leaf.empty()) {
          name = leaf;
          icon = record->iconPackageNumber();
        }
      }
    }
    // Reached without the session check, or when the record gave no usable name. An unresolved
    // node is not asked for its name; its record is erased without a status update.
    if (erase && !name && details->isResolved()) {
      name = container->name();
      icon = details->iconPackageNumber();
    }
    if (erase) {
      if (status && name) status->setItemName(*name, icon);
      package->packageStore()->erasePackage(number);
    }
  }
  cancelOrPauseCheckpoint();
}

}  // namespace kavrell
