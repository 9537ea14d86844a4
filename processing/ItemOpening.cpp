#include "processing/ItemOpening.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileCalls.h"

namespace kavrell {

namespace {

// O_NOATIME is refused (EPERM) where the process neither owns the item nor holds
// CAP_FOWNER; the open is then made again without it.
// `flags` answers the flags the descriptor was opened with. Files are opened through
// the file calls (`path` names them there); folders directly, as they are closed.
int openKeepingAccessTime(int dirfd, const std::string& name, const std::string* path, int& flags, uint32_t owner) {
  auto openAt = [&](int with) {
    return path ? FileCalls::current().openAt(dirfd, name.c_str(), path->c_str(), with, 0)
                : ::openat(dirfd, name.c_str(), with);
  };
  if (mayKeepAccessTime(owner)) {
    int fd = openAt(flags | O_NOATIME);
    if (fd >= 0) flags |= O_NOATIME;
    if (fd >= 0 || errno != EPERM) return fd;
  }
  return openAt(flags);
}

bool procDescriptorsReachable() {
  static const bool reachable = ::access("/proc/self/fd", X_OK) == 0;
  return reachable;
}

}  // namespace

bool mayKeepAccessTime(uint32_t owner) {
  const uid_t user = ::geteuid();
  return user == 0 || user == owner;
}

int openFolderAt(int dirfd, const std::string& name, uint32_t owner) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  return openKeepingAccessTime(dirfd, name, nullptr, flags, owner);
}

OpenedFile openRegularFileAt(int dirfd, const std::string& name, const std::string& path, uint32_t owner,
                             uint64_t device, uint64_t inode) {
  OpenedFile opened;
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openKeepingAccessTime(dirfd, name, &path, flags, owner);
  if (fd < 0) {
    opened.err = errno;
    opened.replaced = opened.err == ELOOP;  // a link now stands where the file was
    return opened;
  }
  if (::fstat(fd, &opened.status) != 0) {
    opened.err = errno;
    FileCalls::current().close(fd);
    return opened;
  }
  const bool other = device != 0 && inode != 0 &&
                     (uint64_t(opened.status.st_dev) != device || uint64_t(opened.status.st_ino) != inode);
  if (!S_ISREG(opened.status.st_mode) || other) {
    opened.replaced = true;
    FileCalls::current().close(fd);
    return opened;
  }
  // Reads block again as they do on any file (F_SETFL keeps O_NOATIME when it is given).
  if (::fcntl(fd, F_SETFL, (flags & O_NOATIME) | O_RDONLY) != 0) {
    opened.err = errno;
    FileCalls::current().close(fd);
    return opened;
  }
  opened.fd = fd;
  return opened;
}

std::string pathThroughDescriptor(int dirfd, const std::string& name, const std::string& fallback) {
  if (dirfd < 0 || !procDescriptorsReachable()) return fallback;
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

}  // namespace kavrell
