#include "platform/ItemRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/Openat2.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {
namespace {

std::atomic<bool> forceFallback{false};

constexpr uint64_t kResolveFlags = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

long callOpenat2(int dirfd, const char* name, uint64_t flags) { return openat2::call(dirfd, name, flags, kResolveFlags); }

bool useOpenat2() { return !forceFallback.load(std::memory_order_relaxed) && openat2::kernelHasIt(); }

using Descriptor = OwnedDescriptor;

// Which mount a folder lies on: the mount ID where statx reports one, else the device.
struct MountMark {
  bool hasMountID = false;
  uint64_t mountID = 0;
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;

  bool sameMount(const MountMark& other) const {
    if (hasMountID && other.hasMountID) return mountID == other.mountID;
    return devMajor == other.devMajor && devMinor == other.devMinor;
  }
};

int mountMarkOf(int fd, MountMark& mark) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return errno;
  mark.devMajor = sx.stx_dev_major;
  mark.devMinor = sx.stx_dev_minor;
  mark.hasMountID = (sx.stx_mask & STATX_MNT_ID) != 0;
  mark.mountID = sx.stx_mnt_id;
  return 0;
}

struct Walk {
  const ItemRemovalProblemHandler* onProblem = nullptr;
  bool openat2 = false;
  MountMark startMount;
  int firstError = 0;
  bool stopped = false;

  void report(const std::string& path, int error, const char* call) {
    if (firstError == 0) firstError = error;
    if (!onProblem || !*onProblem || !(*onProblem)(ItemRemovalProblem{path, error, call})) stopped = true;
  }
};

// Opens the folder `name` (one name, or several joined by '/' when openat2 resolves
// them) below `dirfd` on the walk's mount, never through a link. Answers the errno.
int openFolder(Walk& walk, int dirfd, const std::string& name, int openFlags, Descriptor& out, const char*& call) {
  const int flags = openFlags | O_DIRECTORY | O_CLOEXEC;
  if (walk.openat2) {
    // RESOLVE_NO_SYMLINKS answers ELOOP for a link in any name, the last one too.
    call = "openat2";
    long fd = callOpenat2(dirfd, name.c_str(), static_cast<uint64_t>(flags));
    if (fd < 0) return errno;
    out = Descriptor(static_cast<int>(fd));
    return 0;
  }
  call = "openat";
  Descriptor fd(openat(dirfd, name.c_str(), flags | O_NOFOLLOW));
  if (!fd.valid()) {
    int error = errno;
    // O_PATH with O_NOFOLLOW opens a link itself, and O_DIRECTORY then answers
    // ENOTDIR: say it was a link, as openat2 does.
    struct stat st {};
    if (error == ENOTDIR && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      error = ELOOP;
    }
    return error;
  }
  MountMark mark;
  if (int error = mountMarkOf(fd.get(), mark)) {
    call = "statx";
    return error;
  }
  if (!mark.sameMount(walk.startMount)) return EXDEV;
  out = std::move(fd);
  return 0;
}

// The names in the open folder, "." and ".." left out. Answers the errno.
int listNames(int fd, std::vector<std::string>& names) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int error = errno;
    close(copy);
    return error;
  }
  rewinddir(dir);
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  return error;
}

bool removeEntry(Walk& walk, int dirfd, const std::string& name, const std::string& path);

bool unlinkEntry(Walk& walk, int dirfd, const std::string& name, const std::string& path) {
  if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  walk.report(path, errno, "unlinkat");
  return false;
}

// Empties and removes the folder `name` of `dirfd`; answers whether it is gone.
bool removeFolder(Walk& walk, int dirfd, const std::string& name, const std::string& path) {
  Descriptor folder;
  const char* call = "";
  if (int error = openFolder(walk, dirfd, name, O_RDONLY, folder, call)) {
    if (error == ENOENT) return true;
    // Replaced by a link or a file since it was looked at: remove what is there now.
    if (error == ELOOP || error == ENOTDIR) return unlinkEntry(walk, dirfd, name, path);
    walk.report(path, error, call);
    return false;
  }
  std::vector<std::string> names;
  if (int error = listNames(folder.get(), names)) {
    walk.report(path, error, "readdir");
    return false;
  }
  bool emptied = true;
  for (const std::string& child : names) {
    if (walk.stopped) return false;
    emptied = removeEntry(walk, folder.get(), child, path + "/" + child) && emptied;
  }
  if (!emptied || walk.stopped) return false;
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  walk.report(path, errno, "unlinkat");
  return false;
}

