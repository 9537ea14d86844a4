/*
 * Takes file-system snapshots of volumes, mounts them on private folders and maps live paths into
 * them, so that a capture can read a frozen copy. The usual path is takeSnapshotsOfVolumes,
 * lockForClient, mount, translate for each path, then destroyForClient. Mounting makes its own
 * folder on demand; unmounting and deleting are held back as request flags while clients remain
 * and are carried out by the last unlock. Public operations on one object call each other under
 * its recursive lock, while the replaceable list of base folders is shared by the whole process
 * behind its own mutex.
 */
#include "processing/CaptureSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <ctime>

#include "foundation/CollectionAdditions.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/BulkAttributes.h"
#include "platform/Snapshots.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
// The inode number btrfs gives the empty folder that stands for a nested subvolume in a snapshot.
constexpr uint64_t kEmptySubvolumePlaceholderInode = 2;

// Guards baseOverride, which is shared by the whole process; the lock of a single snapshot object
// does not cover it.
std::mutex baseOverrideLock;
// No value means the system's base folders. An empty list is a real override with no base at all,
// so no mount folder can be made.
std::optional<std::vector<std::string>> baseOverride;

// Returns a copy taken under the lock, so callers can walk the list after the lock is released,
// even if it is replaced meanwhile.
std::optional<std::vector<std::string>> overriddenBases() {
  std::lock_guard<std::mutex> guard(baseOverrideLock);
  return baseOverride;
}

// Keeps the order of the input, because makeMountDirectory tries the folders from first to last.
// Empty paths, missing items and items that are not folders are dropped silently, so the result
// may be empty.
std::vector<std::shared_ptr<WBDirectory>> existingFolders(const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<WBDirectory>> folders;
  for (const auto& path : paths) {
    uint32_t mode = 0;
    if (path.empty() || statItemType(AT_FDCWD, path, mode) != 0 || !S_ISDIR(mode)) continue;
    if (auto folder = WBDirectory::directoryWithPath(path)) folders.push_back(folder);
  }
  return folders;
}

