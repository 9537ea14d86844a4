/*
 * Reads item attributes through statx and folder entries through raw getdents64 calls. Failures
 * come back as errno values: directly from the stat functions, through error() from the batch
 * reader, and negated from the counting function, which is built on that reader. The reader
 * neither opens nor closes the descriptor it is given, and the names it hands out point into its
 * buffer.
 */
#include "platform/BulkAttributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileFlags.h"

namespace kavrell {

namespace {

// Must match the kernel's record layout field for field, since the buffer is read through it. The
// name is zero-terminated, and d_reclen gives the distance to the next record.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

timespec toTimespec(const struct statx_timestamp& t) {
  timespec out{};
  out.tv_sec = t.tv_sec;
  out.tv_nsec = t.tv_nsec;
  return out;
}

void fill(const struct statx& sx, ItemAttributes& out) {
  out.mode = sx.stx_mode;
  out.nlink = sx.stx_nlink;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  out.ino = sx.stx_ino;
  out.size = sx.stx_size;
  out.blocks = sx.stx_blocks;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.modifyTime = toTimespec(sx.stx_mtime);
  out.changeTime = toTimespec(sx.stx_ctime);
  out.accessTime = toTimespec(sx.stx_atime);
  // The mask tells which fields were really filled; without its bit the birth time stays zero.
  out.hasBirthTime = (sx.stx_mask & STATX_BTIME) != 0;
  out.birthTime = out.hasBirthTime ? toTimespec(sx.stx_btime) : timespec{};
#ifdef STATX_ATTR_MOUNT_ROOT
  // The attributes mask tells whether the bit is reported at all, so false in isMountRoot means
  // "no" only when mountRootKnown is true.
  out.mountRootKnown = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  out.isMountRoot = out.mountRootKnown && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  out.fileFlags = fileFlagsOfStatus(sx);
}

int doStatx(int dirfd, const std::string& path, unsigned mask, struct statx& sx) {
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  // Without this flag an empty path fails with ENOENT instead of describing dirfd.
  if (path.empty()) flags |= AT_EMPTY_PATH;
  if (statx(dirfd, path.c_str(), flags, mask, &sx) != 0) return errno;
  return 0;
}

}  // namespace

unsigned bulkAttributeMask() { return STATX_BASIC_STATS | STATX_BTIME; }

int statItem(int dirfd, const std::string& path, ItemAttributes& out) {
  struct statx sx;
  if (int err = doStatx(dirfd, path, bulkAttributeMask(), sx)) return err;
  fill(sx, out);
  return 0;
}

// Only the type was asked for, so callers should rely on the type bits of mode and not on its
// permissions.
int statItemType(int dirfd, const std::string& path, uint32_t& mode) {
  struct statx sx;
  if (int err = doStatx(dirfd, path, STATX_TYPE, sx)) return err;
  mode = sx.stx_mode;
  return 0;
}

DirectoryBatchReader::DirectoryBatchReader(int fd, size_t bufferSize)
    : fd_(fd), ownBuffer_(bufferSize), buffer_(ownBuffer_.data()), size_(bufferSize) {}

DirectoryBatchReader::DirectoryBatchReader(int fd, char* buffer, size_t size) : fd_(fd), buffer_(buffer), size_(size) {}

bool DirectoryBatchReader::nextBatch(std::vector<Entry>& entries) {
  entries.clear();
  // A batch may hold nothing but "." and "..", so reading goes on until a name is left, the end is
  // reached or a call fails. A true answer thus comes with at least one entry.
  while (entries.empty()) {
    long n = syscall(SYS_getdents64, fd_, buffer_, size_);
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) return false;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buffer_ + pos);
      std::string_view name(d->d_name);
      if (name != "." && name != "..") entries.push_back(Entry{name, d->d_type});
      pos += d->d_reclen;
    }
  }
  return true;
}

int64_t countDirectoryEntries(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DirectoryBatchReader reader(fd);
  std::vector<DirectoryBatchReader::Entry> entries;
  int64_t count = 0;
  while (reader.nextBatch(entries)) count += int64_t(entries.size());
  // The reader has kept the errno of its own failure, so the close below cannot overwrite it.
  int err = reader.error();
  close(fd);
  return err ? -err : count;
}

}  // namespace kavrell
