// RepositoryCommand: the upgrade of archives of an older format. The upgrade rebuilds
// every layer's references from its records, rewrites each folder and file record in the
// current record form, raises the versions the data file asks of its readers and writers
// and sets the layer index's format version to 3. Folder identifiers whose root component
// is doubled are repaired; the archive then needs a re-index, which runs as a command of
// its own once the upgrading command has closed the archive; that command ends with a
// failure that says why.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "commands/RepositoryCommand.h"
#include "commands/ReindexAfterUpgrade.h"
#include "repository/package/RepositoryPathReference.h"
#include "status/CommandStatus.h"
#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

constexpr uint16_t kCurrentLayerFormat = 3;
// The comparison with this floor is strict, so a data file that still admits readers of 0x30000
// counts as old, while the 0x30064 written by a finished upgrade passes.
constexpr uint32_t kCurrentReadVersionFloor = 0x30000;
constexpr uint32_t kUpgradedVersion = 0x30064;
constexpr uint32_t kFolderClass = 3;
// The bit of folder class 3 in a class mask, 1 << 3 = 8; it must change together with
// kFolderClass.
constexpr uint32_t kFolderClassMask = 8;
constexpr uint32_t kFileRecordCopyMask = 0x1FF;
constexpr uint32_t kFolderRecordCopyMask = 0x3FF;

// Builds the failure without throwing it. File details are added only when the store has content
// and that content yields them.
KLException reindexNeeded(const PackageStore& store) {
  KLException e(KLException::Data, "found malformed legacy path identifiers");
  e.setExplanation("dblrootfix").setFlag(".IndexBad");
  if (store.content()) {
    if (auto info = store.content()->fileInfo()) e.setFileInfo(*info);
  }
  return e;
}

}  // namespace

