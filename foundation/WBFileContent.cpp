/*
 * Gives a file object that owns at most one descriptor, with positioned and sequential I/O,
 * locking, mapping, preallocation and re-reading built on it. Opening by path or directory runs
 * through openDescriptor, which accepts a regular file alone, and then lockAfterOpen; an adopted
 * descriptor skips both. Reads and writes go down to the free functions near the top, which turn
 * system errors into a KLException, while re-reads call pread themselves so that one bad block
 * does not end the run. The path and the volume information share pathLock_; descriptor, flags,
 * mapping and status record have no lock here, so opening, closing and mapping must not overlap
 * other use of the object.
 */
#include "foundation/WBFileContent.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Process.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCaching.h"
#include "platform/FileCalls.h"
#include "platform/FileLocks.h"
#include "platform/FileSpace.h"

namespace kavrell {

namespace {

// The open descriptor is asked, not the path, so a rename in between cannot change which file is
// judged. A count of 1 is the name just opened; 2 or more means other names reach the same
// content.
bool hasOtherHardLinks(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_nlink > 1;
}

// What an open answers for anything but a regular file in the path's last step.
KLException notRegularFile(const std::string& path) {
  return KLException(KLException::IO, "not a regular file").setStrPath(path);
}

// One switch for the whole process, read by both creating opens; atomic because it is set and read
// without a lock.
std::atomic<bool> gAutoFixEffectiveOwnership{false};

constexpr size_t kPageSize = 4096;
// 2 MiB. From this length on writeZerosAtPosition asks the volume for its sizes and turns caching
// off; shorter runs do without either.
constexpr uint64_t kLargeZeroRun = 0x200000;

// ioErrnoWithReason is given no error number, so the saved one is put back into errno first.
// Callers save errno right after the failed call, as a close or munmap in between may overwrite
// it.
KLException errnoException(int err, const std::string& reason) {
  errno = err;
  return KLException::ioErrnoWithReason(reason);
}

std::string errnoText(int err) {
  char buffer[128];
  // The returned pointer is used, not the buffer: the GNU form of strerror_r may answer with a
  // fixed string and leave the buffer untouched.
  return std::string(strerror_r(err, buffer, sizeof buffer));
}


// A page-aligned zeroed buffer, freed on every way out.
struct ZeroBuffer {
  // When the allocation fails the constructor throws with nothing to free, and the destructor does
  // not run. The struct must not be copied, since both copies would free the same memory.
  explicit ZeroBuffer(size_t size) : size(size) {
    if (::posix_memalign(&bytes, kPageSize, size) != 0) throw KLException(KLException::Memory, "out of memory");
    std::memset(bytes, 0, size);
  }
  ~ZeroBuffer() { std::free(bytes); }
  void* bytes = nullptr;
  size_t size;
};

// Where the volume cannot allocate without writing, each hole below `length` gets its
// zeros written (a hole reads as zeros, so the content stays as it was). The shared
// position is restored.
void fillHoles(const WBFileContent& content, uint64_t length) {
  const int fd = content.fd();
  auto failure = [&](int err, const char* reason, uint64_t position, const char* api) {
    return errnoException(err, reason).setStrPath(content.path()).setFilePosition(position).setAPI(api);
  };
  FileCalls& calls = FileCalls::current();
  // SEEK_HOLE and SEEK_DATA move the descriptor's position as they search, so it is noted here and
  // put back after the last hole.
  off_t here = calls.lseek(fd, 0, SEEK_CUR);
  if (here < 0) throw failure(errno, "problem obtaining current position", 0, "lseek");
  std::vector<uint8_t> zeros(64 * 1024);
  uint64_t at = 0;
  while (at < length) {
    // The end of a file counts as a hole, so a file without gaps answers its own size and the loop
    // ends. With length 200000 and a gap from 65536 to 131072, the first pass finds hole 65536 and
    // data 131072 and writes 65536 zeros; the second finds hole 200000 and stops.
    off_t hole = calls.lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0) throw failure(errno, "cannot find holes of mapped file", at, "lseek");
    if (static_cast<uint64_t>(hole) >= length) break;
    off_t data = calls.lseek(fd, hole, SEEK_DATA);
    // ENXIO means that no data follows the hole: it then runs to the end of the range. Any other
    // error is a real failure.
    if (data < 0 && errno != ENXIO) throw failure(errno, "cannot find holes of mapped file", uint64_t(hole), "lseek");
    uint64_t end = data < 0 ? length : std::min<uint64_t>(length, static_cast<uint64_t>(data));
    for (at = static_cast<uint64_t>(hole); at < end;) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(end - at, zeros.size()));
      // A short write moves `at` by what was written and goes on in the same hole. A write of 0
      // bytes is raised as ENOSPC, since repeating it might never end.
      size_t written = WBWriteFileAtPos(content, at, piece, zeros.data(), "cannot reserve space for mapped file");
      if (written == 0) {
        throw WBFileContent::writeFailure(ENOSPC, "cannot reserve space for mapped file", content.path())
            .setFilePosition(at)
            .setAPI("pwrite")
            .setLength(end - at);
      }
      at += written;
    }
  }
  calls.lseek(fd, here, SEEK_SET);
}

