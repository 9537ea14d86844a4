/*
 * Sends file operations either straight to the system or through a test double that can refuse
 * them, count them or end the process. A process-wide atomic pointer picks the implementation. The
 * faulty one runs its checks first, then forwards the call, and updates its tables only when the
 * call succeeded. Those tables map descriptors to paths and paths to last synced content; one
 * mutex guards them and the counters. The mutex is not recursive, so a function that locks it must
 * not be called with it held, and the functions ending in Locked expect it held.
 */
#include "platform/FileCalls.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kavrell {

namespace {

// Never destroyed: objects destroyed at exit (the shared preferences write themselves
// out) may still need it after static destructors have run.
RealFileCalls& realCalls() {
  // The pointer is set on the first call, which the language makes thread-safe, so other static
  // objects may use it while they are being built.
  static auto* calls = new RealFileCalls();
  return *calls;
}

// Reads a whole file by path; nullopt when it cannot be opened.
std::optional<std::vector<uint8_t>> readFileByPath(const std::string& path) {
  // Goes to the system directly because the callers hold the mutex of FaultyFileCalls, which a
  // read through that object would try to lock again. The separate descriptor also leaves the
  // caller's file position where it was.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> content;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  return content;
}

void writeFileByPath(const std::string& path, const std::vector<uint8_t>& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A folder opened through FaultyFileCalls::open has a shadow too; opening it for writing fails
  // with EISDIR, and returning here leaves it alone.
  if (fd < 0) return;
  size_t done = 0;
  while (done < content.size()) {
    // The system may take fewer bytes than asked, so done grows by what was taken: with 10 bytes
    // and a first result of 4, the next call starts at byte 4 and asks for 6.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

constinit std::atomic<FileCalls*> FileCalls::installed_{nullptr};

FileCalls* FileCalls::install(FileCalls* calls) {
  // Release makes the new object's contents visible to threads that load the pointer with acquire
  // in current().
  FileCalls* previous = installed_.exchange(calls, std::memory_order_acq_rel);
  // A null old pointer is answered as the real calls, so ScopedFileCalls can put back what it got
  // without a null check.
  return previous ? previous : &realCalls();
}

FileCalls& FileCalls::real() { return realCalls(); }

// RealFileCalls does not override the three folder-relative calls, so these base bodies are what
// it runs, and FaultyFileCalls reaches them through real_.
int FileCalls::openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) {
  (void)path;
  return ::openat(dirfd, name, flags, mode);
}

int FileCalls::renameAt(int dirfd, const char* from, const char* to, unsigned flags, const char* fromPath,
                        const char* toPath) {
  (void)fromPath;
  (void)toPath;
  return ::renameat2(dirfd, from, dirfd, to, flags);
}

int FileCalls::unlinkAt(int dirfd, const char* name, const char* path) {
  (void)path;
  // Flag 0 removes names of non-folders only; a folder would need AT_REMOVEDIR.
  return ::unlinkat(dirfd, name, 0);
}

// The leading :: matters in these forwarders: without it the name would resolve to the member
// itself and the call would recurse forever.
int RealFileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealFileCalls::close(int fd) { return ::close(fd); }
ssize_t RealFileCalls::read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
ssize_t RealFileCalls::write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }
ssize_t RealFileCalls::pread(int fd, void* buffer, size_t length, off_t position) {
  return ::pread(fd, buffer, length, position);
}
ssize_t RealFileCalls::pwrite(int fd, const void* data, size_t length, off_t position) {
  return ::pwrite(fd, data, length, position);
}
off_t RealFileCalls::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealFileCalls::fsync(int fd) { return ::fsync(fd); }
int RealFileCalls::fdatasync(int fd) { return ::fdatasync(fd); }
int RealFileCalls::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealFileCalls::fallocate(int fd, int mode, off_t position, off_t length) {
  return ::fallocate(fd, mode, position, length);
}
int RealFileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int RealFileCalls::exchange(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}
int RealFileCalls::unlink(const char* path) { return ::unlink(path); }

// ---- FaultyFileCalls ----

FaultyFileCalls::FaultyFileCalls() : real_(FileCalls::real()) {}
FaultyFileCalls::~FaultyFileCalls() = default;

// Adding writes_ turns "from now" into an absolute number: after 4 writes, nth 1 is stored as 5,
// which the next write reaches. Several single faults can be armed together; arming the same
// number again replaces its errno.
void FaultyFileCalls::failWrite(uint64_t nth, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeFaults_[writes_ + nth] = err;
}

void FaultyFileCalls::failWritesFrom(uint64_t nth, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is one threshold, so a second call moves it; 0 means none is armed.
  failFrom_ = writes_ + nth;
  failFromErr_ = err;
}

void FaultyFileCalls::failReads(const std::string& path, uint64_t position, uint64_t length, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  readFaults_.push_back({path, position, length, err});
}

void FaultyFileCalls::failSyncs(const std::string& path, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  syncFaults_[path] = err;
}

void FaultyFileCalls::stopAt(const std::string& name, StopAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  stops_[name] = action;
}

void FaultyFileCalls::killAtWrite(uint64_t nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  killAt_ = writes_ + nth;
}

// Only armed faults and stops go. The counters, watched folders, recording, known paths and
// shadows stay, so a later powerCut still restores content synced before this call.
void FaultyFileCalls::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeFaults_.clear();
  failFrom_ = 0;
  killAt_ = 0;
  stopAt_ = 0;
  readFaults_.clear();
  syncFaults_.clear();
  stops_.clear();
}