// Adds a slash only when the folder does not end in one: "/" and "run" give "/run", "/tmp" and "a"
// give "/tmp/a". An empty name returns the folder unchanged, which lets liesInOtherSubvolume
// examine the volume's root with the same call.
std::string joinPath(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

// Owns one file descriptor and closes it on every way out of a scope, including a throw. It must
// not be copied, since both copies would close the same number; a negative value means there is
// nothing to close.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The factory receives only a reason, so the error number is handed over through errno. That also
// lets callers report a condition they found themselves, such as EPERM for a wrong owner, where no
// system call failed.
KLException posixFailure(const char* reason, int error, const std::string& path, const char* call) {
  errno = error;
  KLException failure = KLException::ioErrnoWithReason(reason);
  failure.setStrPath(path).setAPI(call);
  return failure;
}

// Nanoseconds from a clock that advances in coarse steps, so two close calls may return the same
// value. It only spreads the names tried in makeMountDirectory; mkdirat is what makes a name
// unique.
uint64_t coarseMonotonicTicks() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// The ".com.kavrell.snap" folder of a base folder, made when missing. It must belong to
// this process's user and be writable by no one else: a folder someone else planted in a
// shared base (such as /tmp) is never used.
int openMountFolder(int baseFd, const std::string& basePath) {
  std::string path = joinPath(basePath, CaptureSnapshot::kMountFolderName);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the folder cannot be
  // redirected elsewhere.
  int fd = ::openat(baseFd, CaptureSnapshot::kMountFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because another process may create the folder between the failed open and
    // this call. The second open and the checks below then apply to that folder as well.
    if (::mkdirat(baseFd, CaptureSnapshot::kMountFolderName, 0755) != 0 && errno != EEXIST)
      throw posixFailure("unable to create snapshot mount folder", errno, path, "mkdirat");
    fd = ::openat(baseFd, CaptureSnapshot::kMountFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw posixFailure("unable to open snapshot mount folder", errno, path, "openat");
  struct stat info {};
  // Examines the open descriptor rather than the path, so the folder checked is the very one the
  // caller later creates its subfolder in.
  if (::fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    throw posixFailure("snapshot mount folder is not this user's own", EPERM, path, "fstat");
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// A folder is in use as a mount when it is the root of a mount, or lies on another
// device than the folder holding it (kernels that do not report mount roots).
bool isMountedFolder(const ItemAttributes& folder, const ItemAttributes& holder) {
  return (folder.mountRootKnown && folder.isMountRoot) || folder.device != holder.device;
}

}  // namespace

// A null reference sorts before every volume and two nulls count as equal, which keeps the order
// consistent for std::map. Two objects with the same filesystemID are one key, even if they are
// different objects.
bool CaptureSnapshot::VolumeOrder::operator()(const VolumeRef& a, const VolumeRef& b) const {
  if (!a || !b) return !a && b;
  return a->filesystemID() < b->filesystemID();
}

// ---- Class operations ----

bool CaptureSnapshot::canSnapshotVolume(const WBVolumeInfo& volume) {
  // Making and deleting a snapshot needs root or user_subvol_rm_allowed, but mounting it
  // needs root: an unprivileged capture could never read its snapshot.
  return volume.hasSnapshots() && geteuid() == 0;
}

// For example, the prefix "com.kavrell.capture" in process 4321 at second 700000000 gives
// "com.kavrell.capture.4321.700000000". Names made by one process within the same second are
// equal, so they tell snapshots apart only together with the volume.
std::string CaptureSnapshot::snapshotNameWithPrefix(const std::string& prefix) {
  const auto now = static_cast<int64_t>(intervalSinceReferenceDate(std::chrono::system_clock::now()));
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%u.%llu", unsigned(getpid()), static_cast<unsigned long long>(now));
  return prefix + suffix;
}

// Each volume has its own try block, so a failure on one is logged and the rest still get their
// snapshots. The returned objects have no clients yet: a caller that wants to delay deletion must
// lock them first.
std::optional<CaptureSnapshot::SnapshotsByVolume> CaptureSnapshot::takeSnapshotsOfVolumes(
    const std::vector<VolumeRef>& volumes, const std::string& prefix) {
  if (!WBUserPreferences::sharedPreferences()->boolForKey(kCaptureSnapshotKey, kHelperDomain, true)) {
    return std::nullopt;
  }
  std::optional<SnapshotsByVolume> snapshots;
  for (const auto& volume : volumes) {
    if (!volume || !canSnapshotVolume(*volume)) continue;
    try {
      std::string name = snapshotNameWithPrefix(prefix);
      volume->createSnapshot(name);
      // The map is created only after the first success, so a returned map is never empty.
      if (!snapshots) snapshots.emplace();
      (*snapshots)[volume] = std::make_shared<CaptureSnapshot>(volume, name);
      LogLine line = Logr::logFormat(kLogMinutia, nullptr, "Took snapshot of volume %s", volume->displayName().c_str());
      Logr::log(kLogDetails, line, "snapshot", PlistValue(name));
      Logr::log(kLogDetails, line, "path", PlistValue(volume->path()));
    } catch (const std::exception& e) {
      LogLine line =
          Logr::logFormat(kLogCaution, nullptr, "Unable to take snapshot of volume %s", volume->displayName().c_str());
      Logr::log(kLogDetails, line, "path", PlistValue(volume->path()));
      Logr::log(kLogDetails, line, e);
    }
  }
  return snapshots;
}

std::optional<std::vector<CaptureSnapshot::Ref>> CaptureSnapshot::staleSnapshotsOnVolumes(
    const std::vector<VolumeRef>& volumes, const std::string& prefix, double ageSeconds) {
  std::optional<std::vector<Ref>> stale;
  // The cast is needed because a duration counted in double does not convert implicitly to the
  // clock's own type. With an age of 84600 seconds, the cutoff lies 23.5 hours back.
  const auto cutoff = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ageSeconds));
  for (const auto& volume : volumes) {
    if (!volume || !volume->hasSnapshots()) continue;
    std::optional<PlistArray> infos = volume->snapshotsInfo();
    if (!infos) continue;
    for (const PlistValue& info : *infos) {
      std::string name = info["name"].stringValue();
      const PlistDate* created = info["creat"].date();
      // A snapshot without a creation date is left alone, since its age cannot be judged, and one
      // made exactly at the cutoff is not stale yet. A name shorter than the prefix does not
      // match.
      if (name.compare(0, prefix.size(), prefix) != 0 || !created || *created >= cutoff) continue;
      if (!stale) stale.emplace();
      stale->push_back(std::make_shared<CaptureSnapshot>(volume, name));
    }
  }
  return stale;
}

// With the default setting this is 23.5 * 3600 = 84600 seconds.
double CaptureSnapshot::staleSnapshotAge() {
  return WBUserPreferences::sharedPreferences()->doubleForKey(kSnapshotStaleHoursKey, kHelperDomain, 23.5, 1, 168) *
         3600.0;
}

std::vector<std::shared_ptr<WBDirectory>> CaptureSnapshot::staleSnapshotMountPointsIn(
    const std::vector<std::shared_ptr<WBDirectory>>& baseFolders) {
  std::vector<std::shared_ptr<WBDirectory>> stale;
  for (const auto& base : baseFolders) {
    if (!base) continue;
    std::string folderPath = joinPath(base->path(), kMountFolderName);
    ItemAttributes folder;
    // A base without the mount folder is the ordinary case, not an error, so it is passed over.
    if (statItem(AT_FDCWD, folderPath, folder) != 0 || !S_ISDIR(folder.mode)) continue;
    DIR* listing = ::opendir(folderPath.c_str());
    if (!listing) throw posixFailure("unable to read snapshot mount folder", errno, folderPath, "opendir");
    bool anyMounted = false;
    std::vector<std::string> unmounted;
    errno = 0;
    while (struct dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      ItemAttributes sub;
      if (statItem(::dirfd(listing), name, sub) != 0 || !S_ISDIR(sub.mode)) continue;
      // The subfolder is compared with the mount folder that holds it. If "0" is not mounted and
      // "3" is, the result holds "0" alone, and the mount folder itself must stay because "3"
      // still needs it.
      if (isMountedFolder(sub, folder)) {
        anyMounted = true;
      } else {
        unmounted.push_back(joinPath(folderPath, name));
      }
      errno = 0;
    }
    // Saved at once, because closedir may change errno.
    int error = errno;
    ::closedir(listing);
    if (error != 0) throw posixFailure("unable to read snapshot mount folder", error, folderPath, "readdir");
    for (const auto& path : unmounted) {
      // Subfolders go in before their parent, since a folder can be removed only when it is empty.
      if (auto sub = WBDirectory::directoryWithPath(path)) stale.push_back(sub);
    }
    if (!anyMounted) {
      if (auto own = WBDirectory::directoryWithPath(folderPath)) stale.push_back(own);
    }
  }
  return stale;
}

std::vector<std::shared_ptr<WBDirectory>> CaptureSnapshot::rootMountDirectories() {
  if (auto paths = overriddenBases()) return existingFolders(*paths);
  // Root's own run-time folder first (emptied at every boot), then the temporary folder.
  return existingFolders({"/run", "/tmp"});
}

std::vector<std::shared_ptr<WBDirectory>> CaptureSnapshot::userMountDirectories() {
  if (auto paths = overriddenBases()) return existingFolders(*paths);
  return existingFolders({KLPath::bootKLApplicationSupportPath()->path()});
}

// Affects mount folders made from now on; a snapshot that already has its mount folder keeps it.
void CaptureSnapshot::setMountBaseDirectoriesForTesting(const std::optional<std::vector<std::string>>& paths) {
  std::lock_guard<std::mutex> guard(baseOverrideLock);
  baseOverride = paths;
}

// ---- One snapshot ----

CaptureSnapshot::CaptureSnapshot(VolumeRef volume, std::string name)
    : sourceVolume_(std::move(volume)), name_(std::move(name)) {}

// Does not call unmount() or destroy(). Dropping the last reference is no substitute for them: the
// snapshot has to be released explicitly.
CaptureSnapshot::~CaptureSnapshot() = default;

// Clients are a set of names, not a count: locking twice under one name needs only one unlock. A
// new client also delays requests that are already pending.
void CaptureSnapshot::lockForClient(const std::string& client) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  clients_.insert(client);
}

// Removing a name that is not in the set is harmless. The pending unmount runs before the pending
// deletion, and both calls see an empty client set, so they act now instead of recording a request
// again.
void CaptureSnapshot::unlockForClient(const std::string& client) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  clients_.erase(client);
  if (!clients_.empty()) return;
  if (unmountRequest_) unmount();
  if (destroyRequest_) destroy();
}

