/*
 * Collects the folder changes of a volume since an earlier capture into a tree of folder nodes.
 * bookmarkForCapture picks a bookmark from the layers, startSince opens a stream from it, event()
 * filters each delivery and insert() puts it into the tree, while sleepUntilCaughtUp waits for the
 * end of the history. Where no history can be used, folders are flagged for a full scan instead.
 * lock_ guards the watch list and the stream; catchupLock_ guards currentID_ and carries the
 * caught-up condition.
 */
#include "processing/FileSystemEventWatcher.h"

#include <algorithm>
#include <cinttypes>

#include "foundation/Logr.h"
#include "foundation/WBCachedPreferences.h"
#include "catalog/layer/FileSystemEventsBookmark.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr long kCatchingUp = 0;
// Nothing in this file sets the condition back to catching up, so once a watcher has caught up,
// later waits on it return at once.
constexpr long kCaughtUp = 1;

// Holds at most one watcher per volume, and keeps each alive until stopAllWatchers.
struct WatcherRegistry {
  std::mutex lock;
  std::vector<FileSystemEventWatcher::Ref> watchers;
};

WatcherRegistry& registry() {
  // Never destroyed: threads may still use it while the process exits.
  static WatcherRegistry& instance = *new WatcherRegistry;
  return instance;
}

// The registered watcher of the volume; the caller holds the registry's lock.
FileSystemEventWatcher::Ref registeredWatcherLocked(const WatcherRegistry& all, const WBVolumeInfo& volume) {
  for (const FileSystemEventWatcher::Ref& watcher : all.watchers) {
    if (watcher->volume()->isEqual(volume)) return watcher;
  }
  return nullptr;
}

// The folder names of an event path, without the empty, "." and trailing "/" parts
// that the folder form of a path carries.
std::vector<std::string> folderComponents(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  // "/a/./b/" is cut into "", "a", ".", "b" and "", of which "a" and "b" stay. The `<=` lets the
  // part after a trailing slash be looked at once; `start` then passes the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    start = end + 1;
  }
  return components;
}

std::string folderForm(const std::string& relative) {
  if (relative.empty()) return "/";
  return relative.back() == '/' ? relative : relative + "/";
}

}  // namespace

bool FileSystemEventWatcher::logFSEvents() {
  // Read once, on the first call; a later change of the preference has no effect on the running
  // process.
  static const bool log = WBCachedPreferences::sharedPreferences()->boolForKey("KLLogFSEvents", kHelperDomain, false);
  return log;
}

FileSystemEventWatcher::FileSystemEventWatcher(Private, std::shared_ptr<WBVolumeInfo> volume, std::string deviceUUID,
                                               std::shared_ptr<EventRootDirectory> root,
                                               FileSystemEventSource::Ref source)
    : catchupLock_(std::make_shared<ConditionLock>(kCatchingUp)),
      volume_(std::move(volume)),
      deviceUUID_(std::move(deviceUUID)),
      rootDirectory_(std::move(root)),
      source_(std::move(source)) {}

FileSystemEventWatcher::~FileSystemEventWatcher() { stop(); }

FileSystemEventWatcher::Ref FileSystemEventWatcher::make(std::shared_ptr<WBVolumeInfo> volume,
                                                         FileSystemEventSource::Ref source) {
  if (!volume || !source) return nullptr;
  std::optional<std::string> uuid = source->uuidForDevice(*volume);
  if (!uuid) return nullptr;
  auto root = EventRootDirectory::make(volume->path());
  return std::make_shared<FileSystemEventWatcher>(Private(), std::move(volume), std::move(*uuid), std::move(root),
                                                  std::move(source));
}

// The new watcher shares the folder tree, so its events land beside those of `other`. Its watch
// list, stream, identifiers and event count are its own, and it is not registered.
FileSystemEventWatcher::Ref FileSystemEventWatcher::makeConjoined(const FileSystemEventWatcher& other) {
  auto watcher = std::make_shared<FileSystemEventWatcher>(Private(), other.volume_, other.deviceUUID_,
                                                          other.rootDirectory_, other.source_);
  watcher->catchupTimeout_ = other.catchupTimeout_;
  return watcher;
}

FileSystemEventWatcher::Ref FileSystemEventWatcher::watcherForVolume(const WBVolumeInfo& volume) {
  WatcherRegistry& all = registry();
  std::lock_guard<std::mutex> guard(all.lock);
  return registeredWatcherLocked(all, volume);
}