void FaultyFileCalls::watchFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.push_back(folder);
}

uint64_t FaultyFileCalls::mutatingCallCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mutations_;
}

void FaultyFileCalls::stopBeforeMutatingCall(uint64_t nth, CallStop how) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopAt_ = mutations_ + nth;
  stopHow_ = how;
}

void FaultyFileCalls::recordMutatingCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = true;
}

std::vector<FaultyFileCalls::MutatingCall> FaultyFileCalls::recordedCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_;
}

bool FaultyFileCalls::watchedLocked(const std::string& path) const {
  if (watched_.empty()) return true;
  for (const std::string& folder : watched_) {
    if (path.compare(0, folder.size(), folder) != 0) continue;
    // A matching prefix must end at a path boundary: watching /t/archive covers /t/archive itself
    // and /t/archive/data, but not /t/archive2.
    if (path.size() == folder.size() || path[folder.size()] == '/') return true;
  }
  return false;
}

// Runs before the real operation, so a process stopped here has not performed it. It also runs
// before the fault checks, so a write, sync or allocation refused by an armed fault still counts.
void FaultyFileCalls::mutating(MutatingCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A rename or exchange counts when either of its names is watched, so moves into and out of the
  // folder are seen.
  if (!watchedLocked(call.path) && (call.toPath.empty() || !watchedLocked(call.toPath))) return;
  ++mutations_;
  if (recording_) recorded_.push_back(call);
  if (stopAt_ == 0 || mutations_ != stopAt_) return;
  if (stopHow_ == CallStop::Kill) ::kill(::getpid(), SIGKILL);
  // The lock stays held: other threads stop at their next call instead of writing on.
  powerCutLocked();
  ::_exit(kPowerCutExitStatus);
}

void FaultyFileCalls::mutatingOn(int fd, MutatingCall::Kind kind, uint64_t position, uint64_t length) {
  // pathOf takes and releases the mutex before mutating takes it again. A descriptor not opened
  // through this object has an empty path and is not counted.
  std::string path = pathOf(fd);
  if (!path.empty()) mutating({kind, std::move(path), position, length, {}});
}

uint64_t FaultyFileCalls::writeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// Counts a write and answers whether it may go ahead; errno is set when not.
bool FaultyFileCalls::writeAllowed() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counting comes first, so a refused write uses up its number too. With failWrite(2) armed at
  // zero writes, the first call raises the count to 1 and passes, the second raises it to 2 and
  // fails.
  ++writes_;
  if (killAt_ != 0 && writes_ == killAt_) ::kill(::getpid(), SIGKILL);
  auto fault = writeFaults_.find(writes_);
  if (fault != writeFaults_.end()) {
    errno = fault->second;
    writeFaults_.erase(fault);
    return false;
  }
  // The single fault is looked up first, so its errno wins when both cover the same write.
  if (failFrom_ != 0 && writes_ >= failFrom_) {
    errno = failFromErr_;
    return false;
  }
  return true;
}

bool FaultyFileCalls::readAllowed(int fd, uint64_t position, uint64_t length, int& err) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto path = paths_.find(fd);
  if (path == paths_.end()) return true;
  for (const ReadFault& fault : readFaults_) {
    // Two half-open ranges overlap when each starts before the other ends. For a fault at 40 of
    // length 10, a read of 40 bytes from 0 ends at 40 and passes, while one of 41 bytes fails. The
    // length check below lets empty reads inside the range through.
    bool touches = position < fault.position + fault.length && fault.position < position + length;
    if (fault.path == path->second && touches && length > 0) {
      err = fault.err;
      return false;
    }
  }
  return true;
}

std::string FaultyFileCalls::pathOf(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto path = paths_.find(fd);
  return path == paths_.end() ? std::string() : path->second;
}

