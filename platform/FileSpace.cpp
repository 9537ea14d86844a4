/*
 * Changes and inspects how a file's blocks are laid out. The two allocating functions check their
 * range first, because a value above INT64_MAX would turn negative as off_t, and then hand it to
 * fallocate. The two inspecting functions ask the kernel through the descriptor and keep no state
 * between calls.
 */
#include "platform/FileSpace.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/FileCalls.h"

namespace kavrell {

namespace {

bool fitsOffset(uint64_t value) { return value <= static_cast<uint64_t>(INT64_MAX); }

}  // namespace

int punchHole(int fd, uint64_t position, uint64_t length) {
  if (!fitsOffset(position) || !fitsOffset(length)) {
    errno = EINVAL;
    return -1;
  }
  // fallocate refuses a zero length with EINVAL, but punching nothing counts as success here;
  // preallocate keeps the refusal.
  if (length == 0) return 0;
  return FileCalls::current().fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                        static_cast<off_t>(position), static_cast<off_t>(length));
}

int preallocate(int fd, uint64_t position, uint64_t length, bool keepSize) {
  if (!fitsOffset(position) || !fitsOffset(length) || length == 0) {
    errno = EINVAL;
    return -1;
  }
  return FileCalls::current().fallocate(fd, keepSize ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(position),
                                        static_cast<off_t>(length));
}

int64_t allocatedBytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int physicalExtent(int fd, uint64_t position, uint64_t length, PhysicalExtent& extent) {
  if (length == 0) length = 1;
  // Room for one extent record after the header.
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  std::memset(buffer, 0, sizeof buffer);
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_start = position;
  map->fm_length = length;
  // Has the file's dirty data written out first, so blocks still awaiting allocation can get their
  // place before the map is read.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
  if (map->fm_mapped_extents == 0) {
    extent = {-1, length};  // all hole (or past the end)
    return 0;
  }
  const struct fiemap_extent& found = map->fm_extents[0];
  // The first extent begins after the position, so a hole comes first: position 4096, length 16384
  // and an extent at 12288 give a hole of 8192 bytes.
  if (found.fe_logical > position) {
    extent = {-1, std::min<uint64_t>(length, found.fe_logical - position)};
    return 0;
  }
  if (found.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DELALLOC |
                        FIEMAP_EXTENT_ENCODED)) {
    errno = ENXIO;
    return -1;
  }
  // Cannot wrap, as fe_logical is at most position here. An extent at 0 of 65536 bytes, asked at
  // 4096, leaves 61440 contiguous bytes before clipping to length.
  uint64_t into = position - found.fe_logical;
  if (into >= found.fe_length) {
    extent = {-1, length};
    return 0;
  }
  extent.deviceOffset = static_cast<int64_t>(found.fe_physical + into);
  extent.contiguousBytes = std::min<uint64_t>(length, found.fe_length - into);
  return 0;
}

}  // namespace kavrell
