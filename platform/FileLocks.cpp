/*
 * Takes and drops whole-file locks of two kinds, each through one system call that is repeated
 * when a signal interrupts a waiting request.
 */
#include "platform/FileLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kavrell {

namespace {

int setRecordLock(int fd, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required for OFD locks
  int result;
  do {
    result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR && wait);
  // On Linux EAGAIN and EWOULDBLOCK share one number, so this rewrites only EACCES; callers can
  // then test a single errno for both lock kinds.
  if (result != 0 && (errno == EACCES || errno == EAGAIN)) errno = EWOULDBLOCK;
  return result;
}

}  // namespace

int lockRecord(int fd, LockKind kind, bool wait) {
  return setRecordLock(fd, kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK, wait);
}

int unlockRecord(int fd) { return setRecordLock(fd, F_UNLCK, false); }

int lockFlock(int fd, LockKind kind, bool wait) {
  int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR && wait);
  return result;
}

int unlockFlock(int fd) { return ::flock(fd, LOCK_UN); }

}  // namespace kavrell