// Records the current content of a file as its synced state.
void FaultyFileCalls::snapshotLocked(const std::string& path, int /*fd*/) {
  // Reads the whole file back by name, so writes made through other descriptors of the same file
  // become synced content as well.
  shadows_[path] = readFileByPath(path);
}

int FaultyFileCalls::open(const char* path, int flags, mode_t mode) {
  if (flags & (O_CREAT | O_TRUNC)) mutating({MutatingCall::Kind::Create, path});
  // Must be asked before the open, because O_CREAT would make the file exist and a new file would
  // look like an old one.
  bool existed = ::access(path, F_OK) == 0;
  int fd = real_.open(path, flags, mode);
  if (fd < 0) return fd;
  notedOpen(fd, path, flags, existed);
  return fd;
}

int FaultyFileCalls::openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) {
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
  // compared.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT);
  if (flags & (O_CREAT | O_TRUNC)) mutating({MutatingCall::Kind::Create, path});
  const bool existed = writing && ::faccessat(dirfd, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real_.openAt(dirfd, name, path, flags, mode);
  if (fd < 0) return fd;
  if (writing) {
    notedOpen(fd, path, flags, existed);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // A read-only open notes the path for read faults but takes no shadow, so by itself it does
    // not make powerCut touch the file.
    paths_[fd] = path;
  }
  return fd;
}

void FaultyFileCalls::notedOpen(int fd, const std::string& path, int flags, bool existed) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[fd] = path;
  // Only the first sight of a path sets its shadow. Taking a new one on a reopen would turn writes
  // that were never synced into synced content.
  if (shadows_.count(path)) return;
  if (existed && !(flags & O_TRUNC)) {
    shadows_[path] = readFileByPath(path);
  } else {
    // A created (or truncated) file has no synced content yet.
    shadows_[path] = existed ? Shadow(std::vector<uint8_t>()) : Shadow();
  }
}

int FaultyFileCalls::close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry goes before the real close: once closed, the number can be given to another
    // thread's open, whose new entry would then be erased.
    paths_.erase(fd);
  }
  return real_.close(fd);
}

ssize_t FaultyFileCalls::read(int fd, void* buffer, size_t length) {
  off_t position = real_.lseek(fd, 0, SEEK_CUR);
  int err = 0;
  // A descriptor without a position, such as a pipe, makes lseek return -1; the fault check is
  // then skipped.
  if (position >= 0 && !readAllowed(fd, static_cast<uint64_t>(position), length, err)) {
    errno = err;
    return -1;
  }
  return real_.read(fd, buffer, length);
}

ssize_t FaultyFileCalls::pread(int fd, void* buffer, size_t length, off_t position) {
  int err = 0;
  if (!readAllowed(fd, static_cast<uint64_t>(position), length, err)) {
    errno = err;
    return -1;
  }
  return real_.pread(fd, buffer, length, position);
}

ssize_t FaultyFileCalls::write(int fd, const void* data, size_t length) {
  const off_t position = real_.lseek(fd, 0, SEEK_CUR);
  mutatingOn(fd, MutatingCall::Kind::Write, position < 0 ? 0 : uint64_t(position), length);
  if (!writeAllowed()) return -1;
  return real_.write(fd, data, length);
}

ssize_t FaultyFileCalls::pwrite(int fd, const void* data, size_t length, off_t position) {
  mutatingOn(fd, MutatingCall::Kind::Write, uint64_t(position), length);
  if (!writeAllowed()) return -1;
  return real_.pwrite(fd, data, length, position);
}

off_t FaultyFileCalls::lseek(int fd, off_t offset, int whence) { return real_.lseek(fd, offset, whence); }

int FaultyFileCalls::fsync(int fd) { return syncWith(fd, &FileCalls::fsync); }

int FaultyFileCalls::fdatasync(int fd) { return syncWith(fd, &FileCalls::fdatasync); }

int FaultyFileCalls::syncWith(int fd, int (FileCalls::*sync)(int)) {
  // Order matters: the call is counted first, an armed failure returns before the real sync, and
  // the shadow is renewed only after a good sync.
  mutatingOn(fd, MutatingCall::Kind::Sync);
  const std::string path = pathOf(fd);
  if (int err = syncFaultFor(fd, path)) {
    errno = err;
    return -1;
  }
  int result = (real_.*sync)(fd);
  if (result == 0 && !path.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshotLocked(path, fd);
  }
  return result;
}

