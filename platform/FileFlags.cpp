#include "platform/FileFlags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavrell {

namespace {

constexpr int kManagedInodeFlags = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

bool flagsNotSupported(int err) { return err == ENOTTY || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

int inodeFlagsForRecord(uint32_t flags) {
  int inode = 0;
  if (flags & (kUFImmutable | kSFImmutable)) inode |= FS_IMMUTABLE_FL;
  if (flags & (kUFAppend | kSFAppend)) inode |= FS_APPEND_FL;
  if (flags & kUFNoDump) inode |= FS_NODUMP_FL;
  return inode;
}

uint32_t recordFlagsForInode(int inode) {
  uint32_t flags = 0;
  if (inode & FS_IMMUTABLE_FL) flags |= kSFImmutable;
  if (inode & FS_APPEND_FL) flags |= kSFAppend;
  if (inode & FS_NODUMP_FL) flags |= kUFNoDump;
  return flags;
}

// An open descriptor of a regular file or folder, or -1 with `err` set (0 for an item
// of another kind, which carries no flags). The item is looked at before it is opened
// and checked again after, so that no device or pipe is ever opened.
int openForFlags(const std::string& path, int& err) {
  err = 0;
  struct stat before;
  if (lstat(path.c_str(), &before) != 0) {
    err = errno;
    return -1;
  }
  if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // O_NOATIME keeps a capture from touching access times where the process may ask it.
  int fd = open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat after;
  if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    close(fd);
    err = EAGAIN;  // replaced in between
    return -1;
  }
  return fd;
}

// Where the file system reports immutable, append-only and no-dump through statx, one
// call answers the flags without opening the item. Answers false when it does not
// (the caller asks the item itself), true with `err` 0 or the errno of reaching it.
bool readFlagsFromStatx(int dirfd, const std::string& path, uint32_t& flags, int& err) {
  struct statx info;
  if (statx(dirfd, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE, &info) != 0) {
    err = errno;
    return err != ENOSYS;
  }
  err = 0;
  const std::optional<uint32_t> found = fileFlagsOfStatus(info);
  if (found) flags = *found;
  return found.has_value();
}

}  // namespace

std::optional<uint32_t> fileFlagsOfStatus(const struct statx& info) {
  constexpr uint64_t kFlagAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP;
  if (!S_ISREG(info.stx_mode) && !S_ISDIR(info.stx_mode)) return 0;  // carries no flags
  if ((info.stx_attributes_mask & kFlagAttributes) != kFlagAttributes) return std::nullopt;
  uint32_t flags = 0;
  if (info.stx_attributes & STATX_ATTR_IMMUTABLE) flags |= kSFImmutable;
  if (info.stx_attributes & STATX_ATTR_APPEND) flags |= kSFAppend;
  if (info.stx_attributes & STATX_ATTR_NODUMP) flags |= kUFNoDump;
  return flags;
}

uint32_t representableFileFlags(uint32_t flags) { return recordFlagsForInode(inodeFlagsForRecord(flags)); }

int readFileFlags(const std::string& path, uint32_t& flags) { return readFileFlagsAt(AT_FDCWD, path, path, flags); }

int readFileFlagsAt(int dirfd, const std::string& name, const std::string& path, uint32_t& flags) {
  flags = 0;
  int err = 0;
  if (dirfd < 0 && dirfd != AT_FDCWD) return readFileFlagsAt(AT_FDCWD, path, path, flags);
  if (readFlagsFromStatx(dirfd, name, flags, err)) return err;
  int fd = openForFlags(path, err);
  if (fd < 0) return err;
  int inode = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inode) != 0) {
    err = errno;
    close(fd);
    return flagsNotSupported(err) ? 0 : err;
  }
  close(fd);
  flags = recordFlagsForInode(inode);
  return 0;
}

int writeFileFlags(const std::string& path, uint32_t flags) {
  const int wanted = inodeFlagsForRecord(flags);
  int err = 0;
  int fd = openForFlags(path, err);
  if (fd < 0) {
    if (err == 0 && wanted != 0) return ENOTSUP;  // links, devices and pipes keep none
    return err;
  }
  int inode = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inode) != 0) {
    err = errno;
    close(fd);
    if (flagsNotSupported(err)) return wanted != 0 ? ENOTSUP : 0;
    return err;
  }
  const int updated = (inode & ~kManagedInodeFlags) | wanted;
  if (updated != inode && ioctl(fd, FS_IOC_SETFLAGS, &updated) != 0) {
    err = errno;
    close(fd);
    return flagsNotSupported(err) ? ENOTSUP : err;
  }
  close(fd);
  return 0;
}

}  // namespace kavrell
