/*
 * Appends log lines to a file through one descriptor, which is opened on demand and guarded by
 * fileMutex_. logCString() opens the file if needed and writes under a single hold of that mutex,
 * so suspend() and rotateLogKeeping() can close the file between lines but not within one. When
 * opening or writing fails, the system log gets the message and the shared logger is released,
 * instead of the caller seeing an exception.
 */
#include "foundation/FileLogr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "platform/SystemLog.h"

namespace kavrell {

namespace {
// The current file and the copies .1 to .9.
constexpr size_t kLogFileCount = 10;
}

FileLogr::FileLogr(Private, std::optional<std::string> folder, bool reactsToRotations)
    : RotatingLogr(reactsToRotations), folder_(std::move(folder)) {}

FileLogr::~FileLogr() {
  // Comes before the descriptor is closed, since a line written afterwards would open the file
  // again.
  stopQueue();
  std::lock_guard<std::mutex> lock(fileMutex_);
  closeDescriptor();
}

std::shared_ptr<FileLogr> FileLogr::make() {
  auto logger = std::make_shared<FileLogr>(Private{}, std::nullopt);
  logger->open();
  return logger;
}

std::shared_ptr<FileLogr> FileLogr::makeInFolder(const std::string& folder) {
  auto logger = std::make_shared<FileLogr>(Private{}, folder);
  logger->open();
  return logger;
}

std::string FileLogr::logFolder() {
  if (folder_) {
    KLPosixPath(*folder_).create();
    return *folder_;
  }
  KLSubPath folder("Kavrell", KLPath::userLogsPath());
  folder.create();
  return folder.path();
}

// Only builds names and touches no disk. A count of 3 for "/logs" or "/logs/" gives
// /logs/Kavrell.log, /logs/Kavrell.log.1 and /logs/Kavrell.log.2.
std::vector<std::string> FileLogr::logFilePaths(size_t count, const std::string& folder) {
  std::vector<std::string> paths;
  if (count == 0) return paths;
  std::string current = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + "Kavrell.log";
  paths.push_back(current);
  for (size_t n = 1; n < count; ++n) paths.push_back(current + "." + std::to_string(n));
  return paths;
}

// Unlike the static overload this goes through logFolder(), so asking for paths can create the
// folder or raise.
std::vector<std::string> FileLogr::logFilePaths(size_t count) { return logFilePaths(count, logFolder()); }

std::string FileLogr::currentLogFilePath() { return logFilePaths(1).front(); }

std::vector<std::string> FileLogr::logFiles() {
  std::vector<std::string> files;
  for (const auto& path : logFilePaths(kLogFileCount)) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) files.push_back(path);
  }
  return files;
}

std::string FileLogr::destinationName() { return currentLogFilePath(); }

bool FileLogr::isOpen() const {
  std::lock_guard<std::mutex> lock(fileMutex_);
  return fileRef_ != -1;
}

// Does not close a descriptor already held. The adopted one belongs to the logger from here on and
// is closed by closeDescriptor().
void FileLogr::adoptDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  fileRef_ = fd;
}

void FileLogr::open() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  openLocked();
}

// The caller holds fileMutex_, which is not recursive; calling open() from here would deadlock.
void FileLogr::openLocked() {
  if (fileRef_ != -1) return;
  std::string path = currentLogFilePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    // Kept because writing to the system log can change errno; it is put back before the exception
    // is made.
    int err = errno;
    SystemLog::write(SystemLog::Type::Error, "open('" + path + "') errno=" + std::to_string(err));
    errno = err;
    throw KLException::ioErrnoWithReason("cannot open log file").setStrPath(path);
  }
  fileRef_ = fd;
}

void FileLogr::closeDescriptor() {
  if (fileRef_ == -1) return;
  if (::close(fileRef_) != 0) {
    SystemLog::write(SystemLog::Type::Error, "close('" + destinationName() + "') errno=" + std::to_string(errno));
  }
  // Reset even when close() failed: the number may already belong to another file, so it must not
  // be closed twice.
  fileRef_ = -1;
}

// Does not hold lines back by itself: the next logCString() opens the file again.
void FileLogr::suspend() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  closeDescriptor();
}

void FileLogr::resume() { open(); }

void FileLogr::close() {
  RotatingLogr::close();
  suspend();
}

void FileLogr::flush() {
  Logr::flush();
  // Runs on the logger queue, so lines queued earlier are written before the fsync.
  syncOnLoggerQueue([this] {
    std::lock_guard<std::mutex> lock(fileMutex_);
    // Advisory: the log promises no durability and logging must never fail its caller;
    // the system log hears of it, since this file cannot tell of its own failure.
    if (fileRef_ != -1 && ::fsync(fileRef_) != 0) {
      SystemLog::write(SystemLog::Type::Error, "fsync('" + destinationName() + "') errno=" + std::to_string(errno));
    }
  });
}

void FileLogr::logCString(const char* text) {
  struct iovec parts[2];
  parts[0].iov_base = const_cast<char*>(text);
  parts[0].iov_len = strlen(text);
  parts[1].iov_base = const_cast<char*>("\n");
  parts[1].iov_len = 1;
  ssize_t written = -1;
  int err = 0;
  bool opened = false;
  {
    // Opened and written under one hold: a rotation closing the file in between would
    // otherwise drop the line without a word.
    std::lock_guard<std::mutex> lock(fileMutex_);
    try {
      openLocked();
      opened = fileRef_ != -1;
    } catch (const std::exception&) {
    }
    if (opened) {
      do {
        written = ::writev(fileRef_, parts, 2);
      } while (written < 0 && errno == EINTR);
      // Saved at once, before the unlock and later calls can change errno.
      if (written < 0) err = errno;
    }
  }
  // The failed open has already been reported by openLocked(), so no second message is written.
  // The release happens outside the lock, because closing this logger takes fileMutex_ again.
  if (!opened) {
    releaseSharedLoggerAfterFailure();
    return;
  }
  if (written < 0) {
    SystemLog::write(SystemLog::Type::Error, "write('" + destinationName() + "') errno=" + std::to_string(err));
    releaseSharedLoggerAfterFailure();
  }
}

// Works from the oldest copy down, so each rename finds its target free or outdated. With keep 3,
// .9 to .3 are removed, then .2 becomes .3, .1 becomes .2 and the current file becomes .1. With
// keep 0 the numbered copies go and the current file stays.
void FileLogr::rotateLogKeeping(unsigned keep) {
  // An open descriptor would follow the renamed file, and new lines would land in the old copy.
  suspend();
  auto paths = logFilePaths(kLogFileCount);
  for (size_t i = kLogFileCount - 1; i >= 1; --i) {
    // Single removals and moves may fail (missing copies); the rest goes on.
    if (i >= keep) ::unlink(paths[i].c_str());
    if (i <= keep) ::rename(paths[i - 1].c_str(), paths[i].c_str());
  }
}

}  // namespace kavrell
