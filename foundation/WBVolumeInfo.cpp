/*
 * Describes one mounted volume: its sizes, flags, identity, capabilities and snapshots. The two
 * ways in, by path and by mount entry, both gather a mount entry and statfs figures and meet in
 * build, which fills a new object and then asks for its UUID and label. After that the mount entry
 * stays fixed, while the reload methods replace sizes under propLock_, which also guards the UUID
 * text and attributes that are worked out on first request. Snapshot listing, creation and
 * deletion each open the mount root for the length of one call.
 */
#include "foundation/WBVolumeInfo.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string_view>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "platform/Snapshots.h"
#include "platform/VolumeFacts.h"

namespace kavrell {

namespace {

// The type lists are constants without destructors: a command thread may still ask a
// volume about its type while the main thread runs the exit destructors.
constexpr std::string_view kNetworkTypes[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "lustre", "davfs",
    "fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.glusterfs"};

// The kernel's own file systems, which no user browses.
constexpr std::string_view kKernelTypes[] = {
    "proc", "sysfs", "cgroup", "cgroup2", "devpts", "devtmpfs", "mqueue", "debugfs", "tracefs", "securityfs",
    "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "rpc_pipefs",
    "nsfs", "selinuxfs", "ramfs"};

constexpr std::string_view kNoOwnershipTypes[] = {"vfat", "msdos", "exfat", "ntfs", "ntfs3"};

template <size_t N>
bool listed(const std::string_view (&types)[N], const std::string& type) {
  // The match is exact and respects case: "nfs" does not cover "nfs4", so each variant needs its
  // own entry. A type in none of the lists counts as local, browsable and using ownership.
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// The folder holding a path ("/" for a top-level item).
std::string parentFolder(const std::string& path) {
  // Trailing and doubled slashes are skipped. For "/a/b/" the end is at b, the slash before it is
  // found, and the last character before that slash is a, giving "/a". "/a" gives "/", and "a"
  // without a slash gives ".". An empty path gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t last = path.find_last_not_of('/', slash);
  return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be released after copying. It
  // fails for a path that does not exist, and the answer is then empty.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

std::string errnoText(int err) {
  char buffer[128];
  // This form of strerror_r returns a pointer to the text, which need not be the buffer, so the
  // returned pointer is what gets copied.
  return std::string(strerror_r(err, buffer, sizeof buffer));
}

[[noreturn]] void raiseVolumeError(const char* reason, const std::string& path, int err) {
  // ioErrnoWithReason takes no error number, so the one the caller saved is put back into errno
  // just before the call.
  errno = err;
  throw KLException::ioErrnoWithReason(reason).setStrPath(path);
}

}  // namespace

// ---- Construction ----

WBVolumeInfoRef WBVolumeInfo::volumeInfoForPathObject(const WBPath& path) { return volumeInfoForPath(path.cPath()); }

WBVolumeInfoRef WBVolumeInfo::volumeInfoForPath(const std::string& path) {
  struct statfs stats;
  std::string used = path;
  if (::statfs(path.c_str(), &stats) != 0) {
    // Only a missing item is retried, and only one level up: "/vol/new" is answered by "/vol", but
    // "/vol/x/new" raises when x is missing too. Other errors, such as denied access, raise at
    // once.
    if (errno != ENOENT) raiseVolumeError("problem getting volume statfs", path, errno);
    // The path that statfs accepted is also the one looked up in the mount table, so both answers
    // concern an existing item.
    used = parentFolder(path);
    if (::statfs(used.c_str(), &stats) != 0) raiseVolumeError("problem getting volume statfs", used, errno);
  }
  // The mount table and the device's identity are kept per mount: a walk asks for the
  // volume of every item it captures.
  MountEntry mount;
  if (!VolumeFacts::shared().mountHolding(used, mount))
    raiseVolumeError("problem getting volume attributes", used, errno);
  return build(mount, stats);
}

WBVolumeInfoRef WBVolumeInfo::makeWithMount(const MountEntry& mount) {
  struct statfs stats;
  // The given entry is used as it is, so a listing that has read the mount table once does not
  // look up each mount again.
  if (::statfs(mount.mountPoint.c_str(), &stats) != 0)
    raiseVolumeError("problem getting volume statfs", mount.mountPoint, errno);
  return build(mount, stats);
}

WBVolumeInfoRef WBVolumeInfo::build(const MountEntry& mount, const struct statfs& stats) {
  auto volume = std::make_shared<WBVolumeInfo>(Private{});
  volume->mount_ = mount;
  volume->fsid_ = {stats.f_fsid.__val[0], stats.f_fsid.__val[1]};
  // Block counts are in units of f_frsize; f_bsize is the preferred transfer size and serves as
  // the unit only when f_frsize is 0.
  volume->blockSize_ = static_cast<uint64_t>(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
  volume->ioSize_ = static_cast<uint64_t>(stats.f_bsize);
  volume->mountFlags_ = static_cast<uint64_t>(stats.f_flags);
  // No lock is taken here, as no other thread can hold the new object yet.
  volume->storeSizes(stats);
  volume->caps_ = capabilitiesForFileSystem(mount.fsType);
  // Every bit is known here: a bit not set means "not supported", never "not asked".
  volume->formatValid_ = 0xFFFFFFFF;
  volume->interfacesValid_ = 0xFFFFFFFF;
  struct statx info;
  // statx can succeed without supplying a birth time, hence the test of the mask. The time is that
  // of the mount's root folder and is used as the volume's creation date.
  if (::statx(AT_FDCWD, mount.mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
      (info.stx_mask & STATX_BTIME)) {
    volume->created_.tv_sec = info.stx_btime.tv_sec;
    volume->created_.tv_nsec = info.stx_btime.tv_nsec;
  }
  volume->fillIdentity();
  return volume;
}

void WBVolumeInfo::fillIdentity() {
  VolumeIdentity identity = VolumeFacts::shared().identityOf(mount_);
  uuid_t parsed;
  // uuid_parse accepts just the full 36-character form. A short serial such as "1A2B-3C4D" fails
  // it and is kept in serial_, with uuid_ zeroed, which uuidCStr takes as having no UUID.
  if (!identity.uuid.empty() && ::uuid_parse(identity.uuid.c_str(), parsed) == 0) {
    std::memcpy(uuid_.data(), parsed, 16);
    serial_.clear();
  } else {
    uuid_.fill(0);
    serial_ = identity.uuid;
  }
  label_ = identity.label;
  // Without a label the last part of the mount point is the name, so "/mnt/data" shows as "data".
  std::string name = label_.empty() ? WBDupBasename(mount_.mountPoint) : label_;
  pathObj_ = std::make_shared<WBPath>(WBPath::Private{}, mount_.mountPoint, name);
}

void WBVolumeInfo::storeSizes(const struct statfs& stats) {
  // Counts are widened before multiplying: 1000 blocks of 4096 bytes give 4096000. f_bavail leaves
  // out blocks reserved for privileged users, so it can be below f_bfree. On an object already in
  // use the caller must hold propLock_.
  uint64_t unit = static_cast<uint64_t>(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
  totalBytes_ = static_cast<uint64_t>(stats.f_blocks) * unit;
  freeBytes_ = static_cast<uint64_t>(stats.f_bfree) * unit;
  availBytes_ = static_cast<uint64_t>(stats.f_bavail) * unit;
}

WBVolumeInfoRef WBVolumeInfo::copy() const {
  // The lock keeps a reload from changing the figures halfway through the copy. The path object is
  // shared, not duplicated. A field added to the class must be added here as well, or copies keep
  // its default.
  std::lock_guard<std::mutex> lock(propLock_);
  auto other = std::make_shared<WBVolumeInfo>(Private{});
  other->pathObj_ = pathObj_;
  other->mount_ = mount_;
  other->fsid_ = fsid_;
  other->blockSize_ = blockSize_;
  other->ioSize_ = ioSize_;
  other->mountFlags_ = mountFlags_;
  other->totalBytes_ = totalBytes_;
  other->freeBytes_ = freeBytes_;
  other->availBytes_ = availBytes_;
  other->created_ = created_;
  other->caps_ = caps_;
  other->formatValid_ = formatValid_;
  other->interfacesValid_ = interfacesValid_;
  other->uuid_ = uuid_;
  other->label_ = label_;
  other->serial_ = serial_;
  other->uuidStr_ = uuidStr_;
  other->nsAttributes_ = nsAttributes_;
  return other;
}

// ---- Listing ----

std::vector<WBVolumeInfoRef> WBVolumeInfo::allVolumes() {
  std::vector<MountEntry> mounts;
  if (!readMountInfo(mounts)) throw KLException::ioErrnoWithReason("cannot get stats of mounted volumes");
  std::vector<WBVolumeInfoRef> volumes;
  // The loop must use references: mountForPath answers with a pointer into this vector, and the
  // address of a copied entry would never match it.
  for (const MountEntry& mount : mounts) {
    // A mount hidden by a later one on the same point is not reachable.
    if (mountForPath(mounts, mount.mountPoint) != &mount) continue;
    try {
      // A mount that cannot be queried is logged and left out, so one failing mount does not spoil
      // the listing. Failure to read the mount table itself does raise.
      volumes.push_back(makeWithMount(mount));
    } catch (const KLException& e) {
      Logr::log(kLogDebug, nullptr, e);
    }
  }
  return volumes;
}

std::vector<WBVolumeInfoRef> WBVolumeInfo::browsableVolumes() {
  std::vector<WBVolumeInfoRef> volumes;
  for (auto& volume : allVolumes())
    if (volume->isBrowsable()) volumes.push_back(std::move(volume));
  return volumes;
}

// ---- Identity ----

std::string WBVolumeInfo::deviceName() const { return mount_.source; }

std::optional<std::string> WBVolumeInfo::uuidCStr() const {
  std::lock_guard<std::mutex> lock(propLock_);
  if (!uuidStr_) {
    bool none = std::all_of(uuid_.begin(), uuid_.end(), [](uint8_t b) { return b == 0; });
    if (none) return std::nullopt;
    // 36 characters and the terminator.
    char text[37];
    ::uuid_unparse_upper(uuid_.data(), text);
    uuidStr_ = std::string(text);
  }
  return uuidStr_;
}

std::string WBVolumeInfo::syntheticUUID() const {
  if (auto text = uuidCStr()) return *text;
  char text[32];
  // The width 4 pads but does not cut: 0x1a and 0x12345 give "FSID-001a-12345". Two full 8-digit
  // numbers make 22 characters, which fits the buffer.
  std::snprintf(text, sizeof text, "FSID-%04x-%04x", static_cast<uint32_t>(fsid_[0]), static_cast<uint32_t>(fsid_[1]));
  return text;
}

PlistValue WBVolumeInfo::wholeDeviceIdentifier() const {
  struct stat info;
  int64_t number = ::stat(mount_.mountPoint.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_dev) : 0;
  const std::string& device = mount_.source;
  // The answer is a text for a disk found in sysfs and a number otherwise. A source outside /dev/,
  // such as a network export, gets the device number of the mount point, or 0 if that cannot be
  // read.
  if (device.rfind("/dev/", 0) != 0) return PlistValue(number);
  // A partition's sysfs entry lies inside its whole disk's folder.
  std::string name = WBDupBasename(device);
  std::optional<std::string> entry = resolvedPath("/sys/class/block/" + name);
  if (!entry) return PlistValue(number);
  // For "/dev/sda1" the resolved entry ends in "sda/sda1" and contains a file named partition, so
  // the parent's name "sda" is the answer. A whole disk has no such file and answers its own name.
  if (::access((*entry + "/partition").c_str(), F_OK) == 0) return PlistValue(WBDupBasename(parentFolder(*entry)));
  return PlistValue(name);
}

PlistDate WBVolumeInfo::createdDate() const {
  using namespace std::chrono;
  return PlistDate(duration_cast<system_clock::duration>(seconds(created_.tv_sec) + nanoseconds(created_.tv_nsec)));
}

PlistDictionary WBVolumeInfo::nsAttributes() const {
  std::lock_guard<std::mutex> lock(propLock_);
  if (nsAttributes_) return *nsAttributes_;
  struct statvfs stats;
  struct stat info;
  if (::statvfs(mount_.mountPoint.c_str(), &stats) != 0 || ::stat(mount_.mountPoint.c_str(), &info) != 0) {
    int err = errno;
    Logr::logFormat(kLogDebug, nullptr, "%s problem obtaining NSFileManager attributes for filesystem at %s: %s",
                    "-[WBVolumeInfo nsAttributes]", mount_.mountPoint.c_str(), errnoText(err).c_str());
    // The empty result is not kept, so the next call tries again.
    return PlistDictionary();
  }
  uint64_t unit = stats.f_frsize ? stats.f_frsize : stats.f_bsize;
  PlistDictionary attributes;
  attributes["NSFileSystemSize"] = PlistValue(static_cast<uint64_t>(stats.f_blocks) * unit);
  // The free size is the space open to ordinary users, which can be less than what freeBytes
  // reports.
  attributes["NSFileSystemFreeSize"] = PlistValue(static_cast<uint64_t>(stats.f_bavail) * unit);
  attributes["NSFileSystemNodes"] = PlistValue(static_cast<uint64_t>(stats.f_files));
  attributes["NSFileSystemFreeNodes"] = PlistValue(static_cast<uint64_t>(stats.f_ffree));
  attributes["NSFileSystemNumber"] = PlistValue(static_cast<uint64_t>(info.st_dev));
  nsAttributes_ = attributes;
  return attributes;
}

std::string WBVolumeInfo::description() const {
  return "WBVolumeInfo(\"" + displayName() + "\"," + path() + ")";
}

// ---- Sizes ----

uint64_t WBVolumeInfo::totalBytes() const {
  std::lock_guard<std::mutex> lock(propLock_);
  return totalBytes_;
}

uint64_t WBVolumeInfo::freeBytes() const {
  std::lock_guard<std::mutex> lock(propLock_);
  return freeBytes_;
}

uint64_t WBVolumeInfo::availableBytes() const {
  std::lock_guard<std::mutex> lock(propLock_);
  // When nothing is available to ordinary users the free figure is returned, so 0 comes back only
  // if both are 0.
  return availBytes_ != 0 ? availBytes_ : freeBytes_;
}

uint64_t WBVolumeInfo::blockSize() const { return blockSize_; }
uint64_t WBVolumeInfo::optimalXferSize() const { return ioSize_; }

uint64_t WBVolumeInfo::maxFileSize() const {
  if (!has2TBFiles()) return 0x100000000ULL;
  long bits = pathObj_->fileSizeBits();
  if (bits <= 0) return 0;
  // 43 bits give 2^43 - 1. Shifting by 64 would be undefined, so 64 bits or more answer INT64_MAX
  // instead. A count of 0 or below gives 0.
  if (bits < 64) return (uint64_t(1) << bits) - 1;
  return static_cast<uint64_t>(INT64_MAX);
}

void WBVolumeInfo::reloadStats() {
  struct statfs stats;
  // statfs runs before the lock is taken, so readers are not held up by a slow mount. On failure
  // the previous figures stay in place.
  if (::statfs(mount_.mountPoint.c_str(), &stats) != 0) {
    int err = errno;
    Logr::logFormat(kLogDebug, nullptr, "%s problem getting stats for device %s: %d(%s)", "-[WBVolumeInfo reloadStats]",
                    mount_.mountPoint.c_str(), err, errnoText(err).c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(propLock_);
  // The cached attributes contain sizes, so they have to go whenever the sizes are replaced;
  // nsAttributes builds them anew on its next call.
  nsAttributes_.reset();
  mountFlags_ = static_cast<uint64_t>(stats.f_flags);
  storeSizes(stats);
}

void WBVolumeInfo::reloadSizes() {
  struct statfs stats;
  if (::statfs(mount_.mountPoint.c_str(), &stats) != 0) {
    int err = errno;
    Logr::logFormat(kLogDebug, nullptr, "%s problem getting sizes for device %s: %d(%s)", "-[WBVolumeInfo reloadSizes]",
                    mount_.mountPoint.c_str(), err, errnoText(err).c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(propLock_);
  nsAttributes_.reset();
  uint64_t unit = static_cast<uint64_t>(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
  // Total size and mount flags are left alone here; reloadStats refreshes those as well.
  freeBytes_ = static_cast<uint64_t>(stats.f_bfree) * unit;
  availBytes_ = static_cast<uint64_t>(stats.f_bavail) * unit;
}

// ---- Mount flags ----

uint64_t WBVolumeInfo::mountFlags() const {
  std::lock_guard<std::mutex> lock(propLock_);
  return mountFlags_;
}

bool WBVolumeInfo::isWritable() const { return !(mountFlags() & ST_RDONLY); }
bool WBVolumeInfo::isLocal() const { return !listed(kNetworkTypes, mount_.fsType); }
bool WBVolumeInfo::allowsExec() const { return !(mountFlags() & ST_NOEXEC); }
bool WBVolumeInfo::allowsSUID() const { return !(mountFlags() & ST_NOSUID); }
bool WBVolumeInfo::usesOwnership() const { return !listed(kNoOwnershipTypes, mount_.fsType); }
bool WBVolumeInfo::isBrowsable() const { return !listed(kKernelTypes, mount_.fsType); }

// ---- Siblings and paths ----

std::shared_ptr<WBDirectory> WBVolumeInfo::rootDirectory() {
  std::shared_ptr<WBDirectory> root = WBDirectory::make(pathObj_->copy());
  // shared_from_this needs an object owned by a shared_ptr, which build and copy ensure through
  // make_shared.
  if (root) root->setVolumeInfo(shared_from_this());
  return root;
}

// The answer is null for any arguments, so callers must be ready for it.
WBVolumeInfoRef WBVolumeInfo::volumeWithSiblingRole(const std::string&, const std::string&) const { return nullptr; }

std::optional<std::string> WBVolumeInfo::relativePathOfPath(const WBPath& path) const {
  std::string relative = path.pathRelativeToPath(*pathObj_);
  // A leading slash is the sign that the path was not below the mount point; an empty result is
  // passed on as it is.
  if (relative.empty() || relative[0] != '/') return relative;
  // The path is not below the mount point as written: climb to the last folder that is
  // still on this volume and answer the path relative to it.
  WBVolumeInfoRef own;
  try {
    own = volumeInfoForPathObject(path);
  } catch (const KLException&) {
    return std::nullopt;
  }
  // A path that belongs to another volume has no relative form here.
  if (!own || !own->isEqual(*this)) return std::nullopt;
  WBPathRef last = path.copy();
  for (;;) {
    WBPathRef parent = last->parent();
    // At the top the parent is missing or equals the folder itself. Without this test the climb
    // would not end when the volume is never left.
    if (!parent || parent->isEqual(*last)) return std::nullopt;
    WBVolumeInfoRef parentVolume;
    try {
      parentVolume = volumeInfoForPathObject(*parent);
    } catch (const KLException&) {
      return std::nullopt;
    }
    // Here last is the topmost folder still on this volume. If "/home/u/link" leads to the mount
    // point, "/home/u" is on another volume, so "/home/u/link/x/y" is answered relative to the
    // link, as "x/y".
    if (!parentVolume->isEqual(*this)) return path.pathRelativeToPath(*last);
    last = parent;
  }
}

// ---- Unmounting and snapshots ----

void WBVolumeInfo::unmountForcibly(bool force) {
  // Without force a volume in use is refused by the kernel and this raises. After success the
  // object is unchanged and still describes the former mount.
  if (::umount2(mount_.mountPoint.c_str(), force ? MNT_FORCE : 0) != 0) {
    throw KLException::ioErrnoWithReason("cannot unmount volume")
        .setDetail(displayName(), "name")
        .setStrPath(mount_.mountPoint)
        .setDecimalDetail(force ? 1 : 0, "forcably");
  }
}

int WBVolumeInfo::openSnapshotVolRoot() const {
  // The caller owns the descriptor and must close it. O_CLOEXEC keeps it from being inherited by
  // programs the process starts.
  int fd = ::open(mount_.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw KLException::ioErrnoWithReason("unable to open root directory").setStrPath(path()).setAPI("open");
  return fd;
}

namespace {

// Closes the volume root descriptor on every way out.
struct RootFd {
  int fd;
  // When a call fails, the exception is built before unwinding reaches this close, so the errno it
  // reports is that of the failed call. A copy of this struct would close the same descriptor
  // twice.
  ~RootFd() { ::close(fd); }
};

}  // namespace

std::optional<PlistArray> WBVolumeInfo::snapshotsInfo() const {
  // No value means that the volume does not support snapshots; an empty list means that it does
  // but has none.
  if (!hasSnapshots()) return std::nullopt;
  RootFd root{openSnapshotVolRoot()};
  std::vector<SnapshotInfo> snapshots;
  if (listSnapshots(root.fd, snapshots) != 0)
    throw KLException::ioErrnoWithReason("unable to list snapshots").setStrPath(path());
  PlistArray list;
  for (const SnapshotInfo& snapshot : snapshots) {
    using namespace std::chrono;
    PlistDate created(duration_cast<system_clock::duration>(seconds(snapshot.created.tv_sec) +
                                                            nanoseconds(snapshot.created.tv_nsec)));
    list.emplace_back(PlistDictionary{{"name", PlistValue(snapshot.name)}, {"creat", PlistValue(created)}});
  }
  return list;
}

void WBVolumeInfo::createSnapshot(const std::string& name) {
  RootFd root{openSnapshotVolRoot()};
  // The namespace must be written out: inside the class the plain name finds the member function,
  // which hides the free one.
  if (kavrell::createSnapshot(root.fd, name) != 0) {
    throw KLException::ioErrnoWithReason("failed to create snapshot")
        .setStrPath(path())
        .setDetail(name, "name")
        .setAPI("fs_snapshot_create");
  }
}

void WBVolumeInfo::deleteSnapshot(const std::string& name) {
  RootFd root{openSnapshotVolRoot()};
  if (kavrell::deleteSnapshot(root.fd, name) != 0)
    throw KLException::ioErrnoWithReason("failed to delete snapshot").setStrPath(path()).setDetail(name, "name");
}

WBVolumeInfoRef WBVolumeInfo::mountSnapshot(const std::string& name, const std::string& folder) {
  if (kavrell::mountSnapshot(path(), name, folder) != 0) {
    throw KLException::ioErrnoWithReason("failed to mount snapshot")
        .setStrPath(folder)
        .setDetail(name, "name")
        .setDetail(path(), "vol");
  }
  // The folder is looked up after mounting, so the result describes the mounted snapshot and not
  // this volume.
  return volumeInfoForPath(folder);
}

// ---- Equality and coding ----

uint64_t WBVolumeInfo::hash() const {
  // The second word fills the upper half. The first is sign-extended before the addition, so a
  // negative one borrows from that half: {-1, 2} gives 0x1FFFFFFFF.
  return (static_cast<uint64_t>(static_cast<uint32_t>(fsid_[1])) << 32) +
         static_cast<uint64_t>(static_cast<int64_t>(fsid_[0]));
}

PlistDictionary WBVolumeInfo::encode() const {
  PlistDictionary coded;
  // The mount point is the whole coded form. Sizes, flags and identity are left out, because
  // decode queries the system again.
  coded["mountpoint"] = mount_.mountPoint;
  return coded;
}

WBVolumeInfoRef WBVolumeInfo::decode(const PlistDictionary& coded) {
  auto point = coded.find("mountpoint");
  // A missing or non-text entry raises a data error before any path is looked up.
  if (point == coded.end() || !point->second.isString())
    throw KLException(KLException::Data, "cannot decode volume").setDetail("mountpoint", "Key");
  // The result is whatever volume holds that path at decoding time, which may differ from the one
  // that was encoded.
  return volumeInfoForPath(*point->second.string());
}

}  // namespace kavrell
