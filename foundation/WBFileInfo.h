// WBFileInfo: the kind and attributes of one file-system item. An object is made for
// a path object by a factory that probes the item's kind and answers the matching
// class: WBRegularFile, WBSymbolicLink, WBDirectory (WBDirectory.h), WBNonexistentFile,
// or WBFileInfo itself for devices, sockets and pipes. The attributes are read in one
// statx call on first use and kept in a record owned by the object; changed attributes
// are written back on request. Folder listings make their entries with the record
// already filled and chain them through next().
//
// Ownership and threads: objects are shared (std::shared_ptr). Each object's lock
// guards making its record and reading its access control list; the setters do not
// take it, so one object is changed by one thread at a time. Releasing a long listing
// chain is iterative (no recursion through next()).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WBPath.h"
#include "platform/PlistValue.h"

namespace kavrell {

class WBRegularFile;
class WBSymbolicLink;
class WBDirectory;
class WBVolumeInfo;
class AccessControlList;
struct ItemAttributes;

// Vnode types, numbered as the design numbers them.
enum WBVType : int32_t {
  kVNon = 0, kVReg = 1, kVDir = 2, kVBlk = 3, kVChr = 4, kVLnk = 5, kVSock = 6, kVFifo = 7, kVBad = 8,
};
// Directory-entry type (DT_*) to vnode type; unknown types give kVNon.
int32_t WBDirTypeToVType(unsigned dirType);
// st_mode file-type bits to vnode type.
int32_t WBModeToVType(uint32_t mode);

// Modified-mask bits of the settable common attributes.
enum WBAttrBits : uint32_t {
  kAttrScript = 0x100,
  kAttrCreated = 0x200,
  kAttrModified = 0x400,
  kAttrChanged = 0x800,
  kAttrOwner = 0x8000,
  kAttrGroup = 0x10000,
  kAttrAccess = 0x20000,
  kAttrFlags = 0x40000,
  kAttrSettable = 0x78F00,
};

// The attribute record. Fields Linux does not keep are left empty: script and file
// flags are 0; created is zero and hasCreated false when the file system gives no
// birth time.
struct WBFileAttributes {
  uint32_t modifiedMask = 0;
  uint32_t script = 0;
  timespec created{};
  timespec modified{};
  timespec attributeChanged{};
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t fileFlags = 0;
  uint16_t access = 0;           // permission bits (mode & 0xFFF)
  uint16_t effectiveAccess = 0;  // R_OK|W_OK|X_OK of the calling process
  uint64_t localIdentifier = 0;  // inode number
  uint64_t device = 0;           // dev_t of the item's file system
  bool hasCreated = false;
  // Regular files and links.
  uint32_t linkCount = 0;
  uint64_t logicalSize = 0;
  uint64_t physicalSize = 0;
  uint64_t dataLength = 0;
  uint64_t dataPhysical = 0;
  // Folders.
  std::optional<uint64_t> entryCount;  // counted on first request (Linux keeps no count)
  uint32_t mountStatus = 0;            // 0x1: the folder is a mount point
  // The inode flags in the metadata record's bits, where the attribute call told them
  // (a capture then need not ask the item again); empty where it did not.
  std::optional<uint32_t> inodeFlags;
};

// Fills a record from the platform's attributes of one item.
void WBFillAttributes(WBFileAttributes& record, const ItemAttributes& attributes);

class WBFileInfo : public std::enable_shared_from_this<WBFileInfo> {
 public:
  using Ref = std::shared_ptr<WBFileInfo>;
  struct Private {};
  WBFileInfo(Private, int32_t type, WBPathRef pathObject);
  virtual ~WBFileInfo();
  WBFileInfo(const WBFileInfo&) = delete;
  WBFileInfo& operator=(const WBFileInfo&) = delete;

  // ---- Factories ----
  // Probes the kind (fstat of fd when fd >= 0, else lstat of the path). A missing
  // item or a missing folder on the way gives a WBNonexistentFile (or `previous` when
  // that does not exist either); the same kind as `previous` answers `previous`.
  // Types 0 and 8 give nullptr. Other failures throw "IO" "failed to probe object vtype".
  static Ref infoForFile(int fd, const WBPathRef& pathObject, const Ref& previous);
  static Ref infoForPathObject(const WBPathRef& pathObject) { return infoForFile(-1, pathObject, nullptr); }
  static Ref infoForCPath(const std::string& cPath);
  static Ref infoForPath(const std::string& path) { return infoForCPath(path); }
  static Ref infoForURL(const std::string& fileURL);
  // Makes the object of a type's class without reading attributes (nullptr for 0 and 8).
  static Ref makeForType(int32_t type, const WBPathRef& pathObject);
  // A listing entry: an object of the type's class for the name inside the parent,
  // its record filled from the given attributes (nullptr for types 0 and 8).
  static Ref makeEntry(const std::string& name, const WBPathRef& parentPath, const ItemAttributes& attributes);

