// RepositoryPackage: access to the archive. The operating-system lock on ".owner" (shared
// for readers, exclusive for writers, never waited for) gives hard exclusion where the
// volume locks files; the counters of ".share" and ".lock", changed only under the
// distributed lock ".semaphore", record which modes are held, let readers notice writers
// and keep working on volumes without file locking. Holders touch their counter file
// every 180 seconds; files untouched for 540 seconds count as left by a dead process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/AccessSemaphore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryAccessChangeMonitor.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SaladFile.h"

namespace kavrell {

namespace {

using Package = RepositoryPackage;

// What this process's operating-system lock on ".owner" proves about the counters. Every
// open that takes a mode holds ".owner" first: shared for reading, exclusive for writing
// (modes 5 and 6). An exclusive lock actually taken therefore means that no other open
// holds the archive, and a shared one that no writer does; counters saying otherwise
// were left by processes that died. Where the volume does not lock, nothing is proven.
enum class OwnershipProof { None, NoWriters, NoHolders };

OwnershipProof ownershipProof(const Package& package, const WBFileContentRef& ownership) {
  if (!ownership || !ownership->isOpen() || !ownership->isLocked()) return OwnershipProof::None;
  // An archive without ".owner" is locked through its data file until a writer makes
  // ".owner" (holding the data file's exclusive lock meanwhile). A lock on the data file
  // proves nothing once ".owner" exists: holders may lock that one instead. Looked at
  // after the lock was taken, so no writer can be making it now.
  if (ownership->name() != Package::kOwnerFileName &&
      (ownership->name() != Package::kDataFileName || package.componentPathWithName(Package::kOwnerFileName)->exists()))
    return OwnershipProof::None;
  return (ownership->openFlags() & WBFileContent::kExclusiveLockRequest) ? OwnershipProof::NoHolders
                                                                         : OwnershipProof::NoWriters;
}

// Counters holding a mode that conflicts with taking `to` from `from` (0: none).
bool conflicts(uint32_t from, uint32_t to, const ShareCounters& s, const LockCounters& l) {
  switch (to) {
    case Package::kAccessReadCaptured:
      if (from != Package::kAccessNone && from != Package::kAccessReadShared) return false;
      return s.readExclusive || l.writeCapture;
    case Package::kAccessReadShared:
      if (from != Package::kAccessNone && from != Package::kAccessReadCaptured) return false;
      return s.readExclusive || l.writeCapture || l.writeExclusive;
    case Package::kAccessReadExclusive:
      if (from != Package::kAccessNone) return false;
      return s.readExclusive || s.readShared || s.readCaptured || l.writeCapture || l.writeExclusive;
    case Package::kAccessWriteExclusive:
      if (from != Package::kAccessNone) return false;
      return s.readExclusive || s.readShared || l.writeCapture || l.writeExclusive || l.repair;
    case Package::kAccessWriteCapture:
    case Package::kAccessRepair:
      if (from != Package::kAccessNone) return false;
      return s.anyHolder() || l.anyHolder();
    default:
      return false;
  }
}

uint16_t decremented(uint16_t value) { return value == 0 ? 0 : uint16_t(value - 1); }
uint16_t incremented(uint16_t value) { return value == 0xFFFF ? value : uint16_t(value + 1); }

// The counter changes of the move; a move between two non-zero modes of other rows
// changes nothing (callers pass through mode 0).
void applyChange(uint32_t from, uint32_t to, ShareCounters& s, LockCounters& l, uint16_t& captureVersion) {
  if (to == Package::kAccessNone) {
    switch (from) {
      case Package::kAccessReadCaptured: s.readCaptured = decremented(s.readCaptured); break;
      case Package::kAccessReadShared: s.readShared = decremented(s.readShared); break;
      case Package::kAccessReadExclusive: s.readExclusive = 0; break;
      case Package::kAccessWriteExclusive:
        l.writeExclusive = decremented(l.writeExclusive);
        if (s.readCaptured != 0) s.captureVersion = uint16_t(s.captureVersion + 1);
        break;
      case Package::kAccessWriteCapture: l.writeCapture = 0; break;
      case Package::kAccessRepair: l.repair = decremented(l.repair); break;
      default: break;
    }
    return;
  }
  switch (to) {
    case Package::kAccessReadCaptured:
      if (from == Package::kAccessReadShared) s.readShared = decremented(s.readShared);
      if (from == Package::kAccessNone || from == Package::kAccessReadShared) {
        s.readCaptured = incremented(s.readCaptured);
        captureVersion = s.captureVersion;
      }
      break;
    case Package::kAccessReadShared:
      if (from == Package::kAccessReadCaptured) s.readCaptured = decremented(s.readCaptured);
      if (from == Package::kAccessNone || from == Package::kAccessReadCaptured) s.readShared = incremented(s.readShared);
      break;
    case Package::kAccessReadExclusive:
      if (from == Package::kAccessNone) s.readExclusive = 1;
      break;
    case Package::kAccessWriteExclusive:
      if (from == Package::kAccessNone) l.writeExclusive = incremented(l.writeExclusive);
      break;
    case Package::kAccessWriteCapture:
      if (from == Package::kAccessNone) l.writeCapture = 1;
      break;
    case Package::kAccessRepair:
      if (from == Package::kAccessNone) l.repair = incremented(l.repair);
      break;
    default:
      break;
  }
}

void logBrokenLock(const char* why, std::optional<PlistDate> died) {
  auto line = Logr::log(kLogMinutia, "Broke stale lock file");
  if (died) Logr::log(kLogDetails, line, "died", PlistValue(*died));
  Logr::log(kLogDetails, line, "reason", PlistValue(why));
}

// The later modification date of the two counter files; none when neither exists.
std::optional<PlistDate> lastTouched(const Package& package) {
  std::optional<PlistDate> latest;
  for (const char* name : {Package::kShareFileName, Package::kLockFileName}) {
    struct stat st {};
    if (::lstat(package.componentPathWithName(name)->path().c_str(), &st) != 0) continue;
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto date = std::chrono::time_point_cast<PlistDate::duration>(when);
    if (!latest || date > *latest) latest = date;
  }
  return latest;
}

// A counter file this write creates is removed again when the write fails: a failed
// change of mode leaves no file it made.
template <typename Record>
void writeCounters(SaladFile<Record>& file, const Record& values) {
  const auto path = file.file()->pathObject();
  struct stat st {};
  const bool existed = ::lstat(path->path().c_str(), &st) == 0;
  try {
    file.writeValues(values);
  } catch (...) {
    if (!existed) path->tryToDeleteFile();
    throw;
  }
}

bool volumeLocksFiles(const std::shared_ptr<WBVolumeInfo>& volume) {
  return volume && (volume->hasFileLocking() || volume->hasAdvisoryLocking());
}

}  // namespace

// ---- Operating-system lock ----

void RepositoryPackage::takeOwnershipLock(uint64_t mode) {
  bool modify = (mode & PreparationMode::kModify) != 0;
  bool read = (mode & PreparationMode::kRead) != 0;
  auto owner = componentFileContentWithName(kOwnerFileName);
  if (resetAccessLock_) {
    owner->pathObject()->tryToDeleteFile();
    owner->createAndOpen(O_RDWR, 0664);
    owner->close();
    resetAccessMode();
    Logr::log(kLogCaution, "Access control reset");
  }
  if (!modify && !read) return;
  if (modify) {
    // On a read-only volume the lock file's open for writing would fail with a bare
    // errno; the access check names the reason before anything is tried.
    directory_->flushAttributes();
    if (auto volume = directory_->volumeInfo(); volume && !volume->isWritable())
      throw KLException(KLException::IO, "archive is on a read-only volume").setFileInfo(*directory_);
  }
  bool ownerExists = owner->exists();
  auto lockFile = ownerExists ? owner : componentFileContentWithName(kDataFileName);
  try {
    if (modify) {
      lockFile->open(O_RDWR | WBFileContent::kExclusiveLockRequest);
      ownershipFile_ = lockFile;
      changeAccessMode((mode & PreparationMode::kRepair) ? kAccessRepair : kAccessWriteCapture);
      if (!ownerExists) {
        // The data file stood in for the lock: hand it over to a new ".owner".
        owner->createAndOpen(O_RDWR | WBFileContent::kExclusiveLockRequest, 0664);
        ownershipFile_ = owner;
        lockFile->close();
      }
    } else {
      lockFile->open(O_RDONLY | WBFileContent::kSharedLockRequest);
      ownershipFile_ = lockFile;
      changeAccessMode(kAccessReadShared);
    }
  } catch (...) {
    // A mode taken before a later step failed is given back while the lock still holds.
    if (accessMode_ != kAccessNone) {
      try {
        changeAccessMode(kAccessNone);
      } catch (const std::exception& e) {
        Logr::log(kLogDebug, Logr::debugMessage("cannot give back access after a failed open"), e);
      }
    }
    ownershipFile_.reset();
    if (lockFile->isOpen()) lockFile->closeReturningException();
    if (owner->isOpen()) owner->closeReturningException();
    throw;
  }
}

void RepositoryPackage::closeOwnershipFile() {
  if (!ownershipFile_) return;
  auto file = std::move(ownershipFile_);
  ownershipFile_.reset();
  if (file->isOpen()) file->closeLogging(kLogCurious, std::string("cannot close archive ownership file"));
}

void RepositoryPackage::relinquishAccess() {
  try {
    if (accessMode_ != kAccessNone) changeAccessMode(kAccessNone);
  } catch (...) {
    // The counters stay behind as a dead process's would; this process holds nothing.
    stopWriteAccessWatcher();
    stopPingingLockFile();
    accessMode_ = kAccessNone;
    closeOwnershipFile();
    throw;
  }
  closeOwnershipFile();
}

// ---- Access modes ----

void RepositoryPackage::changeAccessMode(uint32_t mode) {
  if (mode > kAccessRepair)
    throw KLException(KLException::Bug, "invalid access mode").setDecimalDetail(long(mode), "Mode");
  uint32_t from = accessMode_;
  if (mode == from) return;
  directory_->flushAttributes();
  bool directoryWritable = (directory_->effectiveAccess() & W_OK) != 0;
  auto volume = directory_->volumeInfo();
  bool volumeWritable = volume && volume->isWritable();
  if (!volumeWritable) {
    if (mode < kAccessWriteExclusive) return;
    throw KLException(KLException::IO, "archive is on a read-only volume").setFileInfo(*directory_);
  }
  // A reader that cannot write the package folder cannot record itself; it reads as on a
  // read-only volume rather than fail to open an archive it may read.
  if (!directoryWritable && from == kAccessNone && mode < kAccessWriteExclusive) return;
  bool canLock = directoryWritable;
  AccessSemaphore semaphore(componentPathWithName(kSemaphoreFileName), volumeLocksFiles(volume));
  if (canLock && !semaphore.lock("changeAccessMode"))
    throw KLException(KLException::IO, "cannot obtain distributed semaphore lock")
        .setFileInfo(*directory_)
        .setFlag(".Busy");
  try {
    applyAccessTransition(mode);
  } catch (KLException& e) {
    e.setDetail(PlistValue(nameOfAccessMode(from) + " -> " + nameOfAccessMode(mode)), "transition");
    auto line = Logr::debugFormat("%s failed%s: %s", "changeAccessMode", canLock ? "" : " (!writable)",
                                  e.reason().c_str());
    Logr::log(kLogDebug, line, e);
    breakStaleAccessFiles();
    semaphore.unlock();
    throw;
  }
  semaphore.unlock();
}

void RepositoryPackage::applyAccessTransition(uint32_t mode) {
  uint32_t from = accessMode_;
  SaladFile<ShareCounters> shareFile(componentFileContentWithName(kShareFileName), ShareCounters::recipe());
  SaladFile<LockCounters> lockFile(componentFileContentWithName(kLockFileName), LockCounters::recipe());
  ShareCounters share;
  LockCounters lock;
  OwnershipProof proof = ownershipProof(*this, ownershipFile_);
  try {
    shareFile.readValuesReporting(share);
    lockFile.readValuesReporting(lock);
  } catch (const KLException& e) {
    // Unreadable counters are only ever replaced when nobody else can hold the archive.
    if (!e.hasFlag(".DataBad") || proof != OwnershipProof::NoHolders) throw;
    Logr::log(kLogDebug, Logr::debugMessage("damaged access file replaced"), e);
    share = ShareCounters{};
    lock = LockCounters{};
  }
  const ShareCounters shareOnDisk = share;
  const LockCounters lockOnDisk = lock;
  if (conflicts(from, mode, share, lock) && proof != OwnershipProof::None) {
    if (proof == OwnershipProof::NoHolders) {
      share = ShareCounters{};
      lock = LockCounters{};
      logBrokenLock("no other process holds the archive", lastTouched(*this));
    } else if (lock.writeCapture != 0 || lock.repair != 0) {
      lock.writeCapture = 0;
      lock.repair = 0;
      logBrokenLock("no writer holds the archive", lastTouched(*this));
    }
  }
  if (conflicts(from, mode, share, lock))
    throw KLException(KLException::IO, "another process is using this archive")
        .setFileInfo(*directory_)
        .setFlag(".Busy");
  uint16_t captureVersion = accessCaptureVersion_;
  applyChange(from, mode, share, lock, captureVersion);

  if (!share.anyHolder()) {
    shareFile.file()->pathObject()->tryToDeleteFile();
  } else if (!(share == shareOnDisk)) {
    writeCounters(shareFile, share);
  }
  if (!lock.anyHolder()) {
    lockFile.file()->pathObject()->tryToDeleteFile();
  } else if (!(lock == lockOnDisk)) {
    writeCounters(lockFile, lock);
  }

  accessMode_ = mode;
  accessCaptureVersion_ = captureVersion;
  if (mode >= kAccessReadCaptured && mode <= kAccessReadExclusive) startWriteAccessWatcher();
  if (mode == kAccessNone) stopWriteAccessWatcher();

  PlistDictionary info;
  info["RepositoryPath"] = PlistValue(completePath());
  info["ProbablyModes"] = PlistValue(probableAccessModeList(share, lock));
  info["AccessMode"] = PlistValue(mode);
  SwitchboardNotifications::shared()->postNotification("RepositoryAccessDidChange", "Repository", info);

  if (mode == kAccessNone) {
    stopPingingLockFile();
  } else {
    startPingingLockFile();
  }
}

// After a failed change: counter files untouched for the stale age were left by a
// process that died; forget them so that the caller's next attempt finds clean files.
void RepositoryPackage::breakStaleAccessFiles() {
  auto touched = lastTouched(*this);
  if (!touched) return;
  if (std::chrono::system_clock::now() - *touched <= std::chrono::seconds(kStaleLockFileSeconds)) return;
  logBrokenLock("not touched in time", touched);
  resetAccessMode();
}

void RepositoryPackage::resetAccessMode() {
  componentPathWithName(kShareFileName)->tryToDeleteFile();
  componentPathWithName(kLockFileName)->tryToDeleteFile();
  accessMode_ = kAccessNone;
}

uint16_t RepositoryPackage::accessRepairCount() const {
  LockCounters lock;
  SaladFile<LockCounters> file(componentFileContentWithName(kLockFileName), LockCounters::recipe());
  file.readValues(lock);
  return lock.repair;
}

std::string RepositoryPackage::nameOfAccessMode(uint32_t mode) {
  static const char* const names[] = {"none",           "read-captured", "read-shared", "read-exclusive",
                                      "write-exclusive", "write-capture", "repair"};
  return mode <= kAccessRepair ? names[mode] : "mode " + std::to_string(mode);
}

// ---- Pinging the counter file ----

void RepositoryPackage::startPingingLockFile() {
  if (sharedLockPingTimer_) return;
  auto slot = std::make_shared<DispatchTimer>();
  std::weak_ptr<RepositoryPackage> weak = weak_from_this();
  auto interval = std::chrono::seconds(kLockFilePingSeconds);
  *slot = DispatchTimer::repeating(DispatchQueue::global(DispatchPriority::Low), interval, interval, [weak, slot] {
    if (auto package = weak.lock()) {
      package->pingLockFileTime();
      return;
    }
    // The package went away without giving up its mode: nothing is left to touch.
    slot->cancel();
    *slot = DispatchTimer();
  });
  sharedLockPingTimer_ = slot;
  pingLockFileTime();
}

void RepositoryPackage::stopPingingLockFile() {
  if (!sharedLockPingTimer_) return;
  auto slot = std::move(sharedLockPingTimer_);
  sharedLockPingTimer_.reset();
  slot->cancel();
  *slot = DispatchTimer();
}

void RepositoryPackage::pingLockFileTime() {
  uint32_t mode = accessMode_;
  const char* name = nullptr;
  if (mode >= kAccessReadCaptured && mode <= kAccessReadExclusive) name = kShareFileName;
  if (mode >= kAccessWriteExclusive && mode <= kAccessRepair) name = kLockFileName;
  if (!name) return;
  auto path = componentPathWithName(name)->path();
  // Touch only: a file some reset removed is not made again.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
    Logr::debugFormat("%s cannot touch %s (errno %d)", "pingLockFileTime", path.c_str(), errno);
}

// ---- Watching other processes ----

std::shared_ptr<RepositoryAccessChangeMonitor> RepositoryPackage::accessChangeMonitor() {
  if (!accessChangeMonitor_) accessChangeMonitor_ = std::make_shared<RepositoryAccessChangeMonitor>(shared_from_this());
  return accessChangeMonitor_;
}

void RepositoryPackage::startWriteAccessWatcher() {
  if (observingAccessChanges_) return;
  observingAccessChanges_ = true;
  beginObservingAccessChanges();
}

void RepositoryPackage::stopWriteAccessWatcher() {
  if (!observingAccessChanges_) return;
  observingAccessChanges_ = false;
  endObservingAccessChanges();
}

void RepositoryPackage::beginObservingAccessChanges() { accessChangeMonitor()->begin(); }
void RepositoryPackage::endObservingAccessChanges() { accessChangeMonitor()->end(); }
void RepositoryPackage::pingAccessChangeObserver() { accessChangeMonitor()->ping(); }

std::shared_ptr<RepositoryAccessChangeObserver> RepositoryPackage::newAccessChangeObserverToken() {
  return accessChangeMonitor()->newObserver();
}

void RepositoryPackage::fireLostReadAccessNotification() {
  NotificationCenter::defaultCenter().post("LostSharedReadAccess", static_cast<const void*>(this));
}

void RepositoryPackage::fireNewCaptureNotification() {
  NotificationCenter::defaultCenter().post("NewCapture", static_cast<const void*>(this));
}

void RepositoryPackage::fireRequestingAccessMode(uint32_t mode) {
  PlistDictionary info;
  info["mode"] = PlistValue(mode);
  NotificationCenter::defaultCenter().post("KLRequestAccess", NotificationObject(std::string("KLRepository")), info);
}

}  // namespace kavrell
