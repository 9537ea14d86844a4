// WBPath: names one file-system item by its absolute path. The path is kept as the
// raw bytes the file system uses (std::string holds them unchanged, so names that are
// not valid UTF-8 round-trip through every form). A path object names one place for
// its whole life: moving, copying and exchanging answer new path objects.
//
// WBSubPath: a name inside a parent path object (the entries of folder listings); its
// full path is joined from the parent's on first use and kept.
//
// Ownership and threads: path objects are shared (std::shared_ptr) between threads.
// Each has its own lock for the lazily made fields (joined path, URL) and for the weak
// link to the folder information registered on it (directoryInfo). Everything else is
// immutable after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class WBFileInfo;
class WBDirectory;
class WBVolumeInfo;
class WBPath;
using WBPathRef = std::shared_ptr<WBPath>;

// The last component of a path ("/" for the root, "" for an empty path); trailing
// slashes are ignored.
std::string WBDupBasename(const std::string& cPath);
// Joins a parent path and a name with exactly one "/": none is added when the parent
// ends with "/", and an empty parent gives "/" followed by the name.
std::string WBNewCPath(const std::string& parent, const std::string& name);

class WBPath : public std::enable_shared_from_this<WBPath> {
 public:
  // Use the factories; the constructors are public only for std::make_shared.
  struct Private {};
  WBPath(Private, std::string cPath, std::string cName);
  virtual ~WBPath();
  WBPath(const WBPath&) = delete;
  WBPath& operator=(const WBPath&) = delete;

  // ---- Creation ----
  // From a path (raw bytes; also initWithCPath:). Never throws.
  static WBPathRef pathWithPath(const std::string& path);
  static WBPathRef pathWithCPath(const std::string& cPath) { return pathWithPath(cPath); }
  // From a "file://" URL (percent escapes decoded); nullptr when the text is not a file URL.
  static WBPathRef pathWithURL(const std::string& fileURL);
  // pathWithPath followed by real().
  static WBPathRef realPath(const std::string& path);
  // One path object per element, in order: texts beginning with "file:" through
  // pathWithURL, other texts through pathWithPath; elements that are not texts are skipped.
  static std::vector<WBPathRef> arrayFromPathsOrURLs(const PlistArray& items);
  // "/tmp" with symbolic links resolved, made once and kept.
  static WBPathRef tempPath();
  // "<prefix>-<8 hex digits>.<extension>" inside tempPath() at which nothing exists
  // at the time of the call. Nothing is created.
  static WBPathRef tempPathWithPrefix(const std::string& prefix, const std::string& extension);
  // initWithCName:parentPath: — a plain path joined from the parent's path and the
  // name; the parent is not kept.
  static WBPathRef pathWithCName(const std::string& cName, const WBPath& parent);
  // initWithCPath:relativeToPath: — "" answers the base itself; a text beginning with
  // "." is joined to the base and resolved with realpath (the joined path when that
  // fails); one beginning with "/" is used as it is; any other is joined unresolved.
  static WBPathRef pathWithCPath(const std::string& cPath, const WBPathRef& base);
  // initWithPathObject: / copyWithZone: — same class, same path; a sub path copy keeps
  // the same parent object; the directory link is not copied.
  virtual WBPathRef copy() const;

  // ---- Accessors ----
  const std::string& cName() const { return cName_; }
  // The full path (a sub path joins it on first use, under the lock).
  virtual const std::string& cPath() const;
  // The same without taking the lock, for callers that hold it.
  virtual const std::string& cPath_nonblocking() const;
  // The text forms hold the same raw bytes as cName/cPath.
  const std::string& name() const { return cName_; }
  const std::string& path() const { return cPath(); }
  const std::string& path_nonblocking() const { return cPath_nonblocking(); }
  // "file://" URL of the path, bytes outside the unreserved set percent-escaped.
  std::string url() const;
  // The part of the name after its last "." ("" when none, or when the only "." starts the name).
  std::string extension() const;
  // The name shown to a user: the name itself (Linux has no localized names).
  std::string displayName() const;
  // The parent folder's path object (the root's parent is the root).
  virtual WBPathRef parent() const;
  WBPathRef pathOfChild(const std::string& name) const;
  // This object for "", else pathWithCPath(relative, this).
  WBPathRef relativePath(const std::string& relative) const;

