/*
 * Turns caching requests into kernel advice on an open descriptor, and finds uncached pages by
 * mapping a range and asking mincore about it. The run finder and the range drop both round
 * outward to whole pages, so runs from the first can be handed to the second unchanged.
 */
#include "platform/FileCaching.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileCalls.h"
#include "platform/MemoryPages.h"

namespace kavrell {

namespace {

// posix_fadvise returns its error number and leaves errno alone; this moves it there, so a bad
// descriptor gives -1 with EBADF.
int advise(int fd, off_t position, off_t length, int advice) {
  int err = ::posix_fadvise(fd, position, length, advice);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace

// Offset 0 with length 0 covers the whole file. The normal advice also restores default
// read-ahead, so setReadAheadAdvice has to come after it to last.
int setCachingAdvice(int fd, bool caching) {
  if (caching) return advise(fd, 0, 0, POSIX_FADV_NORMAL);
  // Drop what is cached now and ask that new pages not be kept.
  if (advise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return -1;
  return advise(fd, 0, 0, POSIX_FADV_NOREUSE);
}

int setReadAheadAdvice(int fd, bool readAhead) {
  return advise(fd, 0, 0, readAhead ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
}

int adviseWillNeed(int fd, uint64_t position, uint64_t length) {
  if (position > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return advise(fd, static_cast<off_t>(position), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

int uncachedRuns(int fd, uint64_t position, uint64_t length, std::vector<FilePageRun>& runs) {
  const uint64_t page = memoryPageSize();
  const uint64_t first = position / page * page;
  if (length == 0) return 0;
  if (position > static_cast<uint64_t>(INT64_MAX) - length) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t pages = (position + length - first + page - 1) / page;
  // mmap needs a page-aligned offset, hence `first`. Mapping alone reads no page, so it does not
  // disturb the answer.
  void* mapped = ::mmap(nullptr, size_t(pages * page), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
  if (mapped == MAP_FAILED) return -1;
  std::vector<unsigned char> resident(size_t(pages), 0);
  const int answer = ::mincore(mapped, size_t(pages * page), resident.data());
  // Saved before munmap, which may overwrite it.
  const int err = errno;
  ::munmap(mapped, size_t(pages * page));
  if (answer != 0) {
    errno = err;
    return -1;
  }
  for (uint64_t i = 0; i < pages; ++i) {
    if (resident[size_t(i)] & 1) continue;
    const uint64_t at = first + i * page;
    // Neighbouring pages merge: with only pages 2 and 5 of 8 cached, the runs are pages 0-1, 3-4
    // and 6-7.
    if (!runs.empty() && runs.back().position + runs.back().length == at) {
      runs.back().length += page;
    } else {
      runs.push_back({at, page});
    }
  }
  return 0;
}

int dropCachedRange(int fd, uint64_t position, uint64_t length) {
  if (position > static_cast<uint64_t>(INT64_MAX) / 2 || length > static_cast<uint64_t>(INT64_MAX) / 2) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;  // for the kernel a length of 0 means "to the end"
  // The kernel keeps pages the range covers only in part: widen it to whole pages.
  const uint64_t page = memoryPageSize();
  // With 4096-byte pages, position 5000 and length 10 give 4096 to 8192, so the other bytes of
  // that page leave the cache too.
  const uint64_t first = position / page * page;
  const uint64_t end = (position + length + page - 1) / page * page;
  return advise(fd, static_cast<off_t>(first), static_cast<off_t>(end - first), POSIX_FADV_DONTNEED);
}

int syncData(int fd) { return FileCalls::current().fdatasync(fd); }

int syncFull(int fd) { return FileCalls::current().fsync(fd); }

}  // namespace kavrell