bool removeEntry(Walk& walk, int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    walk.report(path, errno, "fstatat");
    return false;
  }
  if (S_ISDIR(st.st_mode)) return removeFolder(walk, dirfd, name, path);
  return unlinkEntry(walk, dirfd, name, path);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The names below the root that lead to `path`; false when the path is not the root
// or below it, or holds "." or "..".
bool namesBelowRoot(const std::string& root, const std::string& path, std::vector<std::string>& names) {
  std::string rest;
  if (!path.empty() && path.front() == '/') {
    const std::string clean = withoutTrailingSlashes(path);
    if (clean == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    if (clean.compare(0, prefix.size(), prefix) != 0) return false;
    rest = clean.substr(prefix.size());
  } else {
    rest = path;
  }
  // A relative path that names nothing is a caller's slip, never the root itself.
  const bool relative = path.empty() || path.front() != '/';
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string name = rest.substr(start, end - start);
    if (name == "." || name == "..") return false;
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return !(relative && names.empty());
}

std::string joined(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

int removeItemBeneath(const std::string& rootPath, const std::string& path, const ItemRemovalProblemHandler& onProblem) {
  if (rootPath.empty() || rootPath.front() != '/') return EINVAL;
  const std::string root = withoutTrailingSlashes(rootPath);
  std::vector<std::string> names;
  if (!namesBelowRoot(root, path, names)) return EINVAL;

  // The folder the walk starts from (trusted, opened as it stands) and the name of
  // the item in it. Removing the root itself starts from the folder above it.
  std::string startPath = root;
  if (names.empty()) {
    if (root == "/") return EINVAL;
    const size_t slash = root.rfind('/');
    startPath = slash == 0 ? "/" : root.substr(0, slash);
    names.push_back(root.substr(slash + 1));
  }
  Walk walk;
  walk.onProblem = &onProblem;
  walk.openat2 = useOpenat2();

  Descriptor start(open(startPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start.valid()) {
    if (errno == ENOENT) return ENOENT;
    walk.report(startPath, errno, "open");
    return walk.firstError;
  }
  if (int error = mountMarkOf(start.get(), walk.startMount)) {
    walk.report(startPath, error, "statx");
    return walk.firstError;
  }

  // The folders leading to the item.
  Descriptor parent;
  std::string parentPath = startPath;
  if (names.size() > 1) {
    int error = 0;
    const char* call = "";
    if (walk.openat2) {
      error = openFolder(walk, start.get(), joined(names, names.size() - 1), O_PATH, parent, call);
      if (error == 0) {
        for (size_t i = 0; i + 1 < names.size(); ++i) parentPath = childPath(parentPath, names[i]);
      }
    } else {
      int at = start.get();
      for (size_t i = 0; i + 1 < names.size() && error == 0; ++i) {
        Descriptor next;
        parentPath = childPath(parentPath, names[i]);
        error = openFolder(walk, at, names[i], O_PATH, next, call);
        if (error == 0) {
          parent = std::move(next);
          at = parent.get();
        }
      }
    }
    if (error == ENOENT) return ENOENT;
    if (error != 0) {
      // openat2 names no component; the problem is reported against the item then.
      walk.report(walk.openat2 ? childPath(startPath, joined(names, names.size())) : parentPath, error, call);
      return walk.firstError;
    }
  }
  const int parentFd = parent.valid() ? parent.get() : start.get();
  const std::string& name = names.back();
  struct stat st {};
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return ENOENT;
  removeEntry(walk, parentFd, name, childPath(parentPath, name));
  return walk.firstError;
}

int removeItemAt(int folderFd, const std::string& folderPath, const std::string& name,
                 const ItemRemovalProblemHandler& onProblem) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  Walk walk;
  walk.onProblem = &onProblem;
  walk.openat2 = useOpenat2();
  if (int error = mountMarkOf(folderFd, walk.startMount)) {
    walk.report(folderPath, error, "statx");
    return walk.firstError;
  }
  struct stat st {};
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return ENOENT;
  removeEntry(walk, folderFd, name, childPath(folderPath, name));
  return walk.firstError;
}

bool itemRemovalUsesOpenat2() { return useOpenat2(); }

void setItemRemovalForcesFallback(bool force) { forceFallback.store(force, std::memory_order_relaxed); }

}  // namespace kavrell
