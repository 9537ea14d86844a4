// CaptureSnapshot: one read-only snapshot of a volume that a capture reads instead of
// the live volume: its source volume, its name, the folder it is mounted at and the
// mounted volume, and the clients that use it ("capture", "estimate"), so that each can
// release it and the last one really unmounts and deletes it. Class operations take the
// snapshots of a capture and find stale snapshots and stale mount folders that a capture
// that did not finish left behind.
//
// On Linux a volume is snapshotted when it is btrfs and the process may make, mount and
// delete snapshots there (it runs as root). Everywhere else the capture reads the live
// volume. Nested subvolumes are empty inside a btrfs snapshot: paths in them translate
// to none and are read live (livePathForNestedSubvolume tells the walk where).
//
// A snapshot that is not mounted (never asked to, or the mount failed) translates every
// path to none, so the capture reads the live volume rather than an empty folder.
//
// Failures of taking, mounting, unmounting and deleting are logged and absorbed; the
// sweeps (staleSnapshotsOnVolumes, staleSnapshotMountPointsIn) let listing failures
// reach their caller.
//
// Threads: the capture and the size estimate share snapshot objects; every operation
// holds the object's recursive lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBPath.h"

namespace kavrell {

class WBDirectory;
class WBVolumeInfo;

class CaptureSnapshot {
 public:
  using Ref = std::shared_ptr<CaptureSnapshot>;
  using VolumeRef = std::shared_ptr<WBVolumeInfo>;
  // Volumes compared by file-system identity.
  struct VolumeOrder {
    bool operator()(const VolumeRef& a, const VolumeRef& b) const;
  };
  using SnapshotsByVolume = std::map<VolumeRef, Ref, VolumeOrder>;

  static constexpr const char* kCapturePrefix = "com.kavrell.capture";
  static constexpr const char* kStalePrefix = "com.kavrell.";
  static constexpr const char* kMountFolderName = ".com.kavrell.snap";
  static constexpr const char* kCaptureClient = "capture";
  static constexpr const char* kEstimateClient = "estimate";
  // Preferences (domain com.kavrell.helper).
  static constexpr const char* kCaptureSnapshotKey = "KLCaptureSnapshot";
  static constexpr const char* kSnapshotStaleHoursKey = "KLSnapshotStaleHours";

  // ---- Class operations ----
  // One snapshot per volume that can take one; none when KLCaptureSnapshot is off or no
  // snapshot was taken.
  static std::optional<SnapshotsByVolume> takeSnapshotsOfVolumes(const std::vector<VolumeRef>& volumes,
                                                                 const std::string& prefix);
  // The snapshots whose names begin with the prefix and that were made more than
  // `ageSeconds` ago; none when there is none.
  static std::optional<std::vector<Ref>> staleSnapshotsOnVolumes(const std::vector<VolumeRef>& volumes,
                                                                 const std::string& prefix, double ageSeconds);
  // The age of a stale snapshot: KLSnapshotStaleHours (default 23.5, limited to 1-168) in seconds.
  static double staleSnapshotAge();
  // The leftover mount folders below the base folders, in an order in which they can be
  // removed: the unmounted subfolders of each ".com.kavrell.snap", then that folder
  // itself when none of its subfolders is a mount point.
  static std::vector<std::shared_ptr<WBDirectory>> staleSnapshotMountPointsIn(
      const std::vector<std::shared_ptr<WBDirectory>>& baseFolders);
  // Base folders of the mount folders: for a privileged process "/run" then "/tmp"
  // (those that exist); otherwise the user's support folder on the boot volume.
  static std::vector<std::shared_ptr<WBDirectory>> rootMountDirectories();
  static std::vector<std::shared_ptr<WBDirectory>> userMountDirectories();
  // Tests: replaces both lists of base folders (none: the system's again).
  static void setMountBaseDirectoriesForTesting(const std::optional<std::vector<std::string>>& paths);
  // Whether a snapshot of the volume can be made, mounted and deleted by this process.
  static bool canSnapshotVolume(const WBVolumeInfo& volume);
  // "<prefix>.<process id>.<whole seconds since 1 January 2001>".
  static std::string snapshotNameWithPrefix(const std::string& prefix);

  // An object for an existing snapshot of the volume; no clients.
  CaptureSnapshot(VolumeRef volume, std::string name);
  ~CaptureSnapshot();
  CaptureSnapshot(const CaptureSnapshot&) = delete;
  CaptureSnapshot& operator=(const CaptureSnapshot&) = delete;

  // ---- Clients ----
  void lockForClient(const std::string& client);
  // Removes the client; the last one out carries out a pending unmount, then a pending deletion.
  void unlockForClient(const std::string& client);
  void destroyForClient(const std::string& client);

  // ---- Mounting and deleting ----
  // The folder the snapshot is mounted at, made on first use; null when none could be made.
  std::shared_ptr<WBDirectory> mountDirectory();
  // Mounts the snapshot once (read-only); a failure is logged and leaves it unmounted.
  void mount();
  // Unmounts now, or when the last client leaves.
  void unmount();
  // Deletes the snapshot now, or when the last client leaves.
  void destroy();

  // ---- Paths ----
  // The same item inside the mounted snapshot; null when the snapshot is not mounted,
  // the path is not on the source volume, or it lies in a nested subvolume (read it live).
  WBPathRef translate(const WBPath& path);
  // For a folder met in the mounted snapshot that stands in for a nested subvolume (an
  // empty placeholder), the live folder to walk instead; null for any other path, and for
  // the volume's own snapshots (in its snapshot folder), which are never walked.
  WBPathRef livePathForNestedSubvolume(const WBPath& snapshotPath);

  bool exists() const;
  const VolumeRef& sourceVolume() const { return sourceVolume_; }
  std::optional<std::string> name() const;
  VolumeRef mountedVolume() const;
  bool unmountRequested() const;
  bool destroyRequested() const;

 private:
  bool liesInOtherSubvolume(const std::string& relativePath) const;
  std::shared_ptr<WBDirectory> makeMountDirectory(const std::vector<std::shared_ptr<WBDirectory>>& bases);

  mutable std::recursive_mutex lock_;
  std::set<std::string> clients_;
  std::shared_ptr<WBDirectory> mountDirectory_;
  bool unmountRequest_ = false;
  bool destroyRequest_ = false;
  bool mountAttempted_ = false;  // a failed mount is not tried again
  VolumeRef sourceVolume_;
  std::optional<std::string> name_;
  VolumeRef mountedVolume_;
};

}  // namespace kavrell
