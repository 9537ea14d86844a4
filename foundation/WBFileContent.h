// WBFileContent: the one object through which the system reads and writes the bytes
// of a file: positioned and sequential reads and writes on a descriptor, whole-file
// reads and writes, memory mapping, advisory locking at open time, preallocation, zero
// filling, block-by-block re-reading that survives bad sectors, and the file-level
// operations that keep the object naming the right file (move, swap, delete).
//
// Every read, write, sync, truncation, allocation and exchange goes through
// FileCalls::current(), so tests can put faults underneath.
//
// Locks taken at open belong to the open file description (flock for the lock "in the
// open call", OFD record locks for the advisory lock), never to the process.
//
// Ownership and threads: held by std::shared_ptr. The object is not thread-safe except
// for setPathObject() and volumeInfo(), which lock, and the calls that only read: the
// positioned reads, eof(), re-reads and their brackets, which threads may make at once
// (positioned calls and eof() never touch the shared position). Callers that share one
// object for anything else take coordinateLock() around their use.
// The destructor closes the file (logging a failure); a subclass that overrides close()
// must close in its own destructor, since the base destructor cannot reach the override.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileRange.h"
#include "foundation/WBPath.h"

namespace kavrell {

class WBFileInfo;
class WBVolumeInfo;
class WBFileContent;
using WBFileContentRef = std::shared_ptr<WBFileContent>;

// Decides, per volume, whether locks are taken. A method answering nullopt stands for a
// delegate without that method: the volume's own capability decides.
class WBFileContentLockingDelegate {
 public:
  virtual ~WBFileContentLockingDelegate() = default;
  // Lock "through the open call" (flock right after the open).
  virtual std::optional<bool> useFileLockingOnVolume(const WBVolumeInfo& volume) {
    (void)volume;
    return std::nullopt;
  }
  // Lock through a whole-file OFD record lock after the open.
  virtual std::optional<bool> useAdvisoryLockingOnVolume(const WBVolumeInfo& volume) {
    (void)volume;
    return std::nullopt;
  }
};

// Where a range of the file lies on its device.
struct WBPhysicalAllocation {
  uint32_t flags = 0;
  int64_t contiguousBytes = 0;  // bytes from the position that lie contiguous
  int64_t deviceOffset = 0;     // -1 for a hole (or an empty range)
};

class WBFileContent : public std::enable_shared_from_this<WBFileContent> {
 public:
  // Open flags: POSIX open flags in the low 16 bits, lock requests above them.
  static constexpr uint64_t kOpenFlagsMask = 0xFFFF;
  static constexpr uint64_t kSharedLockRequest = 0x10000;
  static constexpr uint64_t kExclusiveLockRequest = 0x20000;
  // Recorded in openFlags() when the lock was taken "in the open" (flock).
  static constexpr uint64_t kSharedLockTaken = 0x10;
  static constexpr uint64_t kExclusiveLockTaken = 0x20;

  explicit WBFileContent(WBPathRef path);
  virtual ~WBFileContent();
  WBFileContent(const WBFileContent&) = delete;
  WBFileContent& operator=(const WBFileContent&) = delete;

  // ---- Creation and identity ----
  static WBFileContentRef contentOfPathObject(WBPathRef path);
  static WBFileContentRef contentOfPath(const std::string& path);
  static WBFileContentRef contentOfCPath(const char* path);
  // An unopened object of the same class on the same path, keeping the locking
  // delegate and the auto-delete setting.
  virtual WBFileContentRef copy() const;
  // An unopened object of the same class on another path.
  virtual WBFileContentRef cloneAtPath(WBPathRef path) const;
  // The contents that belong to this one (subclasses answer their companion files).
  virtual std::vector<WBFileContentRef> companionContent() const { return {}; }
  // This content's path, then depth first the paths of every companion.
  std::vector<WBPathRef> contentPaths() const;

  WBPathRef pathObject() const;
  void setPathObject(WBPathRef path);
  // The file's volume, fetched on first use and kept until the path changes.
  std::shared_ptr<WBVolumeInfo> volumeInfo() const;
  std::string name() const { return pathObject()->name(); }
  std::string path() const { return pathObject()->path(); }
  bool exists() const { return pathObject()->exists(); }
  std::shared_ptr<WBFileInfo> fileInfo() const;
  int fd() const { return fd_; }
  // fstat of the open descriptor, kept until flushStat() or close; null on failure.
  const struct stat* stat();
  void flushStat() { stat_.reset(); }

