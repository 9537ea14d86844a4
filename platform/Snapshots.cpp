/*
 * Keeps read-only btrfs snapshots in one folder at the volume's root and lists, creates, deletes
 * and mounts them. Calls that take a name check it first, then the file system, and only then open
 * or touch the snapshot folder. Listing, creating and deleting work relative to the caller's open
 * descriptor, which they leave open, while mounting works by path. Failures are reported through
 * errno, so clean-up steps save and restore it.
 */
#include "platform/Snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Volumes.h"

namespace kavrell {

namespace {

// The inode number of the root folder of every btrfs subvolume.
constexpr ino_t kSubvolumeRootInode = 256;

bool checkName(const std::string& name) {
  if (validSnapshotName(name)) return true;
  errno = EINVAL;
  return false;
}

// Relies on snapshotsSupported setting errno to 0 once fstatfs has worked: 0 means another file
// system, anything else is the error of fstatfs and is kept.
bool checkSupported(int volumeRootFd) {
  if (snapshotsSupported(volumeRootFd)) return true;
  if (errno == 0) errno = ENOTSUP;  // a file system that cannot take snapshots
  return false;
}

// The snapshot folder of the volume, made when `create` and missing; -1 with errno.
int openSnapshotFolder(int volumeRootFd, bool create) {
  // With O_NOFOLLOW a symbolic link of this name is an error, so snapshots are not made or deleted
  // somewhere else.
  int fd = ::openat(volumeRootFd, kSnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  // EEXIST is fine: another caller may have made the folder since the first attempt, and the
  // second open then finds it.
  if (::mkdirat(volumeRootFd, kSnapshotFolderName, 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(volumeRootFd, kSnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct timespec creationTime(int folderFd, const char* name) {
  struct statx info;
  struct timespec created = {};
  if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &info) == 0) {
    // The kernel reports in stx_mask what it filled in. Without a birth time the change time
    // stands in, and if statx fails the result stays zero.
    const struct statx_timestamp& stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    created.tv_sec = stamp.tv_sec;
    created.tv_nsec = stamp.tv_nsec;
  }
  return created;
}

// close may overwrite errno, and the caller needs the error of the step before it.
int closeKeepingErrno(int fd, int result) {
  int err = errno;
  ::close(fd);
  errno = err;
  return result;
}

}  // namespace

// The tighter of the two length limits is NAME_MAX, 255 bytes. The memcpy calls into the fixed
// name fields below depend on this check.
bool validSnapshotName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= BTRFS_SUBVOL_NAME_MAX &&
         name.size() <= NAME_MAX;
}

bool snapshotsSupported(int volumeRootFd) {
  struct statfs info;
  if (::fstatfs(volumeRootFd, &info) != 0) return false;
  errno = 0;
  return info.f_type == BTRFS_SUPER_MAGIC;
}

int listSnapshots(int volumeRootFd, std::vector<SnapshotInfo>& snapshots) {
  snapshots.clear();
  if (!checkSupported(volumeRootFd)) return -1;
  int folderFd = openSnapshotFolder(volumeRootFd, false);
  // A volume without the folder has no snapshots yet, which is success with an empty list.
  if (folderFd < 0) return errno == ENOENT ? 0 : -1;
  // On success the stream owns folderFd and closedir closes it; only the failure path closes it
  // directly.
  DIR* folder = ::fdopendir(folderFd);
  if (!folder) return closeKeepingErrno(folderFd, -1);
  errno = 0;
  while (struct dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info;
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Ordinary folders have other inode numbers, so only subvolume roots are listed.
    if (!S_ISDIR(info.st_mode) || info.st_ino != kSubvolumeRootInode) continue;
    snapshots.push_back({entry->d_name, creationTime(folderFd, entry->d_name)});
    errno = 0;
  }
  int err = errno;
  ::closedir(folder);
  errno = err;
  return err == 0 ? 0 : -1;
}

int createSnapshot(int volumeRootFd, const std::string& name) {
  if (!checkName(name) || !checkSupported(volumeRootFd)) return -1;
  int folderFd = openSnapshotFolder(volumeRootFd, true);
  if (folderFd < 0) return -1;
  struct btrfs_ioctl_vol_args_v2 args;
  std::memset(&args, 0, sizeof args);
  // The subvolume to copy goes in args.fd, while the ioctl is issued on the folder that receives
  // the new one.
  args.fd = volumeRootFd;
  args.flags = BTRFS_SUBVOL_RDONLY;
  // The struct was zeroed, so the copied name is followed by a NUL.
  std::memcpy(args.name, name.data(), name.size());
  int result = ::ioctl(folderFd, BTRFS_IOC_SNAP_CREATE_V2, &args);
  return closeKeepingErrno(folderFd, result == 0 ? 0 : -1);
}

int deleteSnapshot(int volumeRootFd, const std::string& name) {
  if (!checkName(name) || !checkSupported(volumeRootFd)) return -1;
  int folderFd = openSnapshotFolder(volumeRootFd, false);
  if (folderFd < 0) return -1;
  struct stat info;
  // Links are not followed, so a link to a subvolume fails the directory test below and is not
  // deleted.
  if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return closeKeepingErrno(folderFd, -1);
  if (!S_ISDIR(info.st_mode) || info.st_ino != kSubvolumeRootInode) {
    errno = EINVAL;  // not a snapshot: never remove anything else
    return closeKeepingErrno(folderFd, -1);
  }
  struct btrfs_ioctl_vol_args args;
  std::memset(&args, 0, sizeof args);
  std::memcpy(args.name, name.data(), name.size());
  int result = ::ioctl(folderFd, BTRFS_IOC_SNAP_DESTROY, &args);
  return closeKeepingErrno(folderFd, result == 0 ? 0 : -1);
}

int mountSnapshot(const std::string& volumeRoot, const std::string& name, const std::string& folder) {
  if (!checkName(name)) return -1;
  int rootFd = ::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return -1;
  bool supported = checkSupported(rootFd);
  ::close(rootFd);
  if (!supported) return -1;
  // For the name "daily", "/data" gives "/data/.kavrell-snapshots/daily", and "/" gives the same
  // path without a doubled slash.
  std::string source = volumeRoot + (volumeRoot.ends_with('/') ? "" : "/") + kSnapshotFolderName + "/" + name;
  if (::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
  // A bind mount takes its read-only flag only through a remount.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // The first mount is still writable at this point, so it is detached rather than left behind,
    // and the remount's error is what the caller sees.
    int err = errno;
    ::umount2(folder.c_str(), MNT_DETACH);
    errno = err;
    return -1;
  }
  return 0;
}

// False is also the answer for an invalid name, an unreadable mount table or a volume root with no
// mount.
bool snapshotMounted(const std::string& volumeRoot, const std::string& name) {
  std::vector<MountEntry> mounts;
  if (!validSnapshotName(name) || !readMountInfo(mounts)) return false;
  const MountEntry* volume = mountForPath(mounts, volumeRoot);
  if (!volume) return false;
  // A mount's root is its path inside the file system. A volume mounted from "/@data" gives
  // "/@data/.kavrell-snapshots/daily"; for "/" the prefix is empty, to avoid "//".
  std::string folder = volume->root == "/" ? std::string() : volume->root;
  folder += std::string("/") + kSnapshotFolderName + "/" + name;
  for (const MountEntry& mount : mounts) {
    // Another file system may hold the same path, so the device numbers must match as well.
    if (mount.major != volume->major || mount.minor != volume->minor) continue;
    // The added slash keeps a mount of "daily2" from counting as one of "daily", while
    // "daily/docs" does count.
    if (mount.root == folder || mount.root.compare(0, folder.size() + 1, folder + "/") == 0) return true;
  }
  return false;
}

}  // namespace kavrell