  // ---- Identity and relations ----
  int32_t type() const { return vtype_; }
  const WBPathRef& pathObject() const { return pathObj_; }
  void setPathObject(WBPathRef pathObject) { pathObj_ = std::move(pathObject); }
  const std::string& cName() const { return pathObj_->cName(); }
  const std::string& name() const { return pathObj_->name(); }
  virtual std::string displayName() const { return pathObj_->displayName(); }
  const std::string& cPath() const { return pathObj_->cPath(); }
  const std::string& path() const { return pathObj_->path(); }
  std::string url() const { return pathObj_->url(); }
  std::string extension() const { return pathObj_->extension(); }

  virtual bool exists() const { return true; }
  virtual bool isDirectory() const { return vtype_ == kVDir; }
  virtual bool isRegularFile() const { return vtype_ == kVReg; }
  virtual bool isSymbolicLink() const { return vtype_ == kVLnk; }
  virtual bool isPersistentObject() const { return vtype_ == kVReg || vtype_ == kVDir || vtype_ == kVLnk; }
  bool isHardLink() { return linkCount() > 1; }
  virtual std::shared_ptr<WBRegularFile> asRegularFile() { return nullptr; }
  virtual std::shared_ptr<WBSymbolicLink> asSymbolicLink() { return nullptr; }
  virtual std::shared_ptr<WBDirectory> asDirectory() { return nullptr; }

  // The folder information registered on the parent of a listing entry's path, when alive.
  std::shared_ptr<WBDirectory> livingParent() const;
  std::shared_ptr<WBDirectory> abstractParent() const { return livingParent(); }
  // livingParent(), else the parent path's folder read from disk.
  virtual std::shared_ptr<WBDirectory> parentDirectoryInfo() const;
  virtual std::shared_ptr<WBVolumeInfo> volumeInfo() const;
  std::string volumeRelativePath() const;
  virtual std::string displayPath() const;
  // hardenedReal() of the path: this object when unchanged, else new information.
  Ref hardened();
  // This object while the kind on disk is unchanged, else a new object of the new kind.
  Ref reevaluateType();
  int compareNames(const WBFileInfo& other) const;
  bool isEqual(const WBFileInfo& other) const { return cPath() == other.cPath(); }
  std::string description() const { return path(); }
  virtual std::string logTypeDescription() const { return "item"; }
  std::string logFullDescription() const { return logTypeDescription() + " " + path(); }
  std::string logDescription() const { return logTypeDescription() + " " + name(); }
  // Linux has neither the restricted flag nor System Integrity Protection: NO.
  bool isRestricted() { return false; }

  // ---- Listing walk ----
  const Ref& nextObj() const { return next_; }
  void setNext(Ref next) { next_ = std::move(next); }
  Ref nextContentFile() const;
  Ref nextRegularFile() const;
  Ref nextDirectory() const;
  const Ref& nextAbstractObj() const { return nextObj(); }
  Ref nextAbstractContentFile() const { return nextContentFile(); }
  Ref nextAbstractRegularFile() const { return nextRegularFile(); }
  Ref nextAbstractDirectory() const { return nextDirectory(); }

  // ---- Attributes from the record (read on first need; throw "IO" "failed to get attributes") ----
  // A nonexistent item answers zeros, empty dates and no list.
  uint64_t localIdentifier();
  virtual uint64_t deviceID();
  virtual uint32_t linkCount() { return 1; }
  uint32_t script();
  timespec createdTimeSpec();
  timespec modifiedTimeSpec();
  timespec attributeChangedTimeSpec();
  // Empty when the file system keeps no creation date.
  virtual std::optional<PlistDate> createdDate();
  virtual std::optional<PlistDate> modifiedDate();
  virtual std::optional<PlistDate> attributeChangedDate();
  uint32_t ownerID();
  uint32_t groupID();
  uint16_t access();
  uint16_t effectiveAccess();
  uint32_t fileFlags();
  // The record itself (nullptr for a nonexistent item).
  virtual WBFileAttributes* attrs();

  // ---- Setters (mark the attribute in the modified mask) ----
  void setScript(uint32_t script);
  void setCreatedTimeSpec(timespec t);
  void setModifiedTimeSpec(timespec t);
  void setAttributeChangedTimeSpec(timespec t);
  void setOwnerID(uint32_t owner);
  void setGroupID(uint32_t group);
  void setAccess(uint16_t access);
  void setFileFlags(uint32_t flags);
  // Writes every marked attribute back; throws "IO" "unable to set attributes".
  void setModifiedAttributes();
  void setCommonAttributes(uint32_t mask);

