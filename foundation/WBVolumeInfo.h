// WBVolumeInfo: one mounted volume: its mount point and names, sizes, device, identity
// (file-system ID, volume UUID, a synthetic UUID that always exists), the formats and
// interfaces it supports, and its local snapshots (btrfs only on Linux).
//
// On Linux the mount point, device and file-system type come from /proc/self/mountinfo,
// the sizes and flags from statfs, the UUID and label from the device through libblkid,
// and the capability words from the file-system type (platform/Volumes.h). The mount
// table and the device's identity are looked up once per mount (platform/VolumeFacts.h):
// the sizes are fresh in every volume made, the identity is that of the device while it
// stays mounted.
//
// Ownership and threads: shared (std::shared_ptr) between threads. Fields set at
// construction are immutable; the sizes, the mount flags, the lazily made texts and
// attributes are guarded by propLock_. The APFS sibling volumes have no Linux form: the searches
// answer none.
#pragma once

#include <sys/vfs.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBPath.h"
#include "platform/PlistValue.h"
#include "platform/Volumes.h"

namespace kavrell {

class WBDirectory;
class WBVolumeInfo;
using WBVolumeInfoRef = std::shared_ptr<WBVolumeInfo>;

class WBVolumeInfo : public std::enable_shared_from_this<WBVolumeInfo> {
 public:
  // Format capability bits.
  static constexpr uint32_t kFmtPersistentObjects = 0x1, kFmtSymbolicLinks = 0x2, kFmtHardLinks = 0x4,
                            kFmtJournal = 0x8, kFmtJournalActive = 0x10, kFmtNoRootTimes = 0x20,
                            kFmtSparseFiles = 0x40, kFmtZeroRuns = 0x80, kFmtCaseSensitive = 0x100,
                            kFmtCasePreserving = 0x200, kFmtFastStatfs = 0x400, kFmt2TBFiles = 0x800,
                            kFmtOpenDenyModes = 0x1000, kFmtHiddenFiles = 0x2000, kFmtPathFromID = 0x4000,
                            kFmtNoVolumeSizes = 0x8000, kFmt64BitObjectIDs = 0x20000;
  // Interface capability bits.
  static constexpr uint32_t kIntAttrList = 0x2, kIntReadDirAttr = 0x8, kIntExchangeData = 0x10,
                            kIntAllocate = 0x40, kIntVolRename = 0x80, kIntAdvLock = 0x100, kIntFlock = 0x200,
                            kIntExtendedSecurity = 0x400, kIntUserAccess = 0x800, kIntManLock = 0x1000,
                            kIntExtendedAttr = 0x4000, kIntClone = 0x10000, kIntSnapshot = 0x20000,
                            kIntRenameSwap = 0x40000, kIntRenameExcl = 0x80000;

  // Use the factories; public only for std::make_shared.
  struct Private {};
  explicit WBVolumeInfo(Private) {}
  WBVolumeInfo(const WBVolumeInfo&) = delete;
  WBVolumeInfo& operator=(const WBVolumeInfo&) = delete;

  // ---- Finding volumes (throw "IO" as described with each) ----
  // Every mounted file system; a volume that cannot be built is logged and skipped.
  // Throws "cannot get stats of mounted volumes" when mountinfo cannot be read.
  static std::vector<WBVolumeInfoRef> allVolumes();
  // Those a user browses (not the kernel's own file systems).
  static std::vector<WBVolumeInfoRef> browsableVolumes();
  static WBVolumeInfoRef volumeInfoForPathObject(const WBPath& path);
  // The volume holding the path; a missing path gives its folder's volume. Throws
  // "problem getting volume statfs" (Path: the folder when the path was missing) and
  // "problem getting volume attributes" when no mount holds it.
  static WBVolumeInfoRef volumeInfoForPath(const std::string& path);
  static WBVolumeInfoRef makeWithPath(const std::string& cPath) { return volumeInfoForPath(cPath); }
  // Built from a mount entry (the listing's record) without a path.
  static WBVolumeInfoRef makeWithMount(const MountEntry& mount);
  WBVolumeInfoRef copy() const;