int FaultyFileCalls::syncFaultFor(int fd, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (syncFaults_.empty()) return 0;
  auto fault = syncFaults_.find(path);
  if (fault != syncFaults_.end()) return fault->second;
  char named[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(link.c_str(), named, sizeof named);
  // The name in /proc is the kernel's own spelling, so the armed path must match it exactly for a
  // descriptor opened elsewhere. readlink adds no terminator, hence the explicit length.
  if (length <= 0) return 0;
  fault = syncFaults_.find(std::string(named, size_t(length)));
  return fault == syncFaults_.end() ? 0 : fault->second;
}

int FaultyFileCalls::ftruncate(int fd, off_t length) {
  // The shadow is left as it was, so a power cut before the next sync undoes the truncation.
  mutatingOn(fd, MutatingCall::Kind::Truncate, 0, uint64_t(length));
  return real_.ftruncate(fd, length);
}

int FaultyFileCalls::fallocate(int fd, int mode, off_t position, off_t length) {
  mutatingOn(fd, MutatingCall::Kind::Allocate, uint64_t(position), uint64_t(length));
  {
    // A full disk refuses allocation as it refuses writes.
    std::lock_guard<std::mutex> lock(mutex_);
    // Allocations do not raise writes_, so the test asks whether the next write would be refused:
    // with failFrom_ at 3, allocation fails once two writes have been counted.
    if (failFrom_ != 0 && writes_ + 1 >= failFrom_) {
      errno = failFromErr_;
      return -1;
    }
  }
  return real_.fallocate(fd, mode, position, length);
}

int FaultyFileCalls::rename(const char* from, const char* to) {
  mutating({MutatingCall::Kind::Rename, from, 0, 0, to});
  int result = real_.rename(from, to);
  if (result == 0) notedRename(from, to);
  return result;
}

int FaultyFileCalls::renameAt(int dirfd, const char* from, const char* to, unsigned flags, const char* fromPath,
                              const char* toPath) {
  mutating({MutatingCall::Kind::Rename, fromPath, 0, 0, toPath});
  int result = real_.renameAt(dirfd, from, to, flags, fromPath, toPath);
  if (result == 0) notedRename(fromPath, toPath);
  return result;
}

void FaultyFileCalls::notedRename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Open descriptors follow the file to its new name, so a later sync through them renews the
  // right shadow.
  for (auto& entry : paths_)
    if (entry.second == from) entry.second = to;
  auto shadow = shadows_.find(from);
  if (shadow != shadows_.end()) {
    shadows_[to] = std::move(shadow->second);
    shadows_.erase(from);
  }
}

int FaultyFileCalls::exchange(const char* a, const char* b) {
  mutating({MutatingCall::Kind::Exchange, a, 0, 0, b});
  int result = real_.exchange(a, b);
  if (result != 0) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : paths_) {
    // The else keeps an entry just changed from a to b from being changed back.
    if (entry.second == a) {
      entry.second = b;
    } else if (entry.second == b) {
      entry.second = a;
    }
  }
  // Each shadow follows its content to the other name.
  auto first = shadows_.extract(a);
  auto second = shadows_.extract(b);
  // Both shadows are out of the map before either is put back; otherwise the first assignment
  // would overwrite the second. A name without a shadow passes that absence on to the other.
  if (first) shadows_[b] = std::move(first.mapped());
  if (second) shadows_[a] = std::move(second.mapped());
  return result;
}

int FaultyFileCalls::unlink(const char* path) {
  mutating({MutatingCall::Kind::Unlink, path});
  int result = real_.unlink(path);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this, powerCut would write the removed file back from its shadow.
    shadows_.erase(path);
  }
  return result;
}

int FaultyFileCalls::unlinkAt(int dirfd, const char* name, const char* path) {
  mutating({MutatingCall::Kind::Unlink, path});
  int result = real_.unlinkAt(dirfd, name, path);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    shadows_.erase(path);
  }
  return result;
}

void FaultyFileCalls::point(const char* name) {
  std::optional<StopAction> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto stop = stops_.find(name);
    if (stop != stops_.end()) action = stop->second;
  }
  if (!action) return;
  // SIGKILL cannot be caught, so only StopAction::Throw reaches the throw, by then with the mutex
  // released.
  if (*action == StopAction::Kill) ::kill(::getpid(), SIGKILL);
  throw FaultInjected(name);
}

void FaultyFileCalls::powerCut() {
  std::lock_guard<std::mutex> lock(mutex_);
  powerCutLocked();
}

void FaultyFileCalls::powerCutLocked() {
  // Shadows stay in the map, so a second power cut restores the same state. An empty optional
  // means the file was never synced since its creation, and its name is removed; an empty vector
  // leaves an empty file.
  for (const auto& [path, shadow] : shadows_) {
    if (shadow) {
      writeFileByPath(path, *shadow);
    } else {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace kavrell