// Runs in three stages: fresh reference sets for the layers, the rewriting of records, then the
// version marks. It returns normally when nothing is to be done or no root was doubled; with
// doubled roots fixDoubleRoots ends it by throwing.
void RepositoryCommand::pre30Upgrade() {
  const RepositoryPackage::Ref& package = repository();
  auto layerSet = package->layerSet();
  // An open that did not read the layers knows neither their format nor the layers
  // themselves: an upgrade would write the layer index back without them.
  if (!layerSet->open() || (layerSet->preparationMode() & LayerSet::kReadSessionsMode) == 0) return;
  auto store = package->packageStore();
  // Both marks must be current to skip the work. Format 3 with read version 0x30000 is still
  // upgraded, since 0x30000 is not greater than the floor.
  if (layerSet->formatVersion() >= kCurrentLayerFormat &&
      store->earliestCompatibleReadVersion() > kCurrentReadVersionFloor) {
    return;
  }

  auto status = CommandStatus::make(statusMonitor(), "Upgrading archive to 3.0.7");
  status->setProgressIndeterminate();
  auto index = package->packageIndex();
  // Progress counts folders alone; the files rewritten along with a folder add no step.
  status->setProgressMinMax(0, int64_t(index->packageSetForClasses(kFolderClassMask)->packageCount()));
  package->nonSelfMendingState();

  // Ties a layer to its new reference set and to the sorter that fills this set while records are
  // rewritten.
  struct UpgradedLayer {
    std::shared_ptr<LayerSession> layer;
    std::shared_ptr<BigPackageSet> references;
    std::unique_ptr<PackageSetSorter> sorter;
  };
  // The list is kept for setLayers at the end. One item per layer goes into upgraded in the same
  // order, so a layer's position also indexes upgraded.
  std::vector<std::shared_ptr<LayerSession>> layers = layerSet->layers();
  std::vector<UpgradedLayer> upgraded;
  for (const auto& layer : layers) {
    layer->growStumps();
    UpgradedLayer item{layer, BigPackageSet::make(), nullptr};
    item.sorter = std::make_unique<PackageSetSorter>(item.references, PackageSetSorter::SetMap{});
    // From here the layer holds the new, empty set, filled by the steps below and by the folder
    // loop.
    layer->setPackageReferences(item.references);
    // The folder loop passes over session records, so what the session refers to, and its own
    // number, must enter the set here. Number 0 means there is no session record to add.
    if (auto session = layer->sessionPackage()) session->addPackageReferencesToSorter(*item.sorter);
    if (layer->sessionPackageNumber() != 0) item.references->addPackage(layer->sessionPackageNumber());
    upgraded.push_back(std::move(item));
  }

  const auto& sink = store->packageSink();
  auto envelopeSink = sink->envelopeSink();
  std::vector<size_t> doubleRootLayers;
  PackageIndexEnumerator enumerator(index);
  try {
    while (enumerator.next()) {
      if (!enumerator.isAssigned() || enumerator.packageClass() != kFolderClass) continue;
      auto folder = std::dynamic_pointer_cast<DirectoryPackage>(store->package(enumerator.number(), 0));
      if (!folder) {
        throw KLException(KLException::Data, "unexpected package type")
            .setDecimalDetail(long(enumerator.number()), "PkgNumber")
            .setFlag(".IndexBad");
      }
      // A folder whose session belongs to no layer is still rewritten, but its references go into
      // no layer's set.
      const size_t position = layerSet->indexOfLayerForSession(folder->sessionNumber());
      UpgradedLayer* layer = position == LayerSet::kNotFound ? nullptr : &upgraded[position];
      // The sink keeps this set until told otherwise, so it is cleared after each folder and in
      // the catch block; left in place, it would outlast the folder it was meant for.
      sink->setPackageReferences(layer ? layer->references : nullptr);
      // Noted once per layer, however many of its folders are affected, and read from the old
      // record before that is replaced.
      if (layer && folder->directory() && folder->directory()->doubleRoot() &&
          std::find(doubleRootLayers.begin(), doubleRootLayers.end(), position) == doubleRootLayers.end()) {
        doubleRootLayers.push_back(position);
      }
      if (auto files = folder->fileSet()) {
        for (uint32_t number : files->allPackages()) {
          auto file = std::dynamic_pointer_cast<FilePackage>(store->package(number, kPackageTypeFile));
          NewFilePackage rewritten(*file, kFileRecordCopyMask, envelopeSink);
          if (layer) rewritten.addPackageReferencesToSorter(*layer->sorter);
          store->replacePackage(rewritten, true, false);
        }
      }
      NewDirectoryPackage rewritten(*folder, kFolderRecordCopyMask, envelopeSink);
      if (layer) rewritten.addPackageReferencesToSorter(*layer->sorter);
      store->replacePackage(rewritten, true, false);
      sink->setPackageReferences(nullptr);
      status->incrementProgress();
      // Placed after the sink is cleared, so a pause or cancel falls between two folders and not
      // between a folder and its files.
      cancelOrPauseCheckpoint();
    }
  } catch (...) {
    sink->setPackageReferences(nullptr);
    throw;
  }

  // Only now, with every record rewritten: an upgrade cut short runs again next time.
  store->requireReadVersion(kUpgradedVersion);
  store->requireChangeVersion(kUpgradedVersion);
  store->setDirty(true);
  status->setProgressIndeterminate();
  layerSet->setFormatVersion(kCurrentLayerFormat);
  // These are the same layer objects that received new reference sets above; handing them back
  // puts the rebuilt references into the layer set.
  layerSet->setLayers(layers);
  if (auto fillMap = package->fillMap()) fillMap->writeFillEnvelopes();
  Logr::log(kLogDetails, "Archive format upgraded to 3.0");

  if (!doubleRootLayers.empty()) {
    // Positions were noted in the order the folders turned up, say 2 then 0; sorted, the layers
    // are worked through and reported from the first on.
    std::sort(doubleRootLayers.begin(), doubleRootLayers.end());
    fixDoubleRoots(doubleRootLayers);
  }
}