// A store through a shared mapping into a hole needs a block the volume may no longer
// have, and the kernel answers that with SIGBUS. Every block of the mapped range is
// reserved before the mapping is made, so a full volume fails here as a write would:
// "IO" with POSIXErr ENOSPC (or EDQUOT), the file unchanged. Allocating blocks that
// exist already changes nothing and costs little.
void reserveBlocks(const WBFileContent& content, uint64_t length) {
  // fallocate refuses a length of 0 with EINVAL, so an empty range is answered before the call.
  if (length == 0) return;
  // Mode 0 also lengthens a file that is shorter than the range. map() passes the current eof(),
  // so the length stays as it is.
  if (FileCalls::current().fallocate(content.fd(), 0, 0, static_cast<off_t>(length)) == 0) return;
  int err = errno;
  // These two errors say that the call is not supported here, not that space is short, so the
  // blocks are made by writing zeros instead. Every other error is raised.
  if (err == EOPNOTSUPP || err == ENOSYS) {
    fillHoles(content, length);
    return;
  }
  throw WBFileContent::writeFailure(err, "cannot reserve space for mapped file", content.path())
      .setFilePosition(0)
      .setLength(length)
      .setAPI("fallocate");
}

}  // namespace

// ---- Raw I/O ----

size_t WBReadFileOrEOFAtPos(const WBFileContent& content, uint64_t position, size_t length, void* buffer,
                            const std::string& reason) {
  // A result of 0 is handed back as the end of the file, and a short count as it is.
  // WBReadFileAtPos builds on this for callers to whom the end is a failure.
  ssize_t n = FileCalls::current().pread(content.fd(), buffer, length, static_cast<off_t>(position));
  if (n < 0) {
    throw KLException::ioErrnoWithReason(reason).setStrPath(content.path()).setFilePosition(position).setLength(length).setAPI(
        "pread");
  }
  return static_cast<size_t>(n);
}

// Getting nothing for a nonzero length raises an exception with the ".EOF" flag, which tells it
// apart from a device error. Loops such as the one in readWhole rely on this: each round either
// moves forward or throws. A length of 0 returns 0 without an exception.
size_t WBReadFileAtPos(const WBFileContent& content, uint64_t position, size_t length, void* buffer,
                       const std::string& reason) {
  size_t n = WBReadFileOrEOFAtPos(content, position, length, buffer, reason);
  if (n == 0 && length > 0) {
    throw KLException(KLException::IO, reason)
        .setFlag(".EOF")
        .setStrPath(content.path())
        .setFilePosition(position)
        .setLength(length)
        .setAPI("pread");
  }
  return n;
}

// Reads at the descriptor's own position and advances it, so users of the same descriptor affect
// each other. The end of the file is treated as in WBReadFileAtPos, but no position is reported
// because none was passed in.
size_t WBReadFile(const WBFileContent& content, size_t length, void* buffer, const std::string& reason) {
  ssize_t n = FileCalls::current().read(content.fd(), buffer, length);
  if (n < 0) throw KLException::ioErrnoWithReason(reason).setStrPath(content.path()).setLength(length).setAPI("read");
  if (n == 0 && length > 0)
    throw KLException(KLException::IO, reason).setFlag(".EOF").setStrPath(content.path()).setLength(length).setAPI("read");
  return static_cast<size_t>(n);
}

// May write less than asked; the caller continues from the returned count. writeAtPosition calls
// flushStat before coming here, a direct call such as the one in fillHoles does not.
size_t WBWriteFileAtPos(const WBFileContent& content, uint64_t position, size_t length, const void* data,
                        const std::string& reason) {
  ssize_t n = FileCalls::current().pwrite(content.fd(), data, length, static_cast<off_t>(position));
  if (n < 0) {
    throw WBFileContent::writeFailure(errno, reason, content.path()).setFilePosition(position).setLength(length).setAPI("pwrite");
  }
  return static_cast<size_t>(n);
}

size_t WBWriteFile(const WBFileContent& content, size_t length, const void* data, const std::string& reason) {
  ssize_t n = FileCalls::current().write(content.fd(), data, length);
  if (n < 0) throw WBFileContent::writeFailure(errno, reason, content.path()).setLength(length).setAPI("write");
  return static_cast<size_t>(n);
}

// ---- Exception detail ----

KLException& KLException::setContent(const WBFileContent* content, uint64_t position) {
  setFilePosition(position);
  // Without a content object the physical position is given as 0, so the detail is present even
  // then.
  if (!content) return setDetail(PlistValue(uint64_t(0)), "Physical Position");
  setPathObject(*content->pathObject());
  try {
    // One byte is enough to find the block. The nonempty range also keeps
    // physicalAllocationAtPosition from falling back to the end of the file.
    WBPhysicalAllocation extent = const_cast<WBFileContent*>(content)->physicalAllocationAtPosition(position, position + 1);
    setDetail(PlistValue(extent.deviceOffset), "Physical Position");
  } catch (const KLException&) {
    // Not every file system can tell; the detail is then left out.
  }
  return *this;
}

// ---- Creation and identity ----

WBFileContent::WBFileContent(WBPathRef path) : pathObj_(std::move(path)) {}

WBFileContent::~WBFileContent() {
  // Closing goes through closeLogging because a KLException must not leave a destructor; a failure
  // ends up in the debug log. An object still open with auto-delete set also deletes its file
  // here.
  if (isOpen()) closeLogging(kLogDebug, std::nullopt);
}

WBFileContentRef WBFileContent::contentOfPathObject(WBPathRef path) {
  return std::make_shared<WBFileContent>(std::move(path));
}

WBFileContentRef WBFileContent::contentOfPath(const std::string& path) {
  return contentOfPathObject(WBPath::pathWithPath(path));
}

WBFileContentRef WBFileContent::contentOfCPath(const char* path) { return contentOfPath(std::string(path)); }

