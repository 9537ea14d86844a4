// FileCalls: the one doorway through which archive files are opened, read, written,
// synced, truncated, allocated, renamed and removed. Every call has POSIX meaning:
// it returns what the system call returns and sets errno on failure.
//
// FileCalls::current() answers the process-wide implementation (the real one unless a
// test installed another): one atomic load and one virtual call on the real path.
// An installed implementation must outlive its installation; install() is not meant to
// race with calls in flight (tests install before they start work and restore after).
//
// FaultyFileCalls is a stand-in for tests: it fails the Nth write with a chosen errno,
// answers EIO for reads touching a byte range of a named file, fails every sync of a
// named file or folder, keeps a shadow of the
// synced content of every file it saw so that powerCut() can drop what was written
// since the last sync, and stops the process (SIGKILL) or throws FaultInjected at a
// named point. It is thread-safe (one mutex) and forwards to the real calls otherwise.
//
// For the crash sweeps it also counts the mutating calls on the files below watched
// folders (writes, syncs, truncations, allocations, renames, exchanges, removals and
// opens that create or truncate), stops the process right before the Nth of them (a
// kill, or a power cut followed by an exit), and can record them in order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrell {

class FileCalls {
 public:
  virtual ~FileCalls() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  // Opens `name` relative to the open folder `dirfd`; `path` is the item's full path,
  // by which stand-ins know the file (the real call does not use it).
  virtual int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode);
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
  virtual ssize_t write(int fd, const void* data, size_t length) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t length, off_t position) = 0;
  virtual ssize_t pwrite(int fd, const void* data, size_t length, off_t position) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fallocate(int fd, int mode, off_t position, off_t length) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // Renames the entry `from` of the open folder `dirfd` to its entry `to`, with
  // renameat2's flags (RENAME_NOREPLACE: fails with EEXIST when `to` is there);
  // `fromPath` and `toPath` are the items' full paths, by which stand-ins know them.
  virtual int renameAt(int dirfd, const char* from, const char* to, unsigned flags, const char* fromPath,
                       const char* toPath);
  // Exchanges two existing items atomically (renameat2 with RENAME_EXCHANGE).
  virtual int exchange(const char* a, const char* b) = 0;
  virtual int unlink(const char* path) = 0;
  // Removes the entry `name` (not a folder) of the open folder `dirfd`; `path` as for openAt.
  virtual int unlinkAt(int dirfd, const char* name, const char* path);
  // A named point of a multi-step operation; the real implementation does nothing.
  virtual void point(const char* name) { (void)name; }

  // The implementation in effect for the process.
  static FileCalls& current() {
    FileCalls* calls = installed_.load(std::memory_order_acquire);
    return calls ? *calls : real();
  }
  // Installs calls (nullptr: the real ones); returns the previous implementation.
  static FileCalls* install(FileCalls* calls);
  static FileCalls& real();

 private:
  // Null means the real calls: constant-initialised, so calls made while other static
  // objects are being built find a valid implementation.
  static constinit std::atomic<FileCalls*> installed_;
};

// The system calls themselves.
class RealFileCalls : public FileCalls {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t length) override;
  ssize_t write(int fd, const void* data, size_t length) override;
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override;
  ssize_t pwrite(int fd, const void* data, size_t length, off_t position) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fallocate(int fd, int mode, off_t position, off_t length) override;
  int rename(const char* from, const char* to) override;
  int exchange(const char* a, const char* b) override;
  int unlink(const char* path) override;
};

// Installs calls for the lifetime of the guard and restores the previous ones after.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(FileCalls& calls) : previous_(FileCalls::install(&calls)) {}
  ~ScopedFileCalls() { FileCalls::install(previous_); }
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls* previous_;
};

// Thrown by FaultyFileCalls at a named point armed with StopAction::Throw.
class FaultInjected : public std::runtime_error {
 public:
  explicit FaultInjected(const std::string& point) : std::runtime_error("fault injected at " + point) {}
};

class FaultyFileCalls : public FileCalls {
 public:
  enum class StopAction { Throw, Kill };
  // How the process stops before a chosen mutating call: SIGKILL, or a power cut (what
  // was not synced is dropped) followed by _exit(kPowerCutExitStatus).
  enum class CallStop { Kill, PowerCut };
  static constexpr int kPowerCutExitStatus = 86;

  // One mutating call as the recorder keeps it; `position` and `length` are those of a
  // write, a truncation (length) or an allocation, `toPath` the other name of a rename
  // or exchange.
  struct MutatingCall {
    enum class Kind { Create, Write, Sync, Truncate, Allocate, Rename, Exchange, Unlink };
    Kind kind;
    std::string path;
    uint64_t position = 0;
    uint64_t length = 0;
    std::string toPath;
  };