  // ---- State ----
  bool isOpen() const { return fd_ >= 0; }
  bool isReadable() const;
  bool isWritable() const;
  bool isLocked() const { return (openFlags_ & (kSharedLockRequest | kExclusiveLockRequest)) != 0; }
  uint64_t openFlags() const { return openFlags_; }
  uint64_t reopenFlags() const { return reopenFlags_; }
  void* mapped() const { return mapped_; }
  uint64_t mappedSize() const { return mappedSize_; }
  std::mutex& coordinateLock() const { return coordinateLock_; }
  bool autoDelete() const { return autoDelete_; }
  void setAutoDelete(bool on) { autoDelete_ = on; }
  std::shared_ptr<WBFileContentLockingDelegate> lockingDelegate() const { return lockingDelegate_.lock(); }
  void setLockingDelegate(const std::shared_ptr<WBFileContentLockingDelegate>& delegate) {
    lockingDelegate_ = delegate;
  }
  static bool autoFixEffectiveOwnership();
  static void setAutoFixEffectiveOwnership(bool on);

  // For opens made with O_NOFOLLOW | O_NONBLOCK (a pipe never holds them up): 0 when the
  // descriptor is a regular file, its O_NONBLOCK cleared unless `keepNonBlocking`; else
  // the errno of the failed call, or ENOTSUP for anything but a regular file.
  static int keepOnlyRegularFile(int fd, bool keepNonBlocking);
  // The failure of an open that found anything but a regular file in the path's last
  // step (ELOOP for a link, ENXIO for a pipe without reader or a socket, ENOTSUP from
  // keepOnlyRegularFile); none for other failures.
  static std::optional<KLException> notRegularFileFailure(int err, const std::string& path);
  // A failed write as the user sees it: "<reason>: <path> (<system's text for err>)",
  // with the errno and the path in the details too.
  static KLException writeFailure(int err, const std::string& reason, const std::string& path);

  // ---- Opening and closing ----
  // Opens an existing file; "cannot open file" / "cannot lock file" on failure.
  virtual void open(uint64_t flags);
  void openForReading() { open(O_RDONLY); }
  // Takes over a descriptor of this content's file that the caller opened with checks
  // of its own (`flags` as for open(), without lock requests); closed like an opened one.
  // `status`, when given, is the descriptor's fstat the caller made, kept as stat().
  void adoptDescriptor(int fd, uint64_t flags, const struct stat* status = nullptr);
  // Opens, creating the file when missing; "cannot open or create file" on failure.
  virtual void createAndOpen(uint64_t flags, mode_t access);
  // The same for the entry `name` of the open folder `dirfd`, reached in one step from the
  // descriptor; this content's path names that entry in what is reported.
  void openAt(int dirfd, const std::string& name, uint64_t flags);
  void createAndOpenAt(int dirfd, const std::string& name, uint64_t flags, mode_t access);
  void openForUpdating() { createAndOpen(O_RDWR, 0664); }
  // Unmaps, unlocks, closes; deletes the file with auto-delete. Raises "problem closing file".
  virtual void close();
  std::optional<KLException> closeReturningException();
  // Closes and logs a failure instead of raising; the line made, null when the close succeeded.
  LogLine closeLogging(int classification, const std::optional<std::string>& message);

  // ---- Positions and length ----
  uint64_t position();
  void setPosition(uint64_t position);
  uint64_t setPosition(int64_t offset, int whence);
  // The file's length (0 for an unopened missing file).
  virtual uint64_t eof();
  virtual void setEof(uint64_t length);
  void setEOFAtMark() { setEof(position()); }
  // Bytes allocated on the volume.
  uint64_t physicalSize();
  // The device extent at the position, up to `end` (or the end of the file when `end`
  // is not past the position). Linux answers through the FIEMAP ioctl, which is the API
  // named when it fails.
  WBPhysicalAllocation physicalAllocationAtPosition(uint64_t position, uint64_t end);

  // ---- Reading and writing (bytes done; a partial transfer is returned as it is) ----
  virtual size_t readAtPosition(uint64_t position, void* buffer, size_t length);
  virtual size_t readAtPosition(uint64_t position, void* buffer, size_t length, const std::string& reason);
  virtual size_t readIntoBuffer(void* buffer, size_t length);
  virtual size_t readIntoBuffer(void* buffer, size_t length, const std::string& reason);
  virtual size_t writeAtPosition(uint64_t position, const void* data, size_t length);
  virtual size_t writeAtPosition(uint64_t position, const void* data, size_t length, const std::string& reason);
  virtual size_t writeData(const void* data, size_t length);
  virtual size_t writeData(const void* data, size_t length, const std::string& reason);
  std::vector<uint8_t> readWhole();
  void writeWholeData(const std::vector<uint8_t>& data);
  // Writes zeros; stops early (answering less) once the deadline has passed.
  uint64_t writeZerosAtPosition(uint64_t position, uint64_t length,
                                std::optional<std::chrono::system_clock::time_point> deadline);
  uint64_t writeZerosAtPosition(uint64_t position, uint64_t length) {
    return writeZerosAtPosition(position, length, std::nullopt);
  }

