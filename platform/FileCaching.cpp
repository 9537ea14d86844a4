#include "platform/FileCaching.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/FileCalls.h"

namespace kavrell {

namespace {

int advise(int fd, off_t position, off_t length, int advice) {
  int err = ::posix_fadvise(fd, position, length, advice);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace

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

int syncData(int fd) { return FileCalls::current().fdatasync(fd); }

int syncFull(int fd) { return FileCalls::current().fsync(fd); }

}  // namespace kavrell