  // ---- Identity and names ----
  std::array<int32_t, 2> filesystemID() const { return fsid_; }
  const std::string& cName() const { return pathObj_->cName(); }
  const std::string& cPath() const { return mount_.mountPoint; }
  const std::string& name() const { return pathObj_->cName(); }
  std::string displayName() const { return pathObj_->displayName(); }
  const std::string& path() const { return mount_.mountPoint; }
  std::string url() const { return pathObj_->url(); }
  std::string displayPath() const { return displayName() + ":"; }
  const WBPathRef& pathObject() const { return pathObj_; }
  // The mount point's folder information, told that it lies on this volume. Made anew
  // on each call: the folder keeps its volume, so the volume must not keep the folder.
  std::shared_ptr<WBDirectory> rootDirectory();
  const std::string& cDeviceName() const { return mount_.source; }
  std::string deviceName() const;
  const std::string& cFilesystemType() const { return mount_.fsType; }
  const MountEntry& mountEntry() const { return mount_; }
  std::array<uint8_t, 16> uuid() const { return uuid_; }
  // Upper-case text of the UUID; nullopt when the volume has none.
  std::optional<std::string> uuidCStr() const;
  // The file system's serial number as the device reports it when it is no UUID (such
  // as a FAT or NTFS serial), else empty.
  const std::string& serialNumber() const { return serial_; }
  // The UUID text, or "FSID-%04x-%04x" with the two file-system ID words.
  std::string syntheticUUID() const;
  // The whole disk's device name (such as "sda" for "/dev/sda1") when the volume is on a
  // block device, else the volume's device number.
  PlistValue wholeDeviceIdentifier() const;
  struct timespec createdTimeSpec() const { return created_; }
  PlistDate createdDate() const;
  // Sizes and the device number under the file manager's keys; fetched once.
  PlistDictionary nsAttributes() const;
  // WBVolumeInfo("name",path)
  std::string description() const;

  // ---- Sizes ----
  uint64_t totalBytes() const;
  uint64_t freeBytes() const;
  // The available bytes, or the free bytes when the volume reports none available.
  uint64_t availableBytes() const;
  uint64_t blockSize() const;
  uint64_t optimalXferSize() const;
  uint64_t maxFileSize() const;
  void reloadStats();
  void reloadSizes();

  // ---- Mount flags ----
  bool isWritable() const;
  bool isLocal() const;
  bool allowsExec() const;
  bool allowsSUID() const;
  bool usesOwnership() const;
  bool isBrowsable() const;

  // ---- Capabilities ----
  bool hasFormatCapability(uint32_t mask) const { return (mask & formatValid_ & caps_.format) != 0; }
  bool hasInterfaceCapability(uint32_t mask) const { return (mask & interfacesValid_ & caps_.interfaces) != 0; }
  bool hasPersistentObjects() const { return hasFormatCapability(kFmtPersistentObjects); }
  bool hasSymbolicLinks() const { return hasFormatCapability(kFmtSymbolicLinks); }
  bool hasHardLinks() const { return hasFormatCapability(kFmtHardLinks); }
  bool hasJournal() const { return hasFormatCapability(kFmtJournal); }
  bool hasActiveJournal() const { return hasFormatCapability(kFmtJournalActive); }
  bool hasUnreliableRootTimes() const { return hasFormatCapability(kFmtNoRootTimes); }
  bool hasSparseFiles() const { return hasFormatCapability(kFmtSparseFiles); }
  bool hasZeroRuns() const { return hasFormatCapability(kFmtZeroRuns); }
  bool isCaseSensitive() const { return hasFormatCapability(kFmtCaseSensitive); }
  bool isCasePreserving() const { return hasFormatCapability(kFmtCasePreserving); }
  bool hasFastStatfs() const { return hasFormatCapability(kFmtFastStatfs); }
  bool has2TBFiles() const { return hasFormatCapability(kFmt2TBFiles); }
  bool hasOpenDeny() const { return hasFormatCapability(kFmtOpenDenyModes); }
  bool hasHiddenFiles() const { return hasFormatCapability(kFmtHiddenFiles); }
  bool hasPathFromID() const { return hasFormatCapability(kFmtPathFromID); }
  bool hasVolumeSizes() const { return !hasFormatCapability(kFmtNoVolumeSizes); }
  bool has64BitObjects() const { return hasFormatCapability(kFmt64BitObjectIDs); }
  bool hasGetAttrList() const { return hasInterfaceCapability(kIntAttrList); }
  bool hasGetDirEntriesAttr() const { return hasInterfaceCapability(kIntReadDirAttr); }
  bool hasExchangeData() const { return hasInterfaceCapability(kIntExchangeData); }
  bool hasPreallocation() const { return hasInterfaceCapability(kIntAllocate); }
  bool canRename() const { return hasInterfaceCapability(kIntVolRename); }
  bool hasAdvisoryLocking() const { return hasInterfaceCapability(kIntAdvLock); }
  bool hasFileLocking() const { return hasInterfaceCapability(kIntFlock); }
  bool hasACLs() const { return hasInterfaceCapability(kIntExtendedSecurity); }
  bool hasUserAccess() const { return hasInterfaceCapability(kIntUserAccess); }
  bool hasMandatoryLocking() const { return hasInterfaceCapability(kIntManLock); }
  bool hasExtendedAttributes() const { return hasInterfaceCapability(kIntExtendedAttr); }
  bool hasFileCloning() const { return hasInterfaceCapability(kIntClone); }
  bool hasSnapshots() const { return hasInterfaceCapability(kIntSnapshot); }
  bool hasSwapping() const { return hasInterfaceCapability(kIntRenameSwap); }
  bool hasExclusiveRenaming() const { return hasInterfaceCapability(kIntRenameExcl); }