FileSystemEventWatcher::Ref FileSystemEventWatcher::registerWatchPath(const WBPath& path) {
  std::shared_ptr<WBVolumeInfo> volume = path.volumeInfo();
  if (!volume) return nullptr;
  Ref watcher;
  {
    WatcherRegistry& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    // Looked up and added under one hold of the lock, so two threads cannot each make a watcher
    // for the same volume.
    watcher = registeredWatcherLocked(all, *volume);
    if (!watcher) {
      watcher = make(volume);
      if (!watcher) return nullptr;
      all.watchers.push_back(watcher);
    }
  }
  watcher->addWatchPath(path);
  return watcher;
}

void FileSystemEventWatcher::stopAllWatchers() {
  std::vector<Ref> watchers;
  {
    WatcherRegistry& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    // Taken out under the lock but stopped after it is released, because stop() waits for the last
    // delivery and would hold up other users of the registry.
    watchers.swap(all.watchers);
  }
  for (const Ref& watcher : watchers) watcher->stop();
}

int FileSystemEventWatcher::device() const { return volume_->filesystemID()[0]; }

std::vector<std::string> FileSystemEventWatcher::watchPaths() const {
  std::lock_guard<std::mutex> guard(lock_);
  return watchList_;
}

void FileSystemEventWatcher::setWatchPaths(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> guard(lock_);
  watchList_ = std::move(paths);
}

void FileSystemEventWatcher::addWatchPath(const WBPath& path) {
  std::lock_guard<std::mutex> guard(lock_);
  std::optional<std::string> relative = volume_->relativePathOfPath(path);
  if (!relative) return;
  std::string watched = folderForm(*relative);
  watchList_.push_back(watched);
  // Makes the nodes of the watched folder exist without marking them as changed. startSince hands
  // the list to the stream, so paths are to be added before it.
  insert(EventDirectory::kNoEvent, watched);
}

uint64_t FileSystemEventWatcher::currentID() const {
  catchupLock_->lock();
  const uint64_t current = currentID_;
  catchupLock_->unlock();
  return current;
}

void FileSystemEventWatcher::endCatchup() {
  catchupLock_->lock();
  catchupLock_->unlockWithCondition(kCaughtUp);
}

void FileSystemEventWatcher::startSince(const StartPoint& start) {
  std::lock_guard<std::mutex> guard(lock_);
  // A second start does nothing while a stream exists; after stop() a new one can be started.
  if (eventStream_) return;
  uint64_t since = FileSystemEventSource::kSinceNow;
  if (const PlistDate* date = std::get_if<PlistDate>(&start)) {
    since = source_->lastEventIdForDeviceBeforeTime(*volume_, *date);
  } else if (const uint64_t* identifier = std::get_if<uint64_t>(&start)) {
    since = *identifier;
  } else {
    // From now on: no history to wait for.
    endCatchup();
  }
  // The stream is owned by this watcher and stopped (its last delivery finished) before
  // the watcher goes away, so the block may hold the watcher plainly.
  eventStream_ = source_->startStream(*volume_, watchList_, since, [this](const std::vector<FileSystemEvent>& batch) {
    for (const FileSystemEvent& one : batch) event(one.flags, one.path, one.identifier);
  });
  if (!eventStream_) {
    Logr::debugFormat("FSEventStreamStart('%s') did not start, deep scan entire volume", volume_->path().c_str());
    // The tree has no events to go by, so the root is flagged for a full scan. Catch-up is ended
    // as well, or a following sleepUntilCaughtUp would wait for deliveries that never come.
    rootDirectory_->addEventFlags(EventDirectory::kMustScanSubDirs);
    endCatchup();
  }
}

void FileSystemEventWatcher::stop() {
  std::unique_ptr<FileSystemEventStream> stream;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Moved out under the lock and stopped outside it, so callers of watchPaths() need not wait
    // for the last delivery. A second stop(), such as the destructor's, finds null and does
    // nothing.
    stream = std::move(eventStream_);
  }
  if (stream) stream->stop();
}

