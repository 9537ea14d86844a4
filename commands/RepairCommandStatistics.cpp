// RepairCommand: the statistics of the layers written back. While the folder sizes are
// counted again, each layer's statistics are counted from what it holds after the
// repair, as the capture counts them: every folder record (its item only where its
// parent shows its contents: not inside an invisible folder or a package), and the
// files new in the layer with their logical size (an item each where the folder shows
// them and the file is not invisible). Files a folder carries over were counted by the
// layer that captured them; placeholders of excluded items count for nothing. Counted
// so, a sound layer's statistics equal the ones its capture recorded, and the counts of
// layers can be added up when layers are merged.
//
// A session record whose size or item count differs from the counted ones, or that the
// repair rewrote for another reason, is written with the counted statistics, which stand
// for the date the old statistics did (else the latest capture among the layer's folders).
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "commands/RepairCommand.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

std::shared_ptr<DisplayInfo> displayInfoOf(const ItemPackage& record) {
  return record.metadata() ? record.metadata()->displayInfo() : nullptr;
}

}  // namespace

RepairCommand::FileFacts RepairCommand::factsOf(const FilePackage& record) {
  FileFacts facts;
  facts.size = record.isDeleted() ? -1 : record.aggregateSize();
  facts.excluded = record.excluded();
  auto display = displayInfoOf(record);
  facts.invisible = display && display->isInvisible();
  return facts;
}

const RepairCommand::FileFacts& RepairCommand::fileFacts(uint32_t number) {
  auto known = fileFacts_.find(number);
  if (known != fileFacts_.end()) return known->second;
  FileFacts facts;
  if (repository()->packageIndex()->isAssigned(number)) {
    auto store = repository()->packageStore();
    if (auto file = std::dynamic_pointer_cast<FilePackage>(store->package(number, kPackageTypeFile))) {
      facts = factsOf(*file);
    }
  }
  return fileFacts_[number] = facts;
}

bool RepairCommand::hidesContents(const DirectoryPackage& folder) {
  auto display = displayInfoOf(folder);
  return display && (display->isInvisible() || display->isPackage());
}

void RepairCommand::countFolder(const DirectoryPackage& folder, bool shown, SessionStatistics& statistics) {
  if (folder.excluded()) return;
  statistics.setDirectoryCount(statistics.directoryCount() + 1);
  statistics.setDirectoryPackageCount(statistics.directoryPackageCount() + 1);
  if (folder.isDeleted()) return;
  if (shown) statistics.setItemCount(statistics.itemCount() + 1);
  const bool filesShown = shown && !hidesContents(folder);
  auto files = folder.fileSet();
  if (!files) return;
  files->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
    const FileFacts& file = fileFacts(number);
    if (file.size < 0 || file.excluded) return;
    statistics.setLogicalData(statistics.logicalData() + file.size);
    statistics.setFileCount(statistics.fileCount() + 1);
    statistics.setFilePackageCount(statistics.filePackageCount() + 1);
    if (filesShown && !file.invisible) statistics.setItemCount(statistics.itemCount() + 1);
  });
}

void RepairCommand::storeCountedStatistics(LayerSession& layer) {
  auto counted = countedStatistics_.find(layer.sessionNumber());
  if (counted == countedStatistics_.end()) return;
  auto store = repository()->packageStore();
  auto session =
      std::dynamic_pointer_cast<SessionPackage>(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
  if (!session) return;
  RepairedStatistics& statistics = *counted->second;
  const auto& old = session->sessionStats();
  const bool contradicted = !old || old->size() != statistics.size() || old->items() != statistics.items();
  if (!contradicted && !rewrittenSessions_.count(layer.sessionNumber())) return;
  std::optional<PlistDate> date = old ? old->sessionDate() : std::nullopt;
  if (!date) {
    auto captured = folderSessions_.find(layer.sessionNumber());
    if (captured != folderSessions_.end()) date = captured->second;
  }
  statistics.setRepairDate(date);
  NewSessionPackage copy(*session, kSessionCopyMask, store->packageSink()->envelopeSink());
  copy.setSessionStats(counted->second);
  store->replacePackage(copy, true, false);
  rewrittenSessions_.insert(layer.sessionNumber());
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

}  // namespace kavrell
