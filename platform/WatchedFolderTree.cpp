#include "platform/WatchedFolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/FileChangeWatcher.h"

namespace kavrell {

namespace {

// Entry changes and the folder's own end; links are never followed, files never watched.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
constexpr uint32_t kRootDropped = FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kKernelDropped;

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Gone before it could be looked at, or no folder (any more): nothing to watch.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

bool isSubfolder(int folder, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

WatchedFolderTree::WatchedFolderTree(bool fileEvents)
    : fileEvents_(fileEvents), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!inotify_.valid()) throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

bool WatchedFolderTree::watchRoot(const std::string& root, std::vector<std::string>& unwatched) {
  struct stat st;
  // A link is not followed: its target is not the folder the root names.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    unwatched.push_back(root);
    return false;
  }
  watchTree(root, -1, root, st.st_dev, unwatched);
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [&](const auto& entry) { return entry.second.parent == -1 && entry.second.name == root; });
}

// Depth first without recursion: trees may be deeper than the stack allows.
void WatchedFolderTree::watchTree(const std::string& path, int parent, const std::string& name, dev_t device,
                                  std::vector<std::string>& unwatched) {
  struct Pending {
    std::string path;
    int parent;
    std::string name;
  };
  std::vector<Pending> pending{{path, parent, name}};
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    OwnedDescriptor folder(::open(next.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      if (!vanished(errno)) unwatched.push_back(next.path);
      continue;
    }
    int watch = watchFolder(next.path, next.parent, next.name, device, folder.get(), unwatched);
    if (watch < 0) continue;
    DIR* listing = ::fdopendir(folder.get());
    if (listing == nullptr) continue;
    folder.release();
    while (const dirent* entry = ::readdir(listing)) {
      std::string entryName = entry->d_name;
      if (entryName == "." || entryName == ".." || !isSubfolder(::dirfd(listing), *entry)) continue;
      pending.push_back({joined(next.path, entryName), watch, std::move(entryName)});
    }
    ::closedir(listing);
  }
}

// The watch of the open folder, or -1 when it is on another file system or cannot be
// watched. Watched before it is listed, so nothing made meanwhile is missed.
int WatchedFolderTree::watchFolder(const std::string& path, int parent, const std::string& name, dev_t device,
                                   int folder, std::vector<std::string>& unwatched) {
  struct stat st;
  if (::fstat(folder, &st) != 0 || st.st_dev != device) return -1;
  int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask);
  if (watch < 0) {
    if (!vanished(errno)) unwatched.push_back(path);
    return -1;
  }
  auto known = nodes_.find(watch);
  // A root inside another root's tree stays a root.
  if (known == nodes_.end() || known->second.parent != -1 || parent == -1) {
    nodes_.insert_or_assign(watch, Node{parent, device, name});
  }
  return watch;
}

void WatchedFolderTree::readEvents(const ChangeSink& sink) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += ssize_t(sizeof(inotify_event) + event->len);
      handleEvent(*event, sink);
    }
  }
  forgetMovedAway();
}

void WatchedFolderTree::handleEvent(const inotify_event& event, const ChangeSink& sink) {
  if (event.mask & IN_Q_OVERFLOW) {
    overflowed(sink);
    return;
  }
  auto node = nodes_.find(event.wd);
  if (node == nodes_.end()) return;
  if (event.mask & IN_IGNORED) {
    nodes_.erase(node);
    return;
  }
  if (event.mask & kSelfEvents) {
    handleSelfEvent(event.wd, sink);
    return;
  }
  std::string folder = pathOf(event.wd);
  if (folder.empty()) return;
  if (event.len > 0 && (event.mask & IN_ISDIR)) handleFolderEntry(event.wd, event, sink);
  sink({fileEvents_ && event.len > 0 ? joined(folder, event.name) : folder, 0});
}

// Only a root's own end is news: a subfolder's shows as an entry event of its parent.
void WatchedFolderTree::handleSelfEvent(int watch, const ChangeSink& sink) {
  const Node& node = nodes_.at(watch);
  if (node.parent != -1) return;
  sink({node.name, FileChangeWatcher::kRootChanged});
  // A moved root's watches would go on reporting under its old path.
  forgetTree(watch);
}

void WatchedFolderTree::handleFolderEntry(int watch, const inotify_event& event, const ChangeSink& sink) {
  const std::string name = event.name;
  if (event.mask & IN_MOVED_FROM) {
    int child = childWatch(watch, name);
    if (child >= 0) movedFrom_.push_back({event.cookie, child});
    return;
  }
  if (!(event.mask & (IN_CREATE | IN_MOVED_TO))) return;
  auto move = std::find_if(movedFrom_.begin(), movedFrom_.end(),
                           [&](const PendingMove& m) { return (event.mask & IN_MOVED_TO) && m.cookie == event.cookie; });
  if (move != movedFrom_.end()) {
    Node& moved = nodes_.at(move->watch);
    moved.parent = watch;
    moved.name = name;
    movedFrom_.erase(move);
    return;
  }
  std::vector<std::string> unwatched;
  watchTree(joined(pathOf(watch), name), watch, name, nodes_.at(watch).device, unwatched);
  // Changes in a folder that cannot be watched would go unseen: say so once.
  for (std::string& path : unwatched) sink({std::move(path), kRootDropped});
}

void WatchedFolderTree::overflowed(const ChangeSink& sink) {
  std::vector<std::pair<std::string, dev_t>> roots;
  for (const auto& [watch, node] : nodes_) {
    if (node.parent == -1) roots.emplace_back(node.name, node.device);
  }
  for (const auto& [root, device] : roots) {
    sink({root, kRootDropped});
    // Folders made while events were lost are not watched yet.
    std::vector<std::string> unwatched;
    watchTree(root, -1, root, device, unwatched);
  }
}

void WatchedFolderTree::forgetTree(int watch) {
  std::vector<int> doomed;
  for (const auto& [candidate, node] : nodes_) {
    for (int above = candidate; above != -1;) {
      if (above == watch) {
        doomed.push_back(candidate);
        break;
      }
      auto parent = nodes_.find(above);
      above = parent == nodes_.end() ? -1 : parent->second.parent;
    }
  }
  for (int doomedWatch : doomed) {
    ::inotify_rm_watch(inotify_.get(), doomedWatch);
    nodes_.erase(doomedWatch);
  }
}

// A folder moved out of every tree (no arrival paired with its departure).
void WatchedFolderTree::forgetMovedAway() {
  std::vector<PendingMove> movedAway;
  movedAway.swap(movedFrom_);
  for (const PendingMove& move : movedAway) {
    if (nodes_.contains(move.watch)) forgetTree(move.watch);
  }
}

int WatchedFolderTree::childWatch(int parent, const std::string& name) const {
  for (const auto& [watch, node] : nodes_) {
    if (node.parent == parent && node.name == name) return watch;
  }
  return -1;
}

// Empty when the folder's chain no longer reaches a root.
std::string WatchedFolderTree::pathOf(int watch) const {
  std::vector<const std::string*> names;
  for (int current = watch;;) {
    auto node = nodes_.find(current);
    if (node == nodes_.end()) return {};
    names.push_back(&node->second.name);
    if (node->second.parent == -1) break;
    current = node->second.parent;
  }
  std::string path = *names.back();
  for (auto name = names.rbegin() + 1; name != names.rend(); ++name) path = joined(path, **name);
  return path;
}

}  // namespace kavrell