// The client must leave first, or destroy() would only record a request on its account. If other
// clients remain, destroy() records the request for the last of them. If the unlock already
// carried out a pending deletion, the second call finds no name and does nothing more.
void CaptureSnapshot::destroyForClient(const std::string& client) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  unlockForClient(client);
  destroy();
}

// The folder is kept once made, so later calls return the same one. After a failure nothing is
// kept, and the next call tries the bases again.
std::shared_ptr<WBDirectory> CaptureSnapshot::mountDirectory() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!mountDirectory_) {
    mountDirectory_ = makeMountDirectory(Process::isPrivileged() ? rootMountDirectories() : userMountDirectories());
  }
  return mountDirectory_;
}

std::shared_ptr<WBDirectory> CaptureSnapshot::makeMountDirectory(const std::vector<std::shared_ptr<WBDirectory>>& bases) {
  for (size_t i = 0; i < bases.size(); ++i) {
    const std::string basePath = bases[i]->path();
    try {
      Descriptor base{::open(basePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (base.fd < 0) throw posixFailure("unable to open snapshot mount base", errno, basePath, "open");
      struct stat info {};
      // The base must belong to the effective user, which for root means a folder such as "/run"
      // or "/tmp" owned by root. The check uses the descriptor through which the mount folder is
      // then opened.
      if (::fstat(base.fd, &info) != 0 || info.st_uid != geteuid())
        throw posixFailure("snapshot mount base belongs to another user", EPERM, basePath, "fstat");
      Descriptor folder{openMountFolder(base.fd, basePath)};
      // "0" first; after each taken name a step of 1 to 4 drawn from the clock.
      uint64_t number = 0;
      // The complement has its high bits set, so it takes 64 shifts to reach zero. That bounds the
      // search at 65 names.
      uint64_t bits = ~coarseMonotonicTicks();
      for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "%" PRIx64, number);
        // mkdirat both tests and claims the name in one step, so two processes cannot end up with
        // the same folder.
        if (::mkdirat(folder.fd, name, 0755) == 0) {
          auto made = WBDirectory::directoryWithPath(joinPath(joinPath(basePath, kMountFolderName), name));
          if (!made) throw posixFailure("snapshot mount folder vanished", ENOENT, basePath, "mkdirat");
          return made;
        }
        int error = errno;
        // Only a taken name is worth another try; any other error ends the work on this base, as
        // does running out of bits.
        if (error != EEXIST || bits == 0)
          throw posixFailure("unable to create snapshot mount point", error, joinPath(basePath, name), "mkdirat");
        // For example, with bits at 6 the names tried are "0", then 0 + 3 = "3", then 3 + 4 = "7",
        // then 7 + 2 = "9". By then bits is 0, so a taken "9" ends the search.
        number += (bits & 3) + 1;
        bits >>= 1;
      }
    } catch (const KLException& e) {
      // Failure on an earlier base is passed over without a log line; only that of the last base
      // is reported.
      if (i + 1 < bases.size()) continue;
      LogLine line = Logr::logFormat(kLogWarning, nullptr, "Unable to create mountpoint for snapshot %s on volume %s",
                                     name_.value_or("").c_str(), sourceVolume_->displayName().c_str());
      Logr::log(kLogDebug, line, e);
    }
  }
  // Reached after the last base failed, or without any log line when the list of bases was empty.
  return nullptr;
}

