// CaptureCommand: targets, the volumes that hold them, snapshots and path translation.
//
// A target's volume is the mount that holds it. Volume groups (a read-only system
// volume paired with a writable data volume) do not exist on Linux: the volumes answer
// no sibling, so the pair maps stay empty and no target is ever refused as lying on an
// immutable system image. The code still follows the pairing so that the maps mean the
// same wherever the volumes report one.
#include <optional>
#include <string>

#include "commands/CaptureCommand.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "processing/FileSystemEventWatcher.h"

namespace kavrell {

namespace {

using VolumeMap = std::map<WBVolumeInfoRef, WBVolumeInfoRef, CaptureSnapshot::VolumeOrder>;

constexpr const char* kTargetNotFound = "not found";

// A target left out: the head line at Warning, the path and the verdict below it.
void logSkippedTarget(const std::string& head, const WBPath& path) {
  LogLine line = Logr::log(kLogWarning, head);
  Logr::log(kLogDetails, line, "path", PlistValue(path.path()));
  Logr::log(kLogDetails, line, "ignored; not captured");
}

bool isRootOfVolume(const WBFileInfo& item, WBVolumeInfo& volume) {
  std::shared_ptr<WBDirectory> root = volume.rootDirectory();
  return root && root->path() == item.path();
}

// The folder whose changes the event history is asked for: the target itself when it is
// a folder, else the folder that holds it.
WBPathRef watchPathOfTarget(const WBFileInfo& target) {
  if (target.isDirectory()) return target.pathObject();
  std::shared_ptr<WBDirectory> parent = target.parentDirectoryInfo();
  return parent ? parent->pathObject() : nullptr;
}

}  // namespace

void CaptureCommand::skipTarget(const WBPath& path, const std::string& head, const std::string& reason) {
  logSkippedTarget(head, path);
  skippedTargets_.push_back(LeftOutItems::Item{path.path(), reason});
}

void CaptureCommand::resolveTargetPaths() {
  skippedTargets_.clear();
  std::vector<WBFileInfo::Ref> targets;
  VolumeMap systemToData;
  for (const WBPathRef& path : captureItemPaths_) {
    if (!path || !path->exists()) {
      if (path) skipTarget(*path, "Capture item " + path->displayName() + " not found", kTargetNotFound);
      continue;
    }
    WBFileInfo::Ref item = path->fileInfo();
    WBVolumeInfoRef volume = item ? item->volumeInfo() : nullptr;
    if (!item || !volume) {
      skipTarget(*path, "Capture item " + path->displayName() + " not found", kTargetNotFound);
      continue;
    }
    WBFileInfo::Ref target = item;
    if (WBVolumeInfoRef data = volume->dataVolumeInfo()) {
      // A read-only system volume: only its root is captured, as the root of its data volume.
      if (!isRootOfVolume(*item, *volume)) {
        skipTarget(*path, "Capture item " + path->displayName() + " on immutable system image",
                   "on immutable system image");
        continue;
      }
      std::shared_ptr<WBDirectory> dataRoot = data->rootDirectory();
      if (!dataRoot) {
        skipTarget(*path, "Capture item " + path->displayName() + " not found", kTargetNotFound);
        continue;
      }
      target = dataRoot;
      systemToData[volume] = data;
    } else if (WBVolumeInfoRef system = volume->systemVolumeInfo()) {
      systemToData[system] = volume;
    }
    targets.push_back(target);
    if (WBPathRef watched = watchPathOfTarget(*target)) FileSystemEventWatcher::registerWatchPath(*watched);
  }
  sysVolumeMap_.clear();
  dataVolumeMap_.clear();
  for (const auto& [system, data] : systemToData) sysVolumeMap_[data] = system;
  dataVolumeMap_ = std::move(systemToData);
  captureTargets_ = std::move(targets);
}

void CaptureCommand::snapshotCleanupForVolumes(const std::vector<WBVolumeInfoRef>& volumes) {
  std::optional<std::vector<CaptureSnapshot::Ref>> stale;
  try {
    stale = CaptureSnapshot::staleSnapshotsOnVolumes(volumes, CaptureSnapshot::kStalePrefix,
                                                     CaptureSnapshot::staleSnapshotAge());
  } catch (const KLException& e) {
    // Leftover snapshots only cost space; they are looked for again by the next capture.
    LogLine line = Logr::log(kLogCaution, "Unable to look for stale snapshots");
    Logr::log(kLogDetails, line, e);
    return;
  }
  if (!stale) return;
  for (const CaptureSnapshot::Ref& snapshot : *stale) {
    const std::optional<std::string> name = snapshot->name();
    snapshot->destroy();
    // A failed deletion keeps the name; the snapshot has logged why.
    if (snapshot->name()) continue;
    const WBVolumeInfoRef& source = snapshot->sourceVolume();
    LogLine line = Logr::log(kLogMinutia, "Discovered and deleted stale snapshot on volume " +
                                              (source ? source->displayName() : std::string()));
    Logr::log(kLogDetails, line, "name", PlistValue(name.value_or(std::string())));
  }
}

WBPathRef CaptureCommand::translatePath(const WBPathRef& path) {
  if (!path) return nullptr;
  WBVolumeInfoRef volume = path->volumeInfo();
  if (!volume) return nullptr;
  WBPathRef answer;
  auto data = dataVolumeMap_.find(volume);
  if (data != dataVolumeMap_.end()) {
    std::optional<std::string> relative = volume->relativePathOfPath(*path);
    std::shared_ptr<WBDirectory> dataRoot = data->second->rootDirectory();
    if (relative && dataRoot) {
      answer = relative->empty() ? dataRoot->pathObject() : dataRoot->pathObject()->relativePath(*relative);
      volume = data->second;
    }
  }
  auto snapshot = snapshotMap_.find(volume);
  if (snapshot != snapshotMap_.end() && snapshot->second && snapshot->second->exists()) {
    snapshot->second->mount();
    // No translation (not mounted, or a nested subvolume that the snapshot leaves empty):
    // the item is read where step one put it, or live.
    if (WBPathRef inside = snapshot->second->translate(answer ? *answer : *path)) answer = inside;
  }
  return answer;
}

WBVolumeInfoRef CaptureCommand::translateVolume(const WBVolumeInfoRef& volume) {
  if (!volume) return nullptr;
  WBVolumeInfoRef data;
  if (auto found = dataVolumeMap_.find(volume); found != dataVolumeMap_.end()) data = found->second;
  const WBVolumeInfoRef& live = data ? data : volume;
  if (auto found = snapshotMap_.find(live); found != snapshotMap_.end() && found->second) {
    if (WBVolumeInfoRef mounted = found->second->mountedVolume()) return mounted;
  }
  return data;
}

}  // namespace kavrell