void FileSystemEventWatcher::event(uint32_t flags, const std::string& path, uint64_t identifier) {
  // Recorded before any filtering: ignored events and the end mark also move the bookmark forward,
  // show a waiting thread that the stream is alive, and count in eventCount().
  lastID_.store(identifier);
  eventCount_.fetch_add(1);
  if ((flags & EventDirectory::kItemEventMask) != 0) {
    if (logFSEvents()) Logr::debugFormat("%s IGNORED FSEvent: %06x %s", __func__, flags, path.c_str());
    return;
  }
  if ((flags & EventDirectory::kHistoryDone) != 0) {
    if (logFSEvents()) Logr::debugFormat("FSEvent %" PRIu64 " marks end of historical events", identifier);
    endCatchup();
    return;
  }
  // Inserted before the condition can change, so a thread woken by this event finds it in the
  // tree.
  insert(flags, path);
  catchupLock_->lock();
  if (logFSEvents()) {
    Logr::debugFormat("%s FSEvent: %06x %s", catchupLock_->condition() == kCaughtUp ? "live" : "historic", flags,
                      path.c_str());
  }
  // Ends the wait without an end mark once the stream passes the identifier that was newest when
  // the wait began. With currentID_ 500, event 500 keeps waiting and event 501 ends it; 0 means
  // that no such limit is set.
  if (currentID_ != 0 && currentID_ < identifier) {
    if (logFSEvents()) {
      Logr::debugFormat("FSEvent %" PRIu64 " occurred after current event %" PRIu64, identifier, currentID_);
    }
    currentID_ = 0;
    catchupLock_->unlockWithCondition(kCaughtUp);
  } else {
    catchupLock_->unlock();
  }
}

void FileSystemEventWatcher::insert(uint32_t flags, const std::string& path) {
  // Paths of folder events end with "/"; the root itself has no component left.
  std::vector<std::string> components = folderComponents(path);
  // Flags "no event" only make the nodes exist: they never wipe out an event.
  const bool hasEvent = flags != EventDirectory::kNoEvent;
  if (components.empty()) {
    if (hasEvent) rootDirectory_->addEventFlags(flags);
    return;
  }
  EventDirectory::Ref node = rootDirectory_;
  // Missing folders on the way are made without an event, and only the last one gets the flags:
  // for "a/b/" the node "a" just exists and "b" is marked.
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    EventDirectory::Ref child = node->subdirectoryMatchingName(components[i]);
    if (!child) {
      child = EventDirectory::make(components[i], last ? flags : EventDirectory::kNoEvent);
      node->insertSubdirectory(child);
    } else if (last && hasEvent) {
      child->addEventFlags(flags);
    }
    node = child;
  }
}

void FileSystemEventWatcher::sleepUntilCaughtUp() {
  catchupLock_->lock();
  currentID_ = source_->currentEventId();
  catchupLock_->unlock();
  for (;;) {
    const uint64_t before = lastID_.load();
    if (catchupLock_->lockWhenCondition(kCaughtUp, ConditionLock::Clock::now() + catchupTimeout_)) break;
    // Gives up only when a whole timeout passed without a new event. If lastID_ went from 40 to 90
    // it waits again; if it stayed at 90, an end mark is fed through event(), and the next round
    // finds the condition set.
    if (lastID_.load() == before) {
      Logr::logFormat(kLogDebug, nullptr, "%s timed out, last event processed was %" PRIu64, __func__, before);
      event(EventDirectory::kHistoryDone, kTimeoutEventPath, before);
    }
  }
  // The successful lockWhenCondition left the lock held, so this write and the unlock belong to
  // it.
  currentID_ = 0;
  catchupLock_->unlock();
}

std::shared_ptr<FileSystemEventsBookmark> FileSystemEventWatcher::bookmark() const {
  uint64_t last = lastID_.load();
  // Before the first event there is nothing to resume from, so the bookmark starts at the newest
  // event of the system.
  if (last == 0) last = source_->currentEventId();
  return std::make_shared<FileSystemEventsBookmark>(deviceUUID_, last, watchPaths());
}

namespace {

// Whether the device's history still reaches back to the bookmark: it was not reset
// since (identifiers only grow) and holds every event after it.
bool historyReaches(const FileSystemEventsBookmark& bookmark, uint64_t current, uint64_t oldest) {
  if (bookmark.lastEvent() > current) return false;
  // With a bookmark at 50, an oldest identifier of 51 is enough, as 51 is the next event needed.
  // With 52, event 51 is lost and the history has a gap.
  return oldest == 0 || bookmark.lastEvent() + 1 >= oldest;
}

bool trusted(const FileSystemEventsBookmark& bookmark, PlistDate trustLimit) {
  return bookmark.dependentDate() && *bookmark.dependentDate() >= trustLimit;
}

}  // namespace