  // ---- Re-reading block by block ----
  virtual void beginRereading();
  void endRereading();
  // Brackets nest and may overlap across threads: re-read mode lasts while one is open.
  bool isRereading() const { return openRereads_.load() > 0; }
  virtual std::unique_ptr<WBFileRangeMap> rereadAtPosition(uint64_t position, void* buffer, size_t length);
  size_t reread_Position(uint64_t position, void* buffer, size_t length, WBFileRangeMap& map);

  // ---- Syncing (a failure raises "IO": the written data cannot be trusted after it) ----
  // Data reach the device (fdatasync).
  virtual void flush();
  // Data and metadata reach the device (fsync).
  void flushSynchronous();

  // ---- Caching and space (tuning: failures are logged, never raised) ----
  bool caching() const { return !noCaching_; }
  void setCaching(bool on);
  bool readingAhead() const { return readingAhead_; }
  void setReadingAhead(bool on);
  bool canPreallocate() const;
  bool shouldPreallocate() const;
  void preallocateSpace(uint64_t bytes);
  void* map();
  void unmap() { unmapSynchronous(true); }
  void unmapSynchronous(bool sync);

  // ---- File operations ----
  void moveToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                       bool overwriting);
  virtual void moveTo(const std::string& target, bool overwriting);
  // Exchanges the two files, then the two objects' paths (each keeps its descriptor).
  virtual void swapWith(WBFileContent& other);
  virtual bool tryToDeleteFile();
  virtual void deleteFile();
  // Gives the open file to the working user when running privileged as root.
  void setEffectiveOwner();

 protected:
  // The IO exception of a failing call on this file: reason, errno, path.
  KLException ioError(int err, const std::string& reason) const;

 private:
  void refuseSecondOpen() const;
  bool wantsFileLocking(const WBVolumeInfo& volume) const;
  bool wantsAdvisoryLocking(const WBVolumeInfo& volume) const;
  // Opens `name` of `dirfd` (AT_FDCWD and null: this content's path).
  void openDescriptor(int dirfd, const char* name, uint64_t flags, int extraFlags, mode_t access, const char* reason,
                      bool created);
  void lockAfterOpen(uint64_t flags, const char* openReason, bool created, mode_t access);

  mutable std::mutex pathLock_;
  WBPathRef pathObj_;
  mutable std::shared_ptr<WBVolumeInfo> volInfo_;
  std::unique_ptr<struct stat> stat_;
  int fd_ = -1;
  uint64_t openFlags_ = 0;
  bool noCaching_ = false;
  bool readingAhead_ = true;
  std::atomic<int> openRereads_{0};
  bool autoDelete_ = false;
  bool recordLocked_ = false;
  std::weak_ptr<WBFileContentLockingDelegate> lockingDelegate_;
  uint64_t reopenFlags_ = 0;
  void* mapped_ = nullptr;
  uint64_t mappedSize_ = 0;
  mutable std::mutex coordinateLock_;
};

// Raw I/O on a content's descriptor, for subclasses that must bypass their own
// overrides. Each raises "IO" with the reason, the path, the API and, where they have
// them, Position and Length.
// pread: bytes read (> 0); 0 bytes raises with the flag ".EOF".
size_t WBReadFileAtPos(const WBFileContent& content, uint64_t position, size_t length, void* buffer,
                       const std::string& reason);
// pread: bytes read, 0 at the end of the file.
size_t WBReadFileOrEOFAtPos(const WBFileContent& content, uint64_t position, size_t length, void* buffer,
                            const std::string& reason);
// read at the current position: as WBReadFileAtPos.
size_t WBReadFile(const WBFileContent& content, size_t length, void* buffer, const std::string& reason);
size_t WBWriteFileAtPos(const WBFileContent& content, uint64_t position, size_t length, const void* data,
                        const std::string& reason);
size_t WBWriteFile(const WBFileContent& content, size_t length, const void* data, const std::string& reason);

}  // namespace kavrell
