// RepairCommand: the items the repair could not keep whole, named by where they stood.
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "commands/LostFileRecovery.h"
#include "commands/RepairCommand.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

// An item as the command line names it: ":<volume>/<path>".
std::string itemPathOf(const DirectoryPackage& folder, const std::string& name) {
  const auto& identifier = folder.directory();
  if (!identifier) return name;
  std::string path = ":";
  for (uint64_t i = 0; i < identifier->count(); ++i) {
    const std::string component = identifier->componentAtIndex(i);
    if (i == 0 && component != "/") path += component;
    if (i > 0) path += "/" + component;
  }
  return path + "/" + name;
}

}  // namespace

void RepairCommand::noteLostFolder(uint32_t folderRecord, const std::string& path, size_t layer) {
  std::string named = path.empty() ? "(folder of unknown name)" : path;
  if (layer != 0) named += " (layer " + std::to_string(layer) + ")";
  losses_.noteFolder(folderRecord, named,
                     recoverLostFiles_ ? RepairLosses::kFolderRecordLostFilesRecovered : RepairLosses::kFolderRecordLost);
}

void RepairCommand::noteLostFileOfFolder(const DirectoryPackage& folder, uint32_t file) {
  auto discarded = discardedNames_.find(file);
  if (discarded != discardedNames_.end()) {
    losses_.note(file, itemPathOf(folder, discarded->second), RepairLosses::kDataLost);
    return;
  }
  losses_.note(file, itemPathOf(folder, bestGuessNameForPackage(file)), RepairLosses::kRecordLost);
}

void RepairCommand::noteDamagedFilesOf(const DirectoryPackage& folder) {
  if (newlyDamagedFiles_.empty() || !folder.fileSet()) return;
  auto store = repository()->packageStore();
  folder.fileSet()->enumeratePackagesUsingBlock([&](uint32_t file, bool&) {
    if (!newlyDamagedFiles_.count(file) || losses_.contains(file)) return;
    auto record = std::dynamic_pointer_cast<FilePackage>(store->package(file, kPackageTypeFile));
    if (record) losses_.note(file, itemPathOf(folder, record->name()), RepairLosses::kDataLostKept);
  });
}

void RepairCommand::noteDiscardedFilesLeft() {
  // Discarded files whose folder record is lost too: by name only.
  for (const auto& [file, name] : discardedNames_) losses_.note(file, name, RepairLosses::kDataLost);
}

void RepairCommand::noteUnreachedFiles(const std::vector<std::shared_ptr<LayerSession>>& layers) {
  // A file record no layer reaches is an item gone from the archive's view, unless no
  // layer reached it before the repair either.
  auto store = repository()->packageStore();
  for (uint32_t file : LostFileRecovery::filesReachedByNoLayer(repository()->packageIndex(), layers)) {
    if (losses_.contains(file) || (formerlyReached_ && !formerlyReached_->containsPackage(file))) continue;
    auto record = std::dynamic_pointer_cast<FilePackage>(store->package(file, kPackageTypeFile));
    if (record) losses_.note(file, record->name(), RepairLosses::kFolderLost);
  }
}

}  // namespace kavrell
