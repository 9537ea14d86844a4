// WatchedFolderTree: the inotify watches of a FileChangeWatcher and what its raw events
// mean. Each watched folder is kept as its parent's watch and its own name, so a folder
// moved inside a tree keeps a right path for everything below it; only a root keeps its
// whole path. A tree stays on its root's file system.
//
// Threads: not thread-safe; after the roots are watched, only the reader thread uses it.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

class WatchedFolderTree {
 public:
  struct Change {
    std::string path;
    uint32_t flags = 0;
  };
  using ChangeSink = std::function<void(Change change)>;

  // Throws std::system_error when no inotify instance can be made.
  explicit WatchedFolderTree(bool fileEvents);

  int descriptor() const { return inotify_.get(); }
  // Watches every folder of the root's tree. False when the root itself cannot be
  // watched; `unwatched` receives each folder that could not be.
  bool watchRoot(const std::string& root, std::vector<std::string>& unwatched);
  // Reads the events ready now and hands what they mean to the sink.
  void readEvents(const ChangeSink& sink);
  size_t watchCount() const { return nodes_.size(); }

 private:
  struct Node {
    int parent;  // -1 for a root
    dev_t device;
    std::string name;  // a root's whole path
  };
  struct PendingMove {
    uint32_t cookie;
    int watch;
  };

  void handleEvent(const inotify_event& event, const ChangeSink& sink);
  void handleSelfEvent(int watch, const ChangeSink& sink);
  void handleFolderEntry(int watch, const inotify_event& event, const ChangeSink& sink);
  void overflowed(const ChangeSink& sink);
  void watchTree(const std::string& path, int parent, const std::string& name, dev_t device,
                 std::vector<std::string>& unwatched);
  int watchFolder(const std::string& path, int parent, const std::string& name, dev_t device, int folder,
                  std::vector<std::string>& unwatched);
  void forgetTree(int watch);
  void forgetMovedAway();
  int childWatch(int parent, const std::string& name) const;
  std::string pathOf(int watch) const;

  const bool fileEvents_;
  OwnedDescriptor inotify_;
  std::unordered_map<int, Node> nodes_;
  std::vector<PendingMove> movedFrom_;
};

}  // namespace kavrell
