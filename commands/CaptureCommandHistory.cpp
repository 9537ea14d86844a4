// CaptureCommand: the change history of each captured volume.
//
// Every layer keeps, per volume, a bookmark of the point in the volume's event history
// that its capture reached. A capture that finds a trustworthy bookmark in an earlier
// layer asks the history for the folders changed since and walks only those. Trust ends
// when the last layer is incomplete or damaged, when the history was reset or lost the
// events after the bookmark, when no bookmark covers every folder now watched, and when
// the last whole walk of the volume is older than the trust interval: then the volume is
// walked whole and the new bookmark starts a chain of its own.
//
// On Linux the default event source keeps no history, so no watcher exists and every
// volume is walked whole; the code below runs when a source with a history is installed.
#include <chrono>
#include <cinttypes>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "processing/EventDirectory.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// What the search of the earlier layers needs to know about the device's history.
struct HistoryLimits {
  uint64_t currentEvent = 0;  // the newest event in the system
  uint64_t oldestEvent = 0;   // the oldest event the device still holds (0: all)
  PlistDate trustLimit;       // whole walks before this are too old to build on
};

// Whether the history still reaches back to the bookmark: it was not reset since
// (identifiers only grow) and still holds every event after it.
bool historyReaches(const FileSystemEventsBookmark& bookmark, const HistoryLimits& limits) {
  if (bookmark.lastEvent() > limits.currentEvent) return false;
  return limits.oldestEvent == 0 || bookmark.lastEvent() + 1 >= limits.oldestEvent;
}

bool trusted(const FileSystemEventsBookmark& bookmark, const HistoryLimits& limits) {
  return bookmark.dependentDate() && *bookmark.dependentDate() >= limits.trustLimit;
}

// The layers of the open archive, newest first.
std::vector<LayerSessionRef> layersNewestFirst(const RepositoryPackage::Ref& package) {
  std::shared_ptr<LayerSet> layerSet = package ? package->layerSet() : nullptr;
  if (!layerSet) return {};
  std::vector<LayerSessionRef> layers = layerSet->layers();
  return {layers.rbegin(), layers.rend()};
}

FileSystemEventsBookmark::ConstRef bookmarkOfLayer(const LayerSession& layer, const std::string& deviceUUID) {
  std::shared_ptr<SessionPackage> record = layer.sessionPackage();
  return record ? record->eventBookmarkForVolumeUUID(deviceUUID) : nullptr;
}

PlistValue pathsValue(const std::vector<std::string>& paths) {
  PlistArray list;
  list.reserve(paths.size());
  for (const std::string& path : paths) list.emplace_back(path);
  return PlistValue(std::move(list));
}

void logGathering(const FileSystemEventsBookmark& from) {
  Logr::debugFormat("gathering file system events on volume %s starting from %" PRIu64, from.volumeUUID().c_str(),
                    from.lastEvent());
}

// The base bookmark: the newest one that covers every watched folder, while the history
// reaches back to it and its chain began within the trust interval. `baseIndex` is its
// position in `layers`. Null (with the reason logged) when there is none.
FileSystemEventsBookmark::ConstRef findBaseBookmark(const std::vector<LayerSessionRef>& layers,
                                                    const FileSystemEventWatcher& watcher,
                                                    const HistoryLimits& limits, size_t& baseIndex) {
  const std::vector<std::string> watched = watcher.watchPaths();
  for (size_t index = 0; index < layers.size(); ++index) {
    FileSystemEventsBookmark::ConstRef bookmark = bookmarkOfLayer(*layers[index], watcher.deviceUUID());
    if (!bookmark) continue;
    if (!historyReaches(*bookmark, limits)) break;
    // An older layer may have watched every folder this capture watches.
    if (!bookmark->containsAllPaths(watched)) continue;
    if (!trusted(*bookmark, limits)) {
      Logr::log(kLogMinutia, "Filesystem change history expired; performing deep scan");
      return nullptr;
    }
    baseIndex = index;
    return bookmark;
  }
  Logr::log(kLogMinutia, "Previous layer had no bookmark; performing deep scan");
  return nullptr;
}