// Carries over the locking delegate and the auto-delete setting on top of what cloneAtPath makes
// from the path. Descriptor, locks and mapping stay with the original.
WBFileContentRef WBFileContent::copy() const {
  WBFileContentRef other = cloneAtPath(pathObject());
  other->lockingDelegate_ = lockingDelegate_;
  other->autoDelete_ = autoDelete_;
  return other;
}

WBFileContentRef WBFileContent::cloneAtPath(WBPathRef path) const { return contentOfPathObject(std::move(path)); }

std::vector<WBPathRef> WBFileContent::contentPaths() const {
  std::vector<WBPathRef> paths{pathObject()};
  for (const WBFileContentRef& companion : companionContent()) {
    // Companions are asked for their own companions in turn, with each object's path ahead of
    // theirs. No chain of companions may lead back to this object, or the recursion would not end.
    std::vector<WBPathRef> more = companion->contentPaths();
    paths.insert(paths.end(), more.begin(), more.end());
  }
  return paths;
}

WBPathRef WBFileContent::pathObject() const {
  std::lock_guard<std::mutex> lock(pathLock_);
  return pathObj_;
}

void WBFileContent::setPathObject(WBPathRef path) {
  std::lock_guard<std::mutex> lock(pathLock_);
  pathObj_ = std::move(path);
  // The volume belongs to the old path and the new one may lie elsewhere, so it is looked up again
  // on the next request.
  volInfo_.reset();
}

std::shared_ptr<WBVolumeInfo> WBFileContent::volumeInfo() const {
  std::lock_guard<std::mutex> lock(pathLock_);
  // pathObj_ is used directly because pathObject() would take pathLock_ a second time, which a
  // std::mutex does not allow. The lookup runs under the lock, so threads asking together share
  // one result.
  if (!volInfo_) {
    volInfo_ = pathObj_->volumeInfo();
    if (!volInfo_) volInfo_ = WBVolumeInfo::volumeInfoForPathObject(*pathObj_);
  }
  return volInfo_;
}

std::shared_ptr<WBFileInfo> WBFileContent::fileInfo() const {
  return WBFileInfo::infoForFile(fd_, pathObject(), nullptr);
}

const struct stat* WBFileContent::stat() {
  // A record already held is returned without asking the system again. The pointer belongs to this
  // object and ends with the record, so callers must not keep it. A closed file without a record,
  // or a failed fstat, gives null.
  if (stat_ || !isOpen()) return stat_.get();
  auto record = std::make_unique<struct stat>();
  if (::fstat(fd_, record.get()) != 0) {
    Logr::log(kLogDebug, nullptr, ioError(errno, "file status request failed").setAPI("fstat"));
    return nullptr;
  }
  stat_ = std::move(record);
  return stat_.get();
}

// O_RDONLY is 0 and cannot be tested as a bit, so reading is allowed in every access mode but
// O_WRONLY.
bool WBFileContent::isReadable() const { return isOpen() && (openFlags_ & O_ACCMODE) != O_WRONLY; }

bool WBFileContent::isWritable() const {
  // The access mode is a value, not a set of bits, so it is masked out and compared as a whole.
  uint64_t mode = openFlags_ & O_ACCMODE;
  return isOpen() && (mode == O_WRONLY || mode == O_RDWR);
}

bool WBFileContent::autoFixEffectiveOwnership() { return gAutoFixEffectiveOwnership.load(); }
void WBFileContent::setAutoFixEffectiveOwnership(bool on) { gAutoFixEffectiveOwnership.store(on); }

KLException WBFileContent::ioError(int err, const std::string& reason) const {
  return errnoException(err, reason).setStrPath(path());
}

// ---- Opening and closing ----

bool WBFileContent::wantsFileLocking(const WBVolumeInfo& volume) const {
  // An answer from the delegate overrides the volume, whether yes or no. Without a delegate, or
  // when it returns no answer, the volume's own ability decides.
  if (auto delegate = lockingDelegate())
    if (auto answer = delegate->useFileLockingOnVolume(volume)) return *answer;
  return volume.hasFileLocking();
}

bool WBFileContent::wantsAdvisoryLocking(const WBVolumeInfo& volume) const {
  if (auto delegate = lockingDelegate())
    if (auto answer = delegate->useAdvisoryLockingOnVolume(volume)) return *answer;
  return volume.hasAdvisoryLocking();
}

void WBFileContent::refuseSecondOpen() const {
  // A second open would orphan the first descriptor and the lock it may hold; the
  // refusal leaves everything about the open file as it was, reopen flags included.
  if (isOpen()) throw KLException(KLException::Bug, "file already open").setStrPath(path());
}

void WBFileContent::open(uint64_t flags) {
  refuseSecondOpen();
  reopenFlags_ = flags;
  openDescriptor(AT_FDCWD, nullptr, flags, 0, 0, "cannot open file", false);
}

void WBFileContent::openAt(int dirfd, const std::string& name, uint64_t flags) {
  refuseSecondOpen();
  reopenFlags_ = flags;
  openDescriptor(dirfd, name.c_str(), flags, 0, 0, "cannot open file", false);
}

// Takes over a descriptor opened elsewhere, and close() will close it. It is not checked for being
// a regular file, and no lock is taken: flags outside kOpenFlagsMask, lock requests among them,
// are dropped. A status passed in is copied and spares the first fstat.
void WBFileContent::adoptDescriptor(int fd, uint64_t flags, const struct stat* status) {
  refuseSecondOpen();
  reopenFlags_ = flags & kOpenFlagsMask;
  fd_ = fd;
  openFlags_ = flags & kOpenFlagsMask;
  recordLocked_ = false;
  stat_.reset();
  if (status) stat_ = std::make_unique<struct stat>(*status);
}