void CaptureSnapshot::mount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // One attempt per snapshot: a snapshot that cannot be mounted is read live, and every
  // later path would only fail again.
  if (mountedVolume_ || mountAttempted_ || !name_) return;
  // Set before the folder is made, so failing to get a folder uses up the attempt just as a failed
  // mount does.
  mountAttempted_ = true;
  auto folder = mountDirectory();
  if (!folder) return;
  try {
    Logr::logFormat(kLogDebug, nullptr, "%s mounting snapshot %s of volume '%s' at %s", "-[CaptureSnapshot mount]",
                    name_->c_str(), sourceVolume_->displayName().c_str(), folder->path().c_str());
    mountedVolume_ = sourceVolume_->mountSnapshot(*name_, folder->path());
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogWarning, nullptr, "Unable to mount snapshot of volume %s",
                                   sourceVolume_->displayName().c_str());
    Logr::log(kLogDebug, line, e);
    // The empty folder is of no use; a later sweep need not find it.
    ::rmdir(folder->path().c_str());
    // Forgotten along with the removed folder, so that mountDirectory() does not hand out a path
    // that is gone.
    mountDirectory_.reset();
  }
}

// When unmounting throws, the mounted volume is kept and translate() goes on giving paths in it.
// The request flag is cleared either way, so a failed unmount is not repeated by the next unlock.
void CaptureSnapshot::unmount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!clients_.empty()) {
    unmountRequest_ = true;
    return;
  }
  try {
    if (mountedVolume_) {
      std::string at = mountDirectory_ ? mountDirectory_->path() : mountedVolume_->path();
      Logr::logFormat(kLogDebug, nullptr, "%s unmounting '%s' at %s", "-[CaptureSnapshot unmount]",
                      name_.value_or("").c_str(), at.c_str());
      mountedVolume_->unmountForcibly(true);
      mountedVolume_.reset();
      // A successful unmount gives the snapshot a fresh attempt, so mount() may be called again.
      mountAttempted_ = false;
      // The folder is deleted only after the volume has left it, as a mount point in use cannot be
      // removed.
      if (mountDirectory_) {
        mountDirectory_->tryToDeleteFile();
        mountDirectory_.reset();
      }
    }
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogWarning, nullptr, "Could not unmount snapshot of volume %s",
                                   sourceVolume_->displayName().c_str());
    Logr::log(kLogDetails, line, "name", PlistValue(name_.value_or("")));
    Logr::log(kLogDebug, line, e);
  }
  unmountRequest_ = false;
}

