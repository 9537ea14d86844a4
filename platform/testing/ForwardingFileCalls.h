// ForwardingFileCalls: file calls that pass every call on to the real ones. A test's
// fault or probe derives from it and overrides only the calls it watches.
#pragma once

#include "platform/FileCalls.h"

namespace kavrell::testing {

// Each override hands its arguments to the same call of real() and returns the result at once, so
// whatever errno that call leaves reaches the caller. No override goes through another one: a
// fault placed in write does not touch pwrite.
class ForwardingFileCalls : public FileCalls {
 public:
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  // Both name and path are passed on, so a derived probe can pick its call by either.
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    return real().openAt(dirfd, name, path, flags, mode);
  }
  int close(int fd) override { return real().close(fd); }
  ssize_t read(int fd, void* buffer, size_t length) override { return real().read(fd, buffer, length); }
  ssize_t write(int fd, const void* data, size_t length) override { return real().write(fd, data, length); }
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override {
    return real().pread(fd, buffer, length, position);
  }
  ssize_t pwrite(int fd, const void* data, size_t length, off_t position) override {
    return real().pwrite(fd, data, length, position);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return real().lseek(fd, offset, whence); }
  // A test that fails or counts every sync has to override fdatasync as well.
  int fsync(int fd) override { return real().fsync(fd); }
  int fdatasync(int fd) override { return real().fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return real().ftruncate(fd, length); }
  int fallocate(int fd, int mode, off_t position, off_t length) override {
    return real().fallocate(fd, mode, position, length);
  }
  int rename(const char* from, const char* to) override { return real().rename(from, to); }
  int exchange(const char* a, const char* b) override { return real().exchange(a, b); }
  // Sees plain unlink only; removeGoneWriters deletes through unlinkAt, which a probe of that
  // sweep has to override itself.
  int unlink(const char* path) override { return real().unlink(path); }
};

}  // namespace kavrell::testing