  FaultyFileCalls();
  ~FaultyFileCalls() override;

  // The nth write from now (1 = the next; write and pwrite both count) fails with err.
  void failWrite(uint64_t nth, int err);
  // Every write from the nth on fails with err (a full disk stays full); allocations
  // (fallocate) fail alike from then on.
  void failWritesFrom(uint64_t nth, int err);
  // Reads of `path` touching [position, position + length) fail with err.
  void failReads(const std::string& path, uint64_t position, uint64_t length, int err = EIO);
  // Every fsync and fdatasync of `path` (a file or a folder) fails with err; what was
  // written since the last good sync stays unsynced, as after a real failed sync.
  void failSyncs(const std::string& path, int err = EIO);
  // Arms a named point: reaching it throws FaultInjected or kills the process.
  void stopAt(const std::string& name, StopAction action);
  // Kills the process (SIGKILL) just before the nth write from now.
  void killAtWrite(uint64_t nth);
  void clearFaults();

  // Counts and records mutating calls only on items below `folder` (every item while no
  // folder is watched). Paths are compared as the callers spell them.
  void watchFolder(const std::string& folder);
  // Mutating calls on watched items so far.
  uint64_t mutatingCallCount() const;
  // Stops the process right before the nth mutating call on watched items from now.
  void stopBeforeMutatingCall(uint64_t nth, CallStop how);
  // Keeps every mutating call on watched items from now on, in order.
  void recordMutatingCalls();
  std::vector<MutatingCall> recordedCalls() const;

  // Simulated power cut: every file seen through these calls goes back to its content as
  // of its last fsync/fdatasync (or as it was when first opened); files created and
  // never synced are removed. Descriptors stay open.
  void powerCut();

  uint64_t writeCount() const;

  int open(const char* path, int flags, mode_t mode) override;
  // Knows the descriptor by `path`, for read faults; a file opened for writing gets its
  // shadow as with open().
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t length) override;
  ssize_t write(int fd, const void* data, size_t length) override;
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override;
  ssize_t pwrite(int fd, const void* data, size_t length, off_t position) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fallocate(int fd, int mode, off_t position, off_t length) override;
  int rename(const char* from, const char* to) override;
  int renameAt(int dirfd, const char* from, const char* to, unsigned flags, const char* fromPath,
               const char* toPath) override;
  int exchange(const char* a, const char* b) override;
  int unlink(const char* path) override;
  int unlinkAt(int dirfd, const char* name, const char* path) override;
  void point(const char* name) override;

 private:
  struct ReadFault {
    std::string path;
    uint64_t position;
    uint64_t length;
    int err;
  };
  // Synced content of a file; nullopt when the file did not exist at the last sync.
  using Shadow = std::optional<std::vector<uint8_t>>;

  bool writeAllowed();
  // Counts a mutating call on a watched item, records it and stops the process when it
  // is the chosen one.
  void mutating(MutatingCall call);
  void mutatingOn(int fd, MutatingCall::Kind kind, uint64_t position = 0, uint64_t length = 0);
  bool watchedLocked(const std::string& path) const;
  void powerCutLocked();
  bool readAllowed(int fd, uint64_t position, uint64_t length, int& err) const;
  // Runs one sync of fd, or fails it as armed; a good sync becomes the file's shadow.
  int syncWith(int fd, int (FileCalls::*sync)(int));
  // The armed sync failure for fd's file (0: none); fds not opened here are known by
  // what the system names them.
  int syncFaultFor(int fd, const std::string& path) const;
  void snapshotLocked(const std::string& path, int fd);
  // Notes a descriptor just opened on `path` and, the first time a file is seen, its shadow.
  void notedOpen(int fd, const std::string& path, int flags, bool existed);
  // Moves what is known by one path to another, after a rename.
  void notedRename(const std::string& from, const std::string& to);
  std::string pathOf(int fd) const;

  FileCalls& real_;
  mutable std::mutex mutex_;
  uint64_t writes_ = 0;
  std::map<uint64_t, int> writeFaults_;  // write number -> errno
  uint64_t failFrom_ = 0;
  int failFromErr_ = 0;
  uint64_t killAt_ = 0;
  std::vector<ReadFault> readFaults_;
  std::map<std::string, int> syncFaults_;  // path -> errno
  std::map<std::string, StopAction> stops_;
  std::map<int, std::string> paths_;       // open descriptors
  std::map<std::string, Shadow> shadows_;  // synced content by path
  std::vector<std::string> watched_;
  uint64_t mutations_ = 0;
  uint64_t stopAt_ = 0;
  CallStop stopHow_ = CallStop::Kill;
  bool recording_ = false;
  std::vector<MutatingCall> recorded_;
};

}  // namespace kavrell