// Without clients, the unmount() inside acts at once. It absorbs its own failure, so the deletion
// is tried even then. Calling this again after a success only clears the flag.
void CaptureSnapshot::destroy() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!clients_.empty()) {
    destroyRequest_ = true;
    return;
  }
  if (name_) {
    try {
      unmount();
      sourceVolume_->deleteSnapshot(*name_);
      Logr::logFormat(kLogDebug, nullptr, "%s deleted snapshot %s on volume %s", "-[CaptureSnapshot destroy]",
                      name_->c_str(), sourceVolume_->displayName().c_str());
      // Cleared only once the deletion has succeeded, so after a failure exists() stays true and
      // destroy() can be called again.
      name_.reset();
    } catch (const std::exception& e) {
      LogLine line = Logr::logFormat(kLogCaution, nullptr, "Unable to delete snapshot of volume %s",
                                     sourceVolume_->displayName().c_str());
      Logr::log(kLogDebug, line, e);
    }
  }
  destroyRequest_ = false;
}

// ---- Paths ----

bool CaptureSnapshot::liesInOtherSubvolume(const std::string& relativePath) const {
  ItemAttributes root;
  if (statItem(AT_FDCWD, sourceVolume_->path(), root) != 0) return false;
  // The nearest existing item on the path decides (an item may be gone by now).
  std::string relative = relativePath;
  for (;;) {
    ItemAttributes item;
    // Each btrfs subvolume reports its own device number, so a number different from the root's
    // marks another subvolume. If "a/b/c" is gone, "a/b", then "a", then the root itself are
    // tried.
    if (statItem(AT_FDCWD, joinPath(sourceVolume_->path(), relative), item) == 0) return item.device != root.device;
    if (relative.empty()) return false;
    size_t slash = relative.find_last_of('/');
    relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
}

// A relative path that is still absolute means the item is not below the source volume. An empty
// one means the volume's root, which maps to the mount folder itself.
WBPathRef CaptureSnapshot::translate(const WBPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!mountedVolume_ || !mountDirectory_) return nullptr;
  std::optional<std::string> relative = sourceVolume_->relativePathOfPath(path);
  if (!relative || (!relative->empty() && relative->front() == '/')) return nullptr;
  if (liesInOtherSubvolume(*relative)) return nullptr;
  if (relative->empty()) return mountDirectory_->pathObject();
  return mountDirectory_->pathObject()->relativePath(*relative);
}