  // ---- APFS siblings: no Linux form; always none ----
  WBVolumeInfoRef volumeWithSiblingRole(const std::string& siblingRole, const std::string& primaryRole) const;
  WBVolumeInfoRef systemVolumeInfo() const { return volumeWithSiblingRole("System", "Data"); }
  WBVolumeInfoRef dataVolumeInfo() const { return volumeWithSiblingRole("Data", "System"); }
  std::optional<std::string> dataVolumeUUID() const { return std::nullopt; }

  // The path relative to the mount point when it lies on this volume, nullopt when not.
  std::optional<std::string> relativePathOfPath(const WBPath& path) const;

  // ---- Unmounting and snapshots (throw "IO") ----
  void unmount() { unmountForcibly(false); }
  void unmountForcibly(bool force);
  // An open read-only descriptor of the mount point; the caller closes it.
  int openSnapshotVolRoot() const;
  // [{"name": text, "creat": date}]; nullopt when the volume takes no snapshots.
  std::optional<PlistArray> snapshotsInfo() const;
  void createSnapshot(const std::string& name);
  void deleteSnapshot(const std::string& name);
  WBVolumeInfoRef mountSnapshot(const std::string& name, const std::string& folder);

  // ---- Equality and coding ----
  bool isEqual(const WBVolumeInfo& other) const { return fsid_ == other.fsid_; }
  bool operator==(const WBVolumeInfo& other) const { return isEqual(other); }
  uint64_t hash() const;
  PlistDictionary encode() const;
  // Builds the volume afresh from the coded mount point; throws "Data" when missing.
  static WBVolumeInfoRef decode(const PlistDictionary& coded);

 private:
  static WBVolumeInfoRef build(const MountEntry& mount, const struct statfs& stats);
  // The statfs flags, which reloadStats may change from another thread.
  uint64_t mountFlags() const;
  void fillIdentity();
  void storeSizes(const struct statfs& stats);

  WBPathRef pathObj_;
  MountEntry mount_;
  std::array<int32_t, 2> fsid_ = {0, 0};
  uint64_t blockSize_ = 0;
  uint64_t ioSize_ = 0;
  uint64_t mountFlags_ = 0;  // statfs f_flag
  uint64_t totalBytes_ = 0;
  uint64_t freeBytes_ = 0;
  uint64_t availBytes_ = 0;
  struct timespec created_ = {};
  VolumeCapabilityWords caps_;
  uint32_t formatValid_ = 0;
  uint32_t interfacesValid_ = 0;
  std::array<uint8_t, 16> uuid_ = {};
  std::string label_;
  std::string serial_;
  mutable std::optional<std::string> uuidStr_;
  mutable std::optional<PlistDictionary> nsAttributes_;
  mutable std::mutex propLock_;
};

}  // namespace kavrell