  // The item's extended access control list (entries beyond the permission bits),
  // read once; nullptr when it has none.
  std::shared_ptr<AccessControlList> acl();
  // Forgets the record and the list, so that both are read again.
  void flushAttributes();
  void releaseAttrs();

  // ---- Attributes the design reads from URL resource values ----
  bool isHidden() const;            // the name begins with "."
  bool isHiddenExtension() const;   // not kept on Linux: NO
  // "user.xdg.robots.backup" is "false"; NO when it is not, or cannot be read (logged).
  bool isExcludedFromBackup() const;
  bool isUbiquitousItem() const;    // NO
  // The item's file-system device number; empty (logged) when it cannot be read.
  std::optional<uint64_t> volumeIdentifier() const;

  // ---- Operations, forwarded to the path object ----
  void moveToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                       bool overwriting);
  void moveTo(const std::string& target, bool overwriting);
  Ref copyToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                      bool overwriting, bool clone = true);
  Ref copyTo(const std::string& target, bool overwriting, bool clone = true);
  bool tryToDeleteFile();
  // Answers a WBNonexistentFile for the same path object.
  Ref deleteFile();
  // Answers the information of other's path (where this item's former content now lies).
  Ref swapWith(const WBFileInfo& other);

 protected:
  // Reads the record when missing (under the lock).
  virtual void getCommonAttrs();
  WBFileAttributes& record();
  void adoptRecord(std::unique_ptr<WBFileAttributes> record);

  WBPathRef pathObj_;
  Ref next_;
  std::unique_ptr<WBFileAttributes> attrs_;
  mutable std::mutex attrLock_;
  uint16_t flags_ = 0;
  int32_t vtype_;

 private:
  std::shared_ptr<AccessControlList> acl_;
};

class WBRegularFile : public WBFileInfo {
 public:
  using WBFileInfo::WBFileInfo;
  // The factory's answer when it is a regular file; otherwise, when an item exists and
  // a reason is given, throws "IO" with that reason; else nullptr.
  static std::shared_ptr<WBRegularFile> regularInfoForPathObject(const WBPathRef& pathObject,
                                                                 const std::optional<std::string>& reason);
  static std::shared_ptr<WBRegularFile> regularInfoForPathObject(const WBPathRef& pathObject) {
    return regularInfoForPathObject(pathObject, std::string("expected regular file"));
  }

  std::shared_ptr<WBRegularFile> asRegularFile() override;
  uint32_t linkCount() override;
  std::string logTypeDescription() const override { return "file"; }
  uint64_t logicalSize();
  uint64_t physicalSize();
  virtual uint64_t dataLength();
  uint64_t dataPhysical();
};

class WBSymbolicLink : public WBRegularFile {
 public:
  using WBRegularFile::WBRegularFile;
  std::shared_ptr<WBSymbolicLink> asSymbolicLink() override;
  std::shared_ptr<WBVolumeInfo> volumeInfo() const override;
  std::string logTypeDescription() const override { return "link"; }
  // The link text, read once; throws "IO" "cannot read content of symbolic link".
  const std::string& contents();
  // The same, read relative to `folderFd`, the open folder the link lies in (through the
  // path when -1): the text is then known at any depth of the path.
  const std::string& contentsAt(int folderFd);
  // Replaces the link; throws "IO" "cannot write content of symbolic link".
  void setContents(const std::string& text);
  uint64_t dataLength() override { return contents().size(); }
  uint64_t totalLength() { return contents().size(); }
  uint64_t rsrcLength() { return 0; }

 private:
  std::optional<std::string> contents_;
};

class WBNonexistentFile : public WBFileInfo {
 public:
  using WBFileInfo::WBFileInfo;
  static std::shared_ptr<WBNonexistentFile> make(const WBPathRef& pathObject);
  bool exists() const override { return false; }
  WBFileAttributes* attrs() override { return nullptr; }
  uint64_t deviceID() override;
  uint32_t linkCount() override { return 0; }
  std::optional<PlistDate> createdDate() override { return std::nullopt; }
  std::optional<PlistDate> modifiedDate() override { return std::nullopt; }
  std::optional<PlistDate> attributeChangedDate() override { return std::nullopt; }
  std::shared_ptr<WBVolumeInfo> volumeInfo() const override { return nullptr; }

 protected:
  void getCommonAttrs() override {}
};

}  // namespace kavrell