WBPathRef CaptureSnapshot::livePathForNestedSubvolume(const WBPath& snapshotPath) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!mountedVolume_ || !mountDirectory_) return nullptr;
  std::string relative = snapshotPath.pathRelativeToPath(*mountDirectory_->pathObject());
  if (relative.empty() || relative.front() == '/') return nullptr;
  // The volume's own snapshots are subvolumes too; they are never walked.
  const std::string_view snapshots = kSnapshotFolderName;
  // The name must match as a whole path component: the folder itself and anything below it are
  // excluded, but a longer name that merely begins the same way is not.
  if (relative.compare(0, snapshots.size(), snapshots) == 0 &&
      (relative.size() == snapshots.size() || relative[snapshots.size()] == '/')) {
    return nullptr;
  }
  ItemAttributes placeholder;
  // Cheap test on the snapshot side first: only a folder with the placeholder's inode number goes
  // on to the lookups on the live volume.
  if (statItem(AT_FDCWD, snapshotPath.cPath(), placeholder) != 0 || !S_ISDIR(placeholder.mode) ||
      placeholder.ino != kEmptySubvolumePlaceholderInode) {
    return nullptr;
  }
  WBPathRef live = sourceVolume_->pathObject()->relativePath(relative);
  ItemAttributes liveFolder;
  // The subvolume may have been deleted since the snapshot was taken, in which case there is
  // nothing live to walk.
  if (statItem(AT_FDCWD, live->cPath(), liveFolder) != 0 || !S_ISDIR(liveFolder.mode)) return nullptr;
  return liesInOtherSubvolume(relative) ? live : nullptr;
}

// Tells whether this object still holds a name, that is, has not deleted its snapshot; the volume
// itself is not asked.
bool CaptureSnapshot::exists() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return name_.has_value();
}

// Returned by value, because destroy() may clear the name as soon as the lock is released.
std::optional<std::string> CaptureSnapshot::name() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return name_;
}

CaptureSnapshot::VolumeRef CaptureSnapshot::mountedVolume() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return mountedVolume_;
}

bool CaptureSnapshot::unmountRequested() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return unmountRequest_;
}

bool CaptureSnapshot::destroyRequested() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return destroyRequest_;
}

}  // namespace kavrell