void WBFileContent::createAndOpen(uint64_t flags, mode_t access) {
  refuseSecondOpen();
  reopenFlags_ = flags | O_CREAT;
  openDescriptor(AT_FDCWD, nullptr, flags, O_CREAT, access, "cannot open or create file", true);
  // A second descriptor on this file never creates it again.
  reopenFlags_ &= ~static_cast<uint64_t>(O_CREAT);
  // Runs after the open has succeeded, since setEffectiveOwner works on the descriptor and does
  // nothing without one.
  if (autoFixEffectiveOwnership()) setEffectiveOwner();
}

void WBFileContent::createAndOpenAt(int dirfd, const std::string& name, uint64_t flags, mode_t access) {
  refuseSecondOpen();
  reopenFlags_ = flags | O_CREAT;
  openDescriptor(dirfd, name.c_str(), flags, O_CREAT, access, "cannot open or create file", true);
  reopenFlags_ &= ~static_cast<uint64_t>(O_CREAT);
  if (autoFixEffectiveOwnership()) setEffectiveOwner();
}

void WBFileContent::openDescriptor(int dirfd, const char* name, uint64_t flags, int extraFlags, mode_t access,
                                  const char* reason, bool created) {
  // Descriptors never leak into programs this process starts (they would keep the locks).
  // Never through a link in the last step: the engine may run as root in a folder others
  // can write; only a regular file, opened without waiting (a pipe put in a file's place
  // would hold the open forever) and checked after.
  const int asked = static_cast<int>(flags & kOpenFlagsMask);
  // O_NOCTTY keeps a terminal found at the path from becoming the controlling terminal before the
  // check below refuses it.
  int systemFlags = asked | extraFlags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  std::string cPath = path();
  int fd = name ? FileCalls::current().openAt(dirfd, name, cPath.c_str(), systemFlags, access)
                : FileCalls::current().open(cPath.c_str(), systemFlags, access);
  if (fd < 0) {
    // Saved at once: building the exceptions may change errno, and the number decides which of
    // them is thrown.
    const int err = errno;
    KLException e = notRegularFileFailure(err, cPath).value_or(ioError(err, reason));
    e.setHexDetail(flags, "flags");
    if (created) e.setHexDetail(access, "access");
    throw e;
  }
  // O_NONBLOCK was added for the open alone and is taken off again here, unless the caller asked
  // for it.
  int err = keepOnlyRegularFile(fd, asked & O_NONBLOCK);
  // A file with other hard links is not written: a write would reach them too.
  if (!err && (asked & O_ACCMODE) != O_RDONLY && hasOtherHardLinks(fd)) err = EMLINK;
  if (err) {
    // fd_ has not been set yet, so the descriptor is closed here and the object stays closed.
    // `err` is held apart from errno, which the close may change.
    FileCalls::current().close(fd);
    throw notRegularFileFailure(err, cPath).value_or(ioError(err, reason)).setHexDetail(flags, "flags");
  }
  fd_ = fd;
  // Kept whole, lock requests included: lockAfterOpen adds the bits for a lock taken on the whole
  // file, or clears the requests when no kind of locking applies.
  openFlags_ = flags;
  recordLocked_ = false;
  lockAfterOpen(flags, reason, created, access);
}

// The user sees a failure's reason alone: a write that failed names its file and what
// the system answered ("…: /a/b (No space left on device)"); the details keep both too.
KLException WBFileContent::writeFailure(int err, const std::string& reason, const std::string& path) {
  return errnoException(err, reason + ": " + path + " (" + errnoText(err) + ")").setStrPath(path);
}

// Returns 0 or an error number instead of throwing, so that openDescriptor can close the
// descriptor first. ENOTSUP is its own answer for a directory, device or pipe that did open.
int WBFileContent::keepOnlyRegularFile(int fd, bool keepNonBlocking) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return ENOTSUP;
  if (keepNonBlocking) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

std::optional<KLException> WBFileContent::notRegularFileFailure(int err, const std::string& path) {
  // ELOOP comes from O_NOFOLLOW meeting a link, ENXIO from opening a pipe for writing while nobody
  // reads it, ENOTSUP from keepOnlyRegularFile. EMLINK is set by openDescriptor for a file with
  // several names. With any other number the caller reports the plain system error.
  if (err == ELOOP || err == ENXIO || err == ENOTSUP) return notRegularFile(path);
  if (err == EMLINK) return KLException(KLException::IO, "not a regular file (it has other hard links)").setStrPath(path);
  return std::nullopt;
}

void WBFileContent::lockAfterOpen(uint64_t flags, const char* openReason, bool created, mode_t access) {
  // When both kinds are requested, the exclusive lock wins. Without a request the volume is not
  // even looked up.
  bool exclusive = flags & kExclusiveLockRequest;
  if (!exclusive && !(flags & kSharedLockRequest)) return;
  std::shared_ptr<WBVolumeInfo> volume;
  try {
    volume = volumeInfo();
  } catch (...) {
    // An open that cannot settle its lock must not leave the file open, so the object returns to
    // its closed state before the exception goes on.
    FileCalls::current().close(fd_);
    fd_ = -1;
    openFlags_ = 0;
    throw;
  }
  LockKind kind = exclusive ? LockKind::Exclusive : LockKind::Shared;
  auto fail = [&](const char* reason) {
    // Read before the close, which may overwrite it. Both lock failures come through here and
    // leave the object closed.
    int err = errno;
    FileCalls::current().close(fd_);
    fd_ = -1;
    openFlags_ = 0;
    KLException e = ioError(err, reason);
    e.setHexDetail(flags, "flags");
    // Compares addresses, not text: it holds when the caller passed openReason itself, so the
    // access mode appears only where the message is that of the failed creation.
    if (created && reason == openReason) e.setHexDetail(access, "access");
    throw e;
  };
  if (wantsFileLocking(*volume)) {
    // The lock that the open call itself would take: refused at once when held elsewhere.
    if (lockFlock(fd_, kind, false) != 0) fail(openReason);
    openFlags_ |= exclusive ? kExclusiveLockTaken : kSharedLockTaken;
    return;
  }
  if (wantsAdvisoryLocking(*volume)) {
    if (lockRecord(fd_, kind, false) != 0) fail("cannot lock file");
    // Tells close() to release the record lock itself. The whole-file lock is noted in openFlags_
    // instead and gets no unlock call there.
    recordLocked_ = true;
    return;
  }
  // Neither kind of locking is wanted on this volume. The open still succeeds, without a lock, and
  // openFlags_ no longer shows a request.
  openFlags_ &= ~(kSharedLockRequest | kExclusiveLockRequest);
}

