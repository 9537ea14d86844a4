/*
 * Turns folder names into shared handles that each own one descriptor. openBelow() splits a
 * relative path and calls openChild() for each name; that refuses anything but a plain entry name
 * and goes on to openFolder() and openOne(), where openat2 or openat is chosen anew on each call.
 * A failure travels up in errno and is copied to `err` before another call can change it. The only
 * state that changes is a process-wide switch that forces the openat way.
 */
#include "platform/DirectoryHandle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Openat2.h"

namespace kavrell {

namespace {

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> forceFallback{false};

long callOpenat2(int dirfd, const char* name, int flags) {
  return openat2::call(dirfd, name, static_cast<uint64_t>(flags), RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH);
}

// The openat way depends on this check: O_NOFOLLOW covers only the last part of a path, so "a/b"
// could pass through a link at "a", and ".." would leave the folder.
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One folder below `dirfd` with the flags; answers the descriptor or -1 with errno set.
int openOne(int dirfd, const std::string& name, int flags) {
  if (DirectoryHandle::usesOpenat2()) {
    long fd = callOpenat2(dirfd, name.c_str(), flags);
    return fd < 0 ? -1 : static_cast<int>(fd);
  }
  int fd = openat(dirfd, name.c_str(), flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR) {
    // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link: say it was a link, as
    // openat2 does.
    struct stat st {};
    // The open has already failed, so this look only picks the error to report. For a plain file
    // ENOTDIR stays.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  }
  return fd;
}

// Readable where the process may read the folder, else a descriptor that only names it.
int openFolder(int dirfd, const std::string& name) {
  int fd = openOne(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = openOne(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

}  // namespace

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) close(fd_);
}

DirectoryHandle::Ref DirectoryHandle::openTrusted(const std::string& path, int& err) {
  err = 0;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  return std::make_shared<DirectoryHandle>(fd);
}

DirectoryHandle::Ref DirectoryHandle::openChild(const std::string& name, int& err) const {
  err = 0;
  if (!isSingleName(name)) {
    err = EINVAL;
    return nullptr;
  }
  int fd = openFolder(fd_, name);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  return std::make_shared<DirectoryHandle>(fd);
}

DirectoryHandle::Ref DirectoryHandle::self() const {
  // Opening "." gives a second descriptor on the same folder, so the new handle closes its own and
  // may outlive this one.
  int fd = openat(fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_shared<DirectoryHandle>(fd);
}

DirectoryHandle::Ref DirectoryHandle::openBelow(const std::string& relative, int& err) const {
  err = 0;
  Ref current;
  size_t start = 0;
  // Empty names are skipped: "a//b/" yields "a", "", "b" and opens just "a" and then "b". A
  // leading slash does not mean the root, so "/a" is "a" below this folder.
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // Assigning releases the previous folder once its child is open, so a deep path holds no more
    // than two descriptors at a time besides this handle's.
    current = (current ? *current : *this).openChild(name, err);
    if (!current) return nullptr;
  }
  if (current) return current;
  // Reached when no name was found, for an empty path or one made of slashes alone.
  current = self();
  if (!current) err = errno;
  return current;
}

std::string DirectoryHandle::pathOf(const std::string& name) const {
  return descriptorPath(fd_) + "/" + (name.empty() ? std::string(".") : name);
}

std::string DirectoryHandle::selfPath() const { return descriptorPath(fd_); }

bool DirectoryHandle::usesOpenat2() { return !forceFallback.load(std::memory_order_relaxed) && openat2::kernelHasIt(); }

void DirectoryHandle::setForcesFallback(bool force) { forceFallback.store(force, std::memory_order_relaxed); }

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kavrell
