// FileChangeWatcher: an event stream over the folder trees below a list of roots
// (inotify). Every folder of a root's tree on the root's file system is watched, and
// folders that appear later are watched as they appear. Events are gathered for the
// latency and delivered as one batch on a queue, each path and flags once per batch.
// Linux keeps no event history: a stream reports only what happens while it runs.
//
// Event paths: with file events, the path of the item that changed; without, the path
// of the folder holding it. Flags (the values event streams have always used):
//   kMustScanSubDirs|kKernelDropped  the kernel's queue overflowed: one event per root;
//   kMustScanSubDirs|kUserDropped    the stream gathered more events than it keeps;
//   kRootChanged                     a root itself was deleted, moved or unmounted (the
//                                    stream then stops watching that root's tree).
// Identifiers count up across every stream of the process, never 0.
//
// FileChangeStream is the face the stream's users hold, so tests can stand in for it.
//
// Threads: a reader thread of the stream's own; deliveries run on the settings' queue.
// stop() may be called from any thread, a delivery included: once it returns, no
// delivery runs (except the calling one) and none follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {

class DescriptorReadThread;
class WatchedFolderTree;

struct FileChangeEvent {
  std::string path;
  uint32_t flags = 0;
  uint64_t identifier = 0;

  bool operator==(const FileChangeEvent&) const = default;
};

struct FileChangeStreamSettings {
  // Absolute paths of folders.
  std::vector<std::string> roots;
  std::chrono::milliseconds latency{30000};
  bool fileEvents = false;
  // Events gathered within one latency beyond which the batch is dropped (kUserDropped).
  size_t pendingLimit = 65536;
  DispatchQueue queue = DispatchQueue::main();
  // Called on the reader thread before each read (tests hold the reader here).
  std::function<void()> beforeEachRead;
};

class FileChangeStream {
 public:
  using Handler = std::function<void(const std::vector<FileChangeEvent>& batch)>;

  virtual ~FileChangeStream() = default;
  // Stops the stream and answers the events gathered but not delivered.
  virtual std::vector<FileChangeEvent> stop() = 0;
};

class FileChangeWatcher : public FileChangeStream {
 public:
  static constexpr uint32_t kMustScanSubDirs = 0x01;
  static constexpr uint32_t kUserDropped = 0x02;
  static constexpr uint32_t kKernelDropped = 0x04;
  static constexpr uint32_t kEventIdsWrapped = 0x08;
  static constexpr uint32_t kRootChanged = 0x20;

  // Starts a stream; null when not one folder could be watched. `unwatched` receives
  // the folders that could not be watched (a root missing or unreadable, the system's
  // limit of watches reached).
  static std::unique_ptr<FileChangeStream> start(FileChangeStreamSettings settings, Handler handler,
                                                 std::vector<std::string>& unwatched);

  ~FileChangeWatcher() override;
  FileChangeWatcher(const FileChangeWatcher&) = delete;
  FileChangeWatcher& operator=(const FileChangeWatcher&) = delete;
  std::vector<FileChangeEvent> stop() override;

  // Folders watched now.
  size_t watchCount() const;

  class Batch;
  struct Private {};
  FileChangeWatcher(Private, FileChangeStreamSettings settings, Handler handler);

 private:
  bool watchRoots(std::vector<std::string>& unwatched);
  void readEvents();

  const FileChangeStreamSettings settings_;
  mutable std::mutex treeLock_;
  std::unique_ptr<WatchedFolderTree> tree_;
  std::shared_ptr<Batch> batch_;
  std::unique_ptr<DescriptorReadThread> reader_;
};

}  // namespace kavrell