void WBFileContent::close() {
  flushStat();
  if (!isOpen()) return;
  // Mapping and record lock are given up while the descriptor is still valid, as unlockRecord
  // needs it.
  unmap();
  if (recordLocked_) {
    unlockRecord(fd_);
    recordLocked_ = false;
  }
  int fd = fd_;
  // Cleared before the call, so the object counts as closed even when closing fails. A second
  // attempt then cannot close a number the system has since given to another file.
  fd_ = -1;
  if (FileCalls::current().close(fd) != 0) throw ioError(errno, "problem closing file");
  openFlags_ = 0;
  // Reached only after a close without error; when closing throws, the file stays.
  if (autoDelete_) deleteFile();
}

// For cleanup where another exception is already on its way, as in readWhole, or where none may
// escape, as in the destructor.
std::optional<KLException> WBFileContent::closeReturningException() {
  try {
    close();
  } catch (const KLException& e) {
    return e;
  }
  return std::nullopt;
}

// Returns null when the close went well. With a message, that text is the main line and the
// exception is logged under it as detail; without one, the exception is the line itself.
LogLine WBFileContent::closeLogging(int classification, const std::optional<std::string>& message) {
  std::optional<KLException> failure = closeReturningException();
  if (!failure) return nullptr;
  if (message) {
    LogLine line = Logr::log(classification, nullptr, *message);
    Logr::log(kLogDetails, line, *failure);
    return line;
  }
  return Logr::log(classification, nullptr, *failure);
}

// ---- Positions and length ----

uint64_t WBFileContent::position() {
  off_t at = FileCalls::current().lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw ioError(errno, "problem obtaining current position");
  return static_cast<uint64_t>(at);
}

void WBFileContent::setPosition(uint64_t position) {
  if (FileCalls::current().lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
    throw ioError(errno, "problem setting current position").setFilePosition(position);
}

uint64_t WBFileContent::setPosition(int64_t offset, int whence) {
  off_t at = FileCalls::current().lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) {
    throw ioError(errno, "problem setting current position")
        .setFilePosition(static_cast<uint64_t>(offset))
        .setDecimalDetail(whence, "whence");
  }
  return static_cast<uint64_t>(at);
}