// Relies on the layers' references having been rebuilt, as it finds the folders through them. Each
// layer is read completely before any repair, so a folder's regular twin is found whichever of the
// two comes first. It has no normal return: the last step throws.
void RepositoryCommand::fixDoubleRoots(const std::vector<size_t>& layerPositions) {
  const RepositoryPackage::Ref& package = repository();
  auto layerSet = package->layerSet();
  auto store = package->packageStore();
  auto index = package->packageIndex();
  auto envelopeSink = store->packageSink()->envelopeSink();
  auto status = CommandStatus::make(statusMonitor(), "");

  for (size_t position : layerPositions) {
    auto layer = layerSet->layerAtIndex(position);
    auto references = layer->packageReferences();
    char task[100];
    // Positions start at 0, the layers shown to the user at 1.
    std::snprintf(task, sizeof task, "Checking paths in layer %lu", static_cast<unsigned long>(position + 1));
    status->setTaskDescription(task);
    status->setProgressMinMax(0, references ? int64_t(references->packageCount()) : 0);

    std::vector<std::pair<DirectoryIdentifierRef, uint32_t>> doubled;
    // Keyed by hash for a quick lookup; a multimap, because different identifiers may share a hash
    // and must all stay available for comparison.
    std::unordered_multimap<uint64_t, DirectoryIdentifierRef> others;
    if (references) {
      references->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
        // The class comes from the index, so only folder records are read from the store.
        if (index->classOfPackage(number) == int(kFolderClass)) {
          auto folder = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, 0));
          if (folder && folder->directory()) {
            if (folder->directory()->doubleRoot()) {
              doubled.emplace_back(folder->directory(), number);
            } else {
              others.emplace(folder->directory()->hash(), folder->directory());
            }
          }
        }
        status->incrementProgress();
      });
    }

    std::snprintf(task, sizeof task, "Rectifying paths in layer %lu", static_cast<unsigned long>(position + 1));
    status->setTaskDescription(task);
    status->setProgressMinMax(0, int64_t(doubled.size()));
    for (auto& [identifier, number] : doubled) {
      DirectoryIdentifierRef repaired = identifier->repairedDoubleRoot();
      bool present = false;
      auto range = others.equal_range(repaired->hash());
      // An equal hash only narrows the search; isEqual decides. If the layer already holds
      // "folder", a doubled record of "folder" is erased below; a doubled "nowhere" without such a
      // twin keeps its record under the repaired identifier.
      for (auto it = range.first; it != range.second && !present; ++it) present = it->second->isEqual(*repaired);
      if (present) {
        store->erasePackage(number);
      } else {
        auto folder = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, 0));
        NewDirectoryPackage rewritten(*folder, kFolderRecordCopyMask, envelopeSink);
        rewritten.setDirectory(repaired);
        store->replacePackage(rewritten, true, false);
      }
      status->incrementProgress();
    }
  }

  // The upgrade wrote the fill envelopes before these repairs, which have since replaced or erased
  // records.
  if (auto fillMap = package->fillMap()) fillMap->writeFillEnvelopes();
  // The whole archive is committed, not the data file alone: no re-index follows at
  // once, so the indexes must agree with the repaired records until one runs.
  package->finish();
  // Must come before the throw, which leaves the command, and after finish, so that the re-index
  // finds the repaired records committed.
  postUpgradeReindex();
  throw reindexNeeded(*store);
}

void RepositoryCommand::postUpgradeReindex() {
  std::optional<std::string> password;
  {
    // The lock covers the copy alone and is released before the request is made. The password may
    // be absent.
    std::lock_guard<std::mutex> guard(valuesMutex_);
    password = password_;
  }
  // The request carries a path and not the open package, since the re-index runs after this
  // command has closed the archive.
  ReindexAfterUpgrade::request(this, RepositoryPathReference::referenceToPath(repository()->packageDirectoryPath()->cPath()),
                               std::move(password));
}

}  // namespace kavrell