// The folders whose changes the base bookmark's capture ignored may have changed before
// that bookmark too: their changes are looked up in the older layers' histories, through
// a watcher joined to the volume's one. What no older history covers is walked whole.
void gatherIgnoredFolders(FileSystemEventWatcher& watcher, const std::vector<std::string>& ignored,
                          const std::vector<LayerSessionRef>& layers, size_t olderFrom, const HistoryLimits& limits) {
  std::vector<std::string> remaining = ignored;
  for (size_t index = olderFrom; index < layers.size() && !remaining.empty(); ++index) {
    FileSystemEventsBookmark::ConstRef older = bookmarkOfLayer(*layers[index], watcher.deviceUUID());
    if (!older) continue;
    if (!historyReaches(*older, limits) || !trusted(*older, limits)) break;
    std::vector<std::string> covered;
    std::vector<std::string> uncovered;
    for (const std::string& path : remaining) (older->containsIgnoredPath(path) ? covered : uncovered).push_back(path);
    if (covered.empty()) continue;
    FileSystemEventWatcher::Ref joined = FileSystemEventWatcher::makeConjoined(watcher);
    LogLine line =
        Logr::log(kLogMinutia, "Locating previously ignored changes since " + stringWithReadableDurableDateTime(older->timestamp()));
    Logr::log(kLogDebug, line, "paths", pathsValue(covered));
    logGathering(*older);
    joined->setWatchPaths(covered);
    joined->startSince(older->lastEvent());
    joined->sleepUntilCaughtUp();
    joined->stop();
    remaining = std::move(uncovered);
  }
  if (remaining.empty()) return;
  LogLine line = Logr::log(kLogPlain, "Deep scanning ignored folders");
  Logr::log(kLogDetails, line, "Change history exceeds limits; ignored folders will be recaptured");
  Logr::log(kLogDetails, line, "paths", pathsValue(remaining));
  for (const std::string& path : remaining) watcher.insert(EventDirectory::kMustScanSubDirs, path);
}

}  // namespace

void CaptureCommand::addIgnoredDirectory(const std::shared_ptr<WBDirectory>& directory) {
  if (directory) ignoredPaths_.push_back(directory->volumeRelativePath());
}

bool CaptureCommand::logCaptureDecisions() const { return logCaptureDecisions_; }

FileSystemEventWatcher::Ref CaptureCommand::configuredWatcherForVolume(const WBVolumeInfoRef& volume) {
  if (!volume) return nullptr;
  // Held throughout, waits included: the capture and the estimate configure a watcher once.
  std::lock_guard<std::mutex> guard(watchersLock_);
  FileSystemEventWatcher::Ref watcher = FileSystemEventWatcher::watcherForVolume(*volume);
  if (!watcher) return nullptr;
  if (configuredWatchers_.count(watcher->deviceUUID()) != 0) return watcher;

  const std::vector<LayerSessionRef> layers = layersNewestFirst(repository());
  HistoryLimits limits;
  limits.currentEvent = watcher->source()->currentEventId();
  limits.oldestEvent = watcher->source()->oldestEventIdForDevice(*volume);
  limits.trustLimit = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<PlistDate::duration>(
                          std::chrono::duration<double>(trustFSEventHistoryInterval()));

  FileSystemEventsBookmark::ConstRef base;
  size_t baseIndex = 0;
  if (!layers.empty() && (layers.front()->incomplete() || layers.front()->damaged())) {
    Logr::log(kLogMinutia, "Filesystem change history ignored");
  } else {
    base = findBaseBookmark(layers, *watcher, limits, baseIndex);
  }

  if (base) {
    LogLine line =
        Logr::log(kLogMinutia, "Locating changes since " + stringWithReadableDurableDateTime(base->timestamp()));
    Logr::log(kLogDebug, line, "mountpoint", PlistValue(volume->path()));
    Logr::log(kLogDebug, line, "paths", pathsValue(watcher->watchPaths()));
    if (!base->ignoredPaths().empty()) gatherIgnoredFolders(*watcher, base->ignoredPaths(), layers, baseIndex + 1, limits);
    logGathering(*base);
    watcher->startSince(base->lastEvent());
    watcher->sleepUntilCaughtUp();
    Logr::log(kLogDetails, line,
              "Collected " + stringWithReadableInteger(static_cast<long>(watcher->eventCount())) + " folder changes");
    if (logCaptureDecisions_ && FileSystemEventWatcher::logFSEvents()) watcher->rootDirectory()->logToLine(line);
  }

  std::shared_ptr<FileSystemEventsBookmark> bookmark = watcher->bookmark();
  // Continuing the base's chain makes the new bookmark dependent; without a base it
  // stands alone and the volume is walked whole.
  if (base) bookmark->setDependentDate(base->dependentDate());
  configuredWatchers_[watcher->deviceUUID()] = bookmark;
  if (watcher->eventCount() == 0) watcher->rootDirectory()->addEventFlags(EventDirectory::kMustScanSubDirs);
  return watcher;
}

FileSystemEventsBookmark::ConstRef CaptureCommand::bookmarkForConfiguredWatcher(const FileSystemEventWatcher& watcher) {
  std::lock_guard<std::mutex> guard(watchersLock_);
  auto found = configuredWatchers_.find(watcher.deviceUUID());
  return found == configuredWatchers_.end() ? nullptr : found->second;
}

}  // namespace kavrell