uint64_t WBFileContent::eof() {
  if (!isOpen()) {
    struct stat info;
    // A closed file is measured by its path. lstat does not follow a link, so a link answers its
    // own length, and a path that cannot be examined answers 0.
    return ::lstat(path().c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  // The length of a plain file comes from its status, leaving the shared position alone:
  // readers on other threads ask while a writer may be using it.
  struct stat info;
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  FileCalls& calls = FileCalls::current();
  // For a descriptor that is not a regular file, which adoptDescriptor lets through. The position
  // moves to the end and back; if it cannot be read, the end is not sought and the first error is
  // the one reported.
  off_t here = calls.lseek(fd_, 0, SEEK_CUR);
  off_t end = here < 0 ? -1 : calls.lseek(fd_, 0, SEEK_END);
  if (end < 0) throw ioError(errno, "problem seeking to EOF position");
  calls.lseek(fd_, here, SEEK_SET);
  return static_cast<uint64_t>(end);
}

void WBFileContent::setEof(uint64_t length) {
  if (FileCalls::current().ftruncate(fd_, static_cast<off_t>(length)) != 0)
    throw ioError(errno, "problem setting EOF").setFilePosition(length).setAPI("ftruncate");
  flushStat();
}

uint64_t WBFileContent::physicalSize() {
  if (isOpen()) {
    const struct stat* record = stat();
    // st_blocks counts units of 512 bytes whatever the volume's block size, so the result is the
    // space used, not the length. A sparse file of 1 MiB with 8 such units gives 4096.
    return record ? static_cast<uint64_t>(record->st_blocks) * 512 : 0;
  }
  struct stat info;
  return ::lstat(path().c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

WBPhysicalAllocation WBFileContent::physicalAllocationAtPosition(uint64_t position, uint64_t end) {
  // An end at or before the position means "up to the end of the file": position 8192 with end 0
  // in a file of 10000 bytes asks about 1808 bytes.
  if (end <= position) end = eof();
  WBPhysicalAllocation allocation;
  allocation.contiguousBytes = end > position ? static_cast<int64_t>(end - position) : 0;
  allocation.deviceOffset = static_cast<int64_t>(position);
  // Nothing lies at or past the end of the file, so the answer is 0 bytes at offset -1 and the
  // volume is not asked.
  if (allocation.contiguousBytes == 0) {
    allocation.deviceOffset = -1;
    return allocation;
  }
  PhysicalExtent extent;
  if (physicalExtent(fd_, position, static_cast<uint64_t>(allocation.contiguousBytes), extent) != 0) {
    throw ioError(errno, "logical to physical mapping failed")
        .setFilePosition(position)
        .setLength(static_cast<uint64_t>(allocation.contiguousBytes))
        .setAPI("ioctl(FS_IOC_FIEMAP)");
  }
  allocation.contiguousBytes = static_cast<int64_t>(extent.contiguousBytes);
  allocation.deviceOffset = extent.deviceOffset;
  return allocation;
}

// ---- Reading and writing ----

size_t WBFileContent::readAtPosition(uint64_t position, void* buffer, size_t length) {
  return readAtPosition(position, buffer, length, "problem reading file");
}

size_t WBFileContent::readAtPosition(uint64_t position, void* buffer, size_t length, const std::string& reason) {
  return WBReadFileAtPos(*this, position, length, buffer, reason);
}

size_t WBFileContent::readIntoBuffer(void* buffer, size_t length) {
  return readIntoBuffer(buffer, length, "problem reading file");
}

size_t WBFileContent::readIntoBuffer(void* buffer, size_t length, const std::string& reason) {
  return WBReadFile(*this, length, buffer, reason);
}

size_t WBFileContent::writeAtPosition(uint64_t position, const void* data, size_t length) {
  return writeAtPosition(position, data, length, "problem writing file");
}

size_t WBFileContent::writeAtPosition(uint64_t position, const void* data, size_t length, const std::string& reason) {
  flushStat();
  return WBWriteFileAtPos(*this, position, length, data, reason);
}

size_t WBFileContent::writeData(const void* data, size_t length) {
  return writeData(data, length, "problem writing file");
}

size_t WBFileContent::writeData(const void* data, size_t length, const std::string& reason) {
  flushStat();
  return WBWriteFile(*this, length, data, reason);
}

std::vector<uint8_t> WBFileContent::readWhole() {
  // Only a file opened here is closed here; one the caller had open stays open, and its position
  // does not move because the reads are positioned.
  bool opened = !isOpen();
  if (opened) openForReading();
  try {
    // The length is taken once. Bytes added later are left out, and a file that shrinks meanwhile
    // ends in the ".EOF" exception.
    std::vector<uint8_t> data(eof());
    // A short read is continued: the answer is the whole file or an exception.
    for (size_t done = 0; done < data.size();)
      done += readAtPosition(done, data.data() + done, data.size() - done);
    if (opened) close();
    return data;
  } catch (...) {
    // The first failure is the one to report, so one raised by closing is dropped.
    if (opened) closeReturningException();
    throw;
  }
}

void WBFileContent::writeWholeData(const std::vector<uint8_t>& data) {
  bool opened = !isOpen();
  if (opened) openForUpdating();
  try {
    // Reserve the space first, so that a full volume refuses before the old content
    // is cut away rather than after.
    if (!data.empty() && preallocate(fd_, 0, data.size(), true) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
      // Only lack of space or quota stops the write here. Other errors are passed over, as a
      // volume that cannot preallocate may still take the data.
      throw WBFileContent::writeFailure(errno, "problem writing file", path()).setFilePosition(0).setLength(data.size()).setAPI("fallocate");
    }
    setEof(0);
    // A short write is continued: the whole data is written or an exception raised.
    for (size_t done = 0; done < data.size();)
      done += writeAtPosition(done, data.data() + done, data.size() - done);
    if (opened) close();
  } catch (...) {
    if (opened) closeReturningException();
    throw;
  }
}

// Returns the bytes now zero from `position` on, which is less than `length` when the deadline
// passes. The deadline is checked before each piece, so a write under way is finished, and a
// deadline already past gives 0.
uint64_t WBFileContent::writeZerosAtPosition(uint64_t position, uint64_t length,
                                             std::optional<std::chrono::system_clock::time_point> deadline) {
  if (length == 0) return 0;
  uint64_t chunk = 4 * kPageSize;
  uint64_t alignment = 4 * kPageSize;
  uint64_t endOfFile = UINT64_MAX;
  bool shortcut = false;
  bool cachingTurnedOff = false;
  if (length >= kLargeZeroRun) {
    std::shared_ptr<WBVolumeInfo> volume = volumeInfo();
    uint64_t block = std::max<uint64_t>(volume->blockSize(), 1);
    alignment = block;
    // At least four blocks, so the shortened first piece below is never empty: position %
    // alignment stays under one block.
    chunk = std::max({4 * kPageSize, 4 * block, volume->optimalXferSize()});
    shortcut = volume->hasZeroRuns() && !volume->hasSparseFiles();
    off_t end = FileCalls::current().lseek(fd_, 0, SEEK_END);
    if (end < 0) throw ioError(errno, "problem seeking to EOF position");
    endOfFile = static_cast<uint64_t>(end);
    if (caching()) {
      setCaching(false);
      cachingTurnedOff = true;
    }
  }
  uint64_t bufferSize = length;
  uint64_t piece = length;
  if (chunk < length) {
    bufferSize = chunk;
    // The first piece is cut so that the next one starts on a boundary. For 20000 bytes at 1000
    // with the small-run sizes it is 16384 - 1000 = 15384; the next starts at 16384 and has 4616
    // bytes.
    piece = chunk - position % alignment;
  }
  uint64_t done = 0;
  try {
    ZeroBuffer zeros(static_cast<size_t>(bufferSize));
    uint64_t at = position;
    uint64_t remaining = length;
    while (piece != 0) {
      if (deadline && std::chrono::system_clock::now() > *deadline) break;
      // Applies only past the old end, where no earlier content needs overwriting. With 4 MiB to
      // zero from the end of a 1 MiB file, one byte at 5242879 completes the run, and `done` grows
      // by 4194304.
      if (shortcut && at >= endOfFile && remaining >= bufferSize) {
        // The volume records runs of zeros: one byte at the end extends the file.
        writeAtPosition(at + remaining - 1, zeros.bytes, 1, "problem writing trailing zero");
        done += remaining;
        remaining = 0;
      } else {
        size_t written = writeAtPosition(at, zeros.bytes, static_cast<size_t>(piece), "problem writing zeros");
        at += written;
        done += written;
        remaining -= written;
      }
      piece = std::min(remaining, bufferSize);
    }
  } catch (...) {
    // Caching is turned back on along both ways out, and only if it was on before.
    if (cachingTurnedOff) setCaching(true);
    throw;
  }
  if (cachingTurnedOff) setCaching(true);
  return done;
}

// ---- Re-reading ----

// In re-read mode each re-read first drops the cached pages of its range, so that it
// reaches the device; the rest of the file stays cached.
void WBFileContent::beginRereading() { openRereads_.fetch_add(1); }

void WBFileContent::endRereading() {
  // An end without its beginning (a bracket whose start failed) leaves the count alone.
  int open = openRereads_.load();
  // A failed exchange reloads `open`, so the test for a positive count is made again on the fresh
  // value and two threads ending together cannot push it below 0.
  while (open > 0 && !openRereads_.compare_exchange_weak(open, open - 1)) {
  }
}

std::unique_ptr<WBFileRangeMap> WBFileContent::rereadAtPosition(uint64_t position, void* buffer, size_t length) {
  auto map = std::make_unique<WBFileRangeMap>(static_cast<int64_t>(position), static_cast<int64_t>(length));
  reread_Position(position, buffer, length, *map);
  return map;
}

// Fills the whole buffer whatever happens: parts that cannot be read become zeros and are entered
// in `map` with their exception. A failed piece still counts in the result, so a result below
// `length` means that the file ended early, not that blocks were bad.
size_t WBFileContent::reread_Position(uint64_t position, void* buffer, size_t length, WBFileRangeMap& map) {
  uint64_t block = 4096;
  try {
    block = std::max<uint64_t>(volumeInfo()->blockSize(), 1);
  } catch (const KLException&) {
    // Without the volume the common block size serves.
  }
  // Failing to drop the pages is only logged; the read goes on, though it may then be served from
  // the cache.
  if (isRereading() && dropCachedRange(fd_, position, length) != 0) {
    Logr::log(kLogDebug, nullptr, ioError(errno, "could not drop cached pages").setFilePosition(position).setLength(length));
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t end = position + length;
  uint64_t at = position;
  size_t counted = 0;
  while (at < end) {
    // Pieces end on block boundaries, so one unreadable block costs only its own bytes. Position
    // 5000 with length 10000 and block 4096 gives pieces of 3192, 4096 and 2712 bytes.
    uint64_t piece = std::min(end - at, block - at % block);
    uint8_t* into = bytes + (at - position);
    ssize_t n = FileCalls::current().pread(fd_, into, static_cast<size_t>(piece), static_cast<off_t>(at));
    if (n < 0) {
      int err = errno;
      std::memset(into, 0, static_cast<size_t>(piece));
      auto failure = std::make_shared<KLException>(
          ioError(err, "problem re-reading file").setFilePosition(at).setLength(piece).setAPI("pread"));
      map.setException(failure, static_cast<int64_t>(at), static_cast<int64_t>(piece));
      Logr::logFormat(kLogDebug, nullptr, "re-read of %zu bytes failed (%d/%s) at %llu (%s)", static_cast<size_t>(piece),
                      err, errnoText(err).c_str(), static_cast<unsigned long long>(at), name().c_str());
      counted += static_cast<size_t>(piece);
      at += piece;
      continue;
    }
    // A short read is taken as the end of the file. Everything from there on is entered as one
    // range, zeroed and left out of the count, and no further read is tried.
    if (static_cast<uint64_t>(n) < piece) {
      uint64_t fileEnd = at + static_cast<uint64_t>(n);
      auto past = std::make_shared<KLException>(KLException(KLException::IO, "re-read past eof")
                                                    .setFlag(".EOF")
                                                    .setStrPath(path())
                                                    .setFilePosition(fileEnd)
                                                    .setLength(end - fileEnd));
      map.setException(past, static_cast<int64_t>(fileEnd), static_cast<int64_t>(end - fileEnd));
      map.setLogicalEndPosition(static_cast<int64_t>(fileEnd));
      std::memset(bytes + (fileEnd - position), 0, static_cast<size_t>(end - fileEnd));
      counted += static_cast<size_t>(n);
      break;
    }
    counted += static_cast<size_t>(n);
    at += piece;
  }
  return counted;
}

// ---- Caching and space ----

void WBFileContent::setCaching(bool on) {
  if (setCachingAdvice(fd_, on) != 0) {
    Logr::log(kLogCurious, nullptr, ioError(errno, "could not set caching mode").setDecimalDetail(on ? 0 : 1, "mode"));
  }
  // Recorded even when the advice was refused, so caching changes state with the request, not with
  // what the system granted.
  noCaching_ = !on;
}

void WBFileContent::setReadingAhead(bool on) {
  if (setReadAheadAdvice(fd_, on) != 0) {
    Logr::log(kLogCurious, nullptr, ioError(errno, "could not set read-ahead mode").setDecimalDetail(on ? 1 : 0, "mode"));
  }
  readingAhead_ = on;
}

// A failed sync is raised, never logged and passed over: the kernel may already have
// dropped the pages it could not write, so what the caller wrote cannot be trusted.
void WBFileContent::flush() {
  // Asks for the data alone; flushSynchronous is the stronger form, through syncFull.
  if (syncData(fd_) != 0) throw ioError(errno, "problem flushing file").setAPI("fdatasync");
}

void WBFileContent::flushSynchronous() {
  if (syncFull(fd_) != 0) throw ioError(errno, "F_FULLSYNC failed").setAPI("fsync");
}

bool WBFileContent::canPreallocate() const { return volumeInfo()->hasPreallocation(); }

// Narrower than canPreallocate. preallocateSpace asks only the wider question, so the exception
// made here binds only callers that ask for it.
bool WBFileContent::shouldPreallocate() const {
  std::shared_ptr<WBVolumeInfo> volume = volumeInfo();
  return volume->hasPreallocation() && volume->cFilesystemType() != "apfs";
}

void WBFileContent::preallocateSpace(uint64_t bytes) {
  if (!canPreallocate() || bytes == 0) return;
  // Blocks past the current end, the length unchanged: writes that follow find them.
  uint64_t from = eof();
  // A help to later writes, not a promise: no failure is raised. EINVAL and EOPNOTSUPP are passed
  // over in silence and the rest go to the debug log.
  if (preallocate(fd_, from, bytes, true) != 0 && errno != EINVAL && errno != EOPNOTSUPP) {
    Logr::log(kLogDebug, nullptr,
              ioError(errno, "preallocation failed").setAPI("fallocate").setLength(bytes).setFilePosition(from));
  }
}

// A writable file is mapped shared, only after every block of it exists (reserveBlocks).
void* WBFileContent::map() {
  // A second call returns the existing mapping, even if the file has grown since; a closed file
  // gives null.
  if (!isOpen() || mapped_) return mapped_;
  uint64_t size = eof();
  bool writable = isWritable();
  if (writable) reserveBlocks(*this, size);
  int protection = PROT_READ | PROT_WRITE;
  // Write protection can be asked for on a file open for reading because that mapping is private:
  // changes stay in memory and do not reach the file. An empty file fails here, since mmap refuses
  // a length of 0.
  void* start = ::mmap(nullptr, static_cast<size_t>(size), protection, writable ? MAP_SHARED : MAP_PRIVATE, fd_, 0);
  if (start == MAP_FAILED) throw ioError(errno, "cannot map file to memory").setAPI("mmap");
  mapped_ = start;
  mappedSize_ = size;
  return mapped_;
}

void WBFileContent::unmapSynchronous(bool sync) {
  if (!mapped_) return;
  // Only a shared mapping has changes to bring to the file, so one made from a file open for
  // reading skips the sync.
  if (sync && isWritable() && ::msync(mapped_, static_cast<size_t>(mappedSize_), MS_SYNC) != 0) {
    int err = errno;
    ::munmap(mapped_, static_cast<size_t>(mappedSize_));
    // The mapping is gone even though the sync failed. Clearing the fields before throwing keeps a
    // later close() from unmapping the same range again.
    mapped_ = nullptr;
    mappedSize_ = 0;
    throw ioError(err, "could not sync mapped file").setAPI("msync");
  }
  int result = ::munmap(mapped_, static_cast<size_t>(mappedSize_));
  int err = errno;
  mapped_ = nullptr;
  mappedSize_ = 0;
  if (result != 0) throw ioError(err, "failed to unmap file").setAPI("munmap");
}

// ---- File operations ----

void WBFileContent::moveToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                                    bool overwriting) {
  // The path changes only after the move has returned; if it throws, the object keeps its old
  // path.
  setPathObject(pathObject()->moveToDirectory(directory, name, overwriting));
}

void WBFileContent::moveTo(const std::string& target, bool overwriting) {
  setPathObject(pathObject()->moveTo(target, overwriting));
}

void WBFileContent::swapWith(WBFileContent& other) {
  WBPathRef mine = pathObject();
  WBPathRef theirs = other.pathObject();
  // The atomic exchange first; where the volume cannot, the path's own exchange decides.
  if (FileCalls::current().exchange(mine->cPath().c_str(), theirs->cPath().c_str()) != 0) mine->swapWith(*theirs);
  // Takes both locks without deadlock, even when two threads swap the same pair in opposite order.
  std::scoped_lock lock(pathLock_, other.pathLock_);
  // The files have traded names on disk while open descriptors stay with their own file, so
  // trading the paths keeps each object with the content it had.
  std::swap(pathObj_, other.pathObj_);
}

bool WBFileContent::tryToDeleteFile() { return pathObject()->tryToDeleteFile(); }

void WBFileContent::deleteFile() { pathObject()->deleteFile(); }

void WBFileContent::setEffectiveOwner() {
  if (!isOpen() || !Process::isPrivileged() || !Process::isRunningAsRoot()) return;
  uid_t user = Process::userID();
  gid_t group = Process::groupID();
  // Works on the descriptor, so the file that was opened changes owner, whatever its path names by
  // now. A failure is only logged: the file has been created and stays usable to the caller.
  if (::fchown(fd_, user, group) != 0) {
    int err = errno;
    Logr::logFormat(kLogDebug, nullptr, "%s unable to fix ownership, path=%s, user=%d, group=%d, errno=%d",
                    "-[WBFileContent setEffectiveOwner]", path().c_str(), static_cast<int>(user),
                    static_cast<int>(group), err);
  }
}

}  // namespace kavrell