  std::shared_ptr<WBDirectory> directoryInfo() const;
  void setDirectoryInfo(const std::shared_ptr<WBDirectory>& directory);
  // The registered folder information when alive, else WBFileInfo::infoForPathObject.
  // Throws "IO" "failed to probe object vtype" like that factory.
  std::shared_ptr<WBFileInfo> fileInfo() const;
  // fileInfo() when it is a folder, else nullptr.
  std::shared_ptr<WBDirectory> directory() const;
  // The registered folder's volume, else a new one for this path (throws as
  // WBVolumeInfo::volumeInfoForPath does).
  std::shared_ptr<WBVolumeInfo> volumeInfo() const;
  // Drops the kept URL.
  void flushInfo();
  // Whether an item exists at the path (a symbolic link is followed).
  bool exists() const;
  // pathconf values; 0 when the system has no recommendation or the call fails.
  long minTransferSize() const;
  long maxTransferSize() const;
  long fileSizeBits() const;

  // ---- Resolution and relations (never throw) ----
  WBPathRef real() const;
  WBPathRef hardenedReal() const;
  std::string pathRelativeToPath(const WBPath& base) const;
  bool containsPath(const WBPath& other) const;
  // Byte order of the two paths: -1, 0 or 1.
  int compare(const WBPath& other) const;
  bool isEqual(const WBPath& other) const { return cPath() == other.cPath(); }
  bool isEqual(const std::string& path) const { return cPath() == path; }
  size_t hash() const;
  std::string description() const;

  // ---- Coding ----
  // The path bytes with a terminating zero byte, under the key "path".
  PlistDictionary encode() const;
  // Throws "Data" "cannot decode path" when the value is missing or malformed.
  static WBPathRef decode(const PlistDictionary& coded);

  // ---- Operations on the item (answer the target's new path object) ----
  // Throws "IO" "cannot rename filesystem object" (overwriting) or "cannot move item".
  WBPathRef moveToDirectory(const std::optional<std::string>& directory,
                            const std::optional<std::string>& name, bool overwriting) const;
  WBPathRef moveTo(const std::string& target, bool overwriting) const;
  // Throws "IO" "cannot overwrite item" or "cannot copy item". Never removes its own
  // item: overwriting the item or a folder holding it, and copying a folder into
  // itself, are refused (EINVAL) before anything changes.
  WBPathRef copyToDirectory(const std::optional<std::string>& directory,
                            const std::optional<std::string>& name, bool overwriting,
                            bool clone = true) const;
  WBPathRef copyTo(const std::string& target, bool overwriting, bool clone = true) const;
  // Removes the item (a folder with its contents, links not followed).
  bool tryToDeleteFile() const;
  // Throws "IO" "cannot delete item".
  void deleteFile() const;
  // Exchanges the two items; throws "IO" "cannot exchange files".
  void swapWith(const WBPath& other) const;
  // Sets access and modification dates to now; failures are ignored.
  void touch() const;

 protected:
  // Target of a move or copy: relative targets are taken in this item's parent folder,
  // then standardised.
  std::string standardTarget(const std::string& target) const;

  std::string cName_;
  mutable std::string cPath_;
  mutable std::mutex pathLock_;

 private:
  std::weak_ptr<WBDirectory> directory_;
};

class WBSubPath : public WBPath {
 public:
  WBSubPath(Private, std::string cName, WBPathRef parentPath);
  // initAssumingCName:parentPath:
  static std::shared_ptr<WBSubPath> subPath(std::string cName, WBPathRef parentPath);

  const WBPathRef& parentPath() const { return parentPath_; }
  const std::string& cPath() const override;
  const std::string& cPath_nonblocking() const override;
  WBPathRef parent() const override { return parentPath_; }
  WBPathRef copy() const override;

 private:
  WBPathRef parentPath_;
  mutable bool joined_ = false;
};

}  // namespace kavrell
