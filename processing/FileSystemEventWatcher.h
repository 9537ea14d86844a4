// FileSystemEventWatcher: one per volume. It opens an event stream on the volume's
// device from a given event identifier, collects the historic folder events into its
// tree (EventRootDirectory), lets the capture wait until the history is caught up, and
// keeps adding live events until it is stopped. The events come from the process's
// FileSystemEventSource; with the default source no device has a history, so no watcher
// is made and every capture walks every folder.
//
// The class keeps the registered watchers, one per volume, from the first registerWatchPath
// until stopAllWatchers.
//
// Threads: events are delivered on the source's thread while the capture reads the tree
// and waits in sleepUntilCaughtUp on its own. `lock` serialises addWatchPath, startSince
// and stop; the catch-up lock hands the end of the history from the delivering thread
// to the waiting one. Held by shared_ptr; a watcher is stopped when released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/DispatchConditionLock.h"
#include "processing/EventRootDirectory.h"
#include "processing/FileSystemEventSource.h"

namespace kavrell {

class FileSystemEventsBookmark;

class FileSystemEventWatcher : public std::enable_shared_from_this<FileSystemEventWatcher> {
 public:
  using Ref = std::shared_ptr<FileSystemEventWatcher>;
  // A start point: a time (the last event of the device before it), an identifier, or
  // none (from now on, without history).
  using StartPoint = std::variant<std::monostate, PlistDate, uint64_t>;
  // The bookmark an earlier layer keeps for a device: layer 0 is the newest; answers
  // false past the oldest layer, and sets `bookmark` (null when the layer has none).
  using LayerBookmarks =
      std::function<bool(size_t layer, std::shared_ptr<const FileSystemEventsBookmark>& bookmark)>;

  static constexpr std::chrono::seconds kCatchupTimeout{30};
  // The event that ends the catch-up when the history never reports its end.
  static constexpr const char* kTimeoutEventPath = ".";

  // The registered watcher of the volume, or null.
  static Ref watcherForVolume(const WBVolumeInfo& volume);
  // The watcher of the path's volume (made and registered when missing), after its
  // addWatchPath(path); null when the volume's device keeps no event history.
  static Ref registerWatchPath(const WBPath& path);
  // Stops every registered watcher and forgets them.
  static void stopAllWatchers();
  // The preference KLLogFSEvents (a debug line per event), read once.
  static bool logFSEvents();

  // Null when the device keeps no event history.
  static Ref make(std::shared_ptr<WBVolumeInfo> volume,
                  FileSystemEventSource::Ref source = FileSystemEventSource::shared());
  // A watcher whose events go into the other one's tree: same volume, device UUID, tree
  // and source; its own watch paths, lock and catch-up.
  static Ref makeConjoined(const FileSystemEventWatcher& other);
  ~FileSystemEventWatcher();
  FileSystemEventWatcher(const FileSystemEventWatcher&) = delete;
  FileSystemEventWatcher& operator=(const FileSystemEventWatcher&) = delete;

  // The volume's file-system ID word the service knows the device by.
  int device() const;
  std::vector<std::string> watchPaths() const;
  // Replaces the watch paths; the tree is left as it is.
  void setWatchPaths(std::vector<std::string> paths);
  // Adds the path (relative to the volume's root, with a trailing "/") to the watch
  // paths and its nodes to the tree without event; a path off the volume is ignored.
  void addWatchPath(const WBPath& path);

  // Starts the stream once (nothing when one runs). Without a start point the catch-up
  // ends at once and only live events arrive. A stream that does not start marks the
  // whole volume for scanning and ends the catch-up.
  void startSince(const StartPoint& start);
  // Waits until the historic events are in: the end-of-history event, an event newer
  // than the newest in the system when the wait began, or a catch-up timeout without
  // any event (logged at classification 9; the events so far stay in the tree).
  void sleepUntilCaughtUp();
  void stop();

  // One delivered event (called by the stream; tests may call it).
  void event(uint32_t flags, const std::string& path, uint64_t identifier);
  // Records the flags for the folder at the path (relative to the volume's root).
  void insert(uint32_t flags, const std::string& path);

  // A bookmark of the history so far: the device UUID, lastID (or the system's current
  // identifier when no event came), the watch paths, made now.
  std::shared_ptr<FileSystemEventsBookmark> bookmark() const;

  // Configures the watcher for a capture from the bookmarks of the earlier layers,
  // starts it and waits for the history, and answers the layer's new bookmark: when an
  // earlier bookmark could be used, the new one isDependent and the capture may walk
  // rootDirectory(); otherwise the capture scans in full. `historyIgnored` is set when
  // the newest layer's session record asks that no history be used. The trust interval
  // is the age beyond which a chain of histories forces a full scan.
  std::shared_ptr<FileSystemEventsBookmark> bookmarkForCapture(const LayerBookmarks& layers, bool historyIgnored,
                                                               std::chrono::seconds trustInterval);

  const std::shared_ptr<WBVolumeInfo>& volume() const { return volume_; }
  const std::string& deviceUUID() const { return deviceUUID_; }
  const std::shared_ptr<EventRootDirectory>& rootDirectory() const { return rootDirectory_; }
  uint64_t lastID() const { return lastID_.load(); }
  uint64_t currentID() const;
  uint64_t eventCount() const { return eventCount_.load(); }
  const FileSystemEventSource::Ref& source() const { return source_; }

  // How long sleepUntilCaughtUp waits without any event before it gives up (tests
  // shorten it).
  void setCatchupTimeout(std::chrono::milliseconds timeout) { catchupTimeout_ = timeout; }

  // For make/makeConjoined only.
  struct Private {};
  FileSystemEventWatcher(Private, std::shared_ptr<WBVolumeInfo> volume, std::string deviceUUID,
                         std::shared_ptr<EventRootDirectory> root, FileSystemEventSource::Ref source);

 private:
  void endCatchup();
  void supplyIgnoredPaths(const std::vector<std::string>& ignored, const LayerBookmarks& layers, size_t fromLayer,
                          std::chrono::system_clock::time_point trustLimit);

  std::unique_ptr<FileSystemEventStream> eventStream_;
  std::vector<std::string> watchList_;
  mutable std::mutex lock_;
  std::shared_ptr<ConditionLock> catchupLock_;
  std::shared_ptr<WBVolumeInfo> volume_;
  std::string deviceUUID_;
  std::shared_ptr<EventRootDirectory> rootDirectory_;
  FileSystemEventSource::Ref source_;
  std::atomic<uint64_t> lastID_{0};
  uint64_t currentID_ = 0;  // guarded by catchupLock_
  std::atomic<uint64_t> eventCount_{0};
  std::chrono::milliseconds catchupTimeout_ = kCatchupTimeout;
};

}  // namespace kavrell
