// Snapshots: read-only snapshots of a volume, where the volume can take them. On Linux
// that is btrfs: a snapshot of the volume's root subvolume is a read-only subvolume in
// the folder ".kavrell-snapshots" at the volume's root, named as the caller asks.
// Everywhere else each call fails with ENOTSUP.
//
// Names are single path components: empty names, ".", ".." and names holding "/" or a
// NUL byte fail with EINVAL, so a name can never reach outside the snapshot folder.
// Every call answers 0 on success and -1 with errno set. Stateless; any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kavrell {

inline constexpr const char* kSnapshotFolderName = ".kavrell-snapshots";

struct SnapshotInfo {
  std::string name;
  struct timespec created = {};
};

// Whether the open folder lies on a file system that takes snapshots.
bool snapshotsSupported(int volumeRootFd);
bool validSnapshotName(const std::string& name);

// The snapshots in the volume's snapshot folder (none when the folder does not exist).
int listSnapshots(int volumeRootFd, std::vector<SnapshotInfo>& snapshots);
int createSnapshot(int volumeRootFd, const std::string& name);
int deleteSnapshot(int volumeRootFd, const std::string& name);
// Whether the snapshot, or a folder of it, is mounted somewhere in this mount namespace
// (a capture is reading it): a mount of the volume's file system in /proc/self/mountinfo
// whose root is the snapshot's folder. `volumeRoot` is the volume's mount point.
bool snapshotMounted(const std::string& volumeRoot, const std::string& name);
// Mounts the snapshot read-only on a folder (a bind mount; needs the privilege to mount).
int mountSnapshot(const std::string& volumeRoot, const std::string& name, const std::string& folder);

}  // namespace kavrell
