// AccessSemaphore: flock on ".semaphore", or exclusive creation where files cannot be locked.
#include "repository/package/AccessSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

int posixErrorOf(const KLException& e) {
  auto it = e.details().find("POSIXErr");
  return it != e.details().end() && it->second.isNumber() ? int(it->second.intValue()) : 0;
}

bool isLockRefusal(const KLException& e) {
  int err = posixErrorOf(e);
  return err == EWOULDBLOCK || err == EAGAIN;
}

}  // namespace

AccessSemaphore::AccessSemaphore(WBPathRef path, bool useFileLocks, Timing timing)
    : path_(std::move(path)), useFileLocks_(useFileLocks), timing_(timing) {}

AccessSemaphore::~AccessSemaphore() {
  if (!held_) return;
  try {
    unlock();
  } catch (const std::exception& e) {
    Logr::log(kLogCurious, Logr::log(kLogCurious, "cannot give up distributed lock"), e);
  }
}

bool AccessSemaphore::tryLock() {
  if (held_) return true;
  held_ = useFileLocks_ ? tryFileLock() : tryExclusiveCreate();
  return held_;
}

bool AccessSemaphore::tryFileLock() {
  // A holder unlinks the file before it unlocks, so a lock on an unlinked file is none:
  // look again at once, as the path is free then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto content = WBFileContent::contentOfPathObject(path_);
    try {
      content->createAndOpen(O_RDWR | WBFileContent::kExclusiveLockRequest, 0664);
    } catch (const KLException& e) {
      if (isLockRefusal(e)) return false;
      throw;
    }
    struct stat atPath {};
    const struct stat* locked = content->stat();
    if (locked && ::lstat(path_->path().c_str(), &atPath) == 0 && atPath.st_dev == locked->st_dev &&
        atPath.st_ino == locked->st_ino) {
      content_ = content;
      return true;
    }
    content->closeReturningException();
  }
  return false;
}

bool AccessSemaphore::tryExclusiveCreate() {
  auto content = WBFileContent::contentOfPathObject(path_);
  try {
    content->createAndOpen(O_RDWR | O_EXCL, 0664);
  } catch (const KLException& e) {
    if (posixErrorOf(e) == EEXIST) return false;
    throw;
  }
  content->close();
  content_ = content;
  return true;
}

bool AccessSemaphore::lock(const char* method) {
  if (tryLock()) return true;
  for (unsigned retries = 1; retries <= timing_.giveUpAfterRetries; ++retries) {
    std::this_thread::sleep_for(timing_.retryInterval);
    if (tryLock()) return true;
    if (retries == timing_.breakAfterRetries) {
      Logr::debugFormat("%s breaking distLock after %u tries", method, retries);
      breakLock();
    }
  }
  return false;
}

void AccessSemaphore::unlock() {
  if (!held_) return;
  held_ = false;
  auto content = std::move(content_);
  content_.reset();
  // Unlinked while still locked: whoever opened the old file sees that it is gone. A
  // path that names another file now (this lock was broken and taken again) stays.
  struct stat atPath {};
  const struct stat* mine = content->isOpen() ? content->stat() : nullptr;
  bool stillMine = !useFileLocks_ || (mine && ::lstat(path_->path().c_str(), &atPath) == 0 &&
                                       atPath.st_dev == mine->st_dev && atPath.st_ino == mine->st_ino);
  if (stillMine) path_->tryToDeleteFile();
  if (content->isOpen()) content->close();
}

void AccessSemaphore::breakLock() { path_->tryToDeleteFile(); }

}  // namespace kavrell