void FileSystemEventWatcher::supplyIgnoredPaths(const std::vector<std::string>& ignored, const LayerBookmarks& layers,
                                                size_t fromLayer, PlistDate trustLimit) {
  const uint64_t current = source_->currentEventId();
  const uint64_t oldest = source_->oldestEventIdForDevice(*volume_);
  std::vector<std::string> remaining = ignored;
  std::shared_ptr<const FileSystemEventsBookmark> older;
  for (size_t layer = fromLayer; !remaining.empty() && layers(layer, older); ++layer) {
    if (!older || older->volumeUUID() != deviceUUID_) continue;
    // Ends the search instead of going on, since the bookmarks of still older layers lie further
    // back.
    if (!historyReaches(*older, current, oldest) || !trusted(*older, trustLimit)) break;
    std::vector<std::string> covered;
    std::vector<std::string> uncovered;
    for (const std::string& path : remaining) {
      (older->containsIgnoredPath(path) ? covered : uncovered).push_back(path);
    }
    if (covered.empty()) continue;
    // Replays the history of the covered paths from this older bookmark into the shared tree. The
    // paths are set before the start because startSince hands them over, and what is not covered
    // goes on to the next older layer.
    Ref conjoined = makeConjoined(*this);
    conjoined->setWatchPaths(covered);
    conjoined->startSince(older->lastEvent());
    conjoined->sleepUntilCaughtUp();
    conjoined->stop();
    remaining = std::move(uncovered);
  }
  if (remaining.empty()) return;
  Logr::log(kLogPlain, "Change history exceeds limits; ignored folders will be recaptured");
  for (const std::string& path : remaining) insert(EventDirectory::kMustScanSubDirs, path);
}

std::shared_ptr<FileSystemEventsBookmark> FileSystemEventWatcher::bookmarkForCapture(const LayerBookmarks& layers,
                                                                                     bool historyIgnored,
                                                                                     std::chrono::seconds trustInterval) {
  const PlistDate trustLimit = std::chrono::system_clock::now() - trustInterval;
  std::shared_ptr<const FileSystemEventsBookmark> usable;
  size_t usableLayer = 0;
  if (historyIgnored) {
    Logr::log(kLogPlain, "Filesystem change history ignored");
  } else {
    const uint64_t current = source_->currentEventId();
    const uint64_t oldest = source_->oldestEventIdForDevice(*volume_);
    const std::vector<std::string> watched = watchPaths();
    bool expired = false;
    std::shared_ptr<const FileSystemEventsBookmark> candidate;
    for (size_t layer = 0; layers(layer, candidate); ++layer) {
      if (!candidate || candidate->volumeUUID() != deviceUUID_) continue;
      // A reset history (or one that lost events since) ends the search.
      if (!historyReaches(*candidate, current, oldest)) break;
      // An older layer may cover the paths this one does not.
      if (!candidate->containsAllPaths(watched)) continue;
      if (trusted(*candidate, trustLimit)) {
        usable = candidate;
        usableLayer = layer;
      } else {
        expired = true;
      }
      break;
    }
    if (!usable) {
      Logr::log(kLogPlain, expired ? "Filesystem change history expired; performing deep scan"
                                   : "Previous layer had no bookmark; performing deep scan");
    }
  }
  if (usable) {
    if (!usable->ignoredPaths().empty()) {
      // Starts one layer further back, because the usable bookmark itself ignored these paths and
      // has no history for them.
      supplyIgnoredPaths(usable->ignoredPaths(), layers, usableLayer + 1, trustLimit);
    }
    startSince(usable->lastEvent());
    sleepUntilCaughtUp();
    Logr::log(kLogPlain, "Collected " + std::to_string(eventCount()) + " folder changes");
  }
  // Taken after the wait, so that its last event includes the history just collected.
  std::shared_ptr<FileSystemEventsBookmark> fresh = bookmark();
  // The date is inherited and not renewed. A chain of captures that rely on history therefore
  // grows older until trusted() refuses it and a deep scan follows.
  if (usable) fresh->setDependentDate(usable->dependentDate());
  // No events at all means no history was read, so everything must be scanned. A replay without
  // changes still counts at least the event that ended the wait, so it does not cause a full scan.
  if (eventCount() == 0) rootDirectory_->addEventFlags(EventDirectory::kMustScanSubDirs);
  return fresh;
}

}  // namespace kavrell
