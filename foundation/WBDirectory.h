// WBDirectory: the file information of a folder, with the folder's listing: one
// information object per entry, made with its attributes from a batch listing
// (getdents64 + statx per entry, no further call per entry later), chained in listing
// order, read on first need and kept until flushed. It finds entries by name, sorts
// them, creates subfolders and answers the folder's volume and display path.
//
// A folder information object registers itself on its path object, and the entries'
// path objects are sub paths of it, so an entry reaches its living parent folder
// without any file-system call.
//
// Threads: one process-wide listing lock guards every folder's listing fields; reads
// are made one at a time. sort/resortUsing take no lock: one thread sorts a listing at
// a time. volumeInfo is synchronised on the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/WBFileInfo.h"
#include "platform/BulkAttributes.h"
#include "platform/DirectoryHandle.h"

namespace kavrell {

class WBDirectory : public WBFileInfo {
 public:
  using Ref = std::shared_ptr<WBDirectory>;
  // A comparison of two entries answering -1, 0 or 1.
  using Comparison = std::function<int(const WBFileInfo&, const WBFileInfo&)>;

  WBDirectory(Private, int32_t type, WBPathRef pathObject);
  ~WBDirectory() override;

  // Makes a folder object and registers it on its path object; when that path object
  // already has a living folder registered, a copy of the path object is used.
  static Ref make(const WBPathRef& pathObject);
  // WBFileInfo::infoForPath when that is a folder, else nullptr.
  static Ref directoryWithPath(const std::string& path);

  Ref asDirectory() override;
  bool isDirectory() const override { return true; }
  bool isRegularFile() const override { return false; }
  bool isSymbolicLink() const override { return false; }

  WBPathRef pathForCName(const std::string& cName) const;
  WBPathRef pathForName(const std::string& name) const { return pathForCName(name); }
  // The listing's entry of that name, else the information read from disk (a
  // nonexistent item included).
  WBFileInfo::Ref infoForCName(const std::string& cName);
  WBFileInfo::Ref infoForName(const std::string& name) { return infoForCName(name); }

  // After a read, the number of entries made; before, the folder's own entry count.
  uint64_t count();
  WBFileInfo::Ref firstObject();
  WBFileInfo::Ref firstContentFile();
  WBFileInfo::Ref firstRegularFile();
  WBFileInfo::Ref firstDirectory();
  WBFileInfo::Ref objectMatchingCName(const std::string& cName);
  WBFileInfo::Ref objectMatchingName(const std::string& name) { return objectMatchingCName(name); }
  Ref subdirectoryMatchingCName(const std::string& cName);
  Ref subdirectoryMatchingName(const std::string& name) { return subdirectoryMatchingCName(name); }
  WBFileInfo::Ref firstAbstractObject() { return firstObject(); }
  WBFileInfo::Ref firstAbstractContentFile() { return firstContentFile(); }
  WBFileInfo::Ref firstAbstractRegularFile() { return firstRegularFile(); }
  WBFileInfo::Ref firstAbstractDirectory() { return firstDirectory(); }
  WBFileInfo::Ref abstractObjectMatchingCName(const std::string& n) { return objectMatchingCName(n); }
  WBFileInfo::Ref abstractObjectMatchingName(const std::string& n) { return objectMatchingName(n); }
  Ref abstractSubdirectoryMatchingCName(const std::string& n) { return subdirectoryMatchingCName(n); }
  Ref abstractSubdirectoryMatchingName(const std::string& n) { return subdirectoryMatchingName(n); }

  // Enumeration of the entries. The listing is read on construction of the first
  // iterator; an iterator whose listing was re-sorted or flushed since it started
  // throws "Bug" "collection was mutated while being enumerated" on its next step.
  class Iterator {
   public:
    Iterator() = default;
    Iterator(WBDirectory* directory, WBFileInfo::Ref current);
    const WBFileInfo::Ref& operator*() const { return current_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return current_ == other.current_; }

   private:
    WBDirectory* directory_ = nullptr;
    WBFileInfo::Ref current_;
    uint64_t generation_ = 0;
  };
  Iterator begin();
  Iterator end() { return Iterator(); }

  // Sorts by compareNames unless already marked sorted.
  void sort();
  // Stable merge sort of the chain with the comparison; clears the sorted mark.
  void resortUsing(const Comparison& comparison);
  // Reads the listing, unless already read, through `fd`: this folder newly opened (a
  // walk opens it relative to its parent's descriptor, whatever the depth of its path).
  // Throws like the listing read on first need.
  void readListingFromDescriptor(int fd);
  // One entry of a listing as the file system gave it: name and attributes.
  struct ListedEntry {
    std::string name;
    ItemAttributes attributes;
  };
  using Listing = std::vector<ListedEntry>;
  // Reads the entries of the folder open as `fd` with their attributes, making no
  // information objects, so that another walk of the same folder can take them over
  // (adoptListing). Takes no listing lock. Throws like the listing read on first need.
  static Listing readEntries(int fd, const WBPath& folderPath);
  // Makes the listing from entries read by readEntries, unless it was read already.
  void adoptListing(const Listing& entries);
  // Drops the listing so that the next request reads it again.
  void flushDirectoryContents();
  bool isListingRead() const;
  bool isListingSorted() const;

  bool containsFile(const WBFileInfo& item) const;
  // mkdir of pathForName with the mode; throws "IO" "could not create directory".
  Ref createSubdirectoryWithName(const std::string& name, uint16_t mode);
  // "<prefix>.<8 hex digits>[.<extension>]", retried while the name exists.
  Ref createUniqueSubdirectoryWithPrefix(const std::string& prefix, const std::optional<std::string>& extension,
                                         uint16_t mode);

  // A walk that holds the folder open by descriptor (DirectoryHandle) reads the listing
  // and the folder's own attributes through it, never through the path, which may be
  // longer than the system takes or lead elsewhere by now. Null: by path.
  void setHandle(DirectoryHandle::Ref handle);
  DirectoryHandle::Ref handle() const;
  // A descriptor to read the folder's entries with (the caller closes it), or -1 with
  // errno set.
  int openForListing() const;

  bool isMountPoint();
  // Linux has no package folders: NO.
  bool isPackage() const { return false; }
  std::shared_ptr<WBDirectory> parentDirectoryInfo() const override;
  std::string displayName() const override;
  std::string displayPath() const override;
  std::shared_ptr<WBVolumeInfo> volumeInfo() const override;
  void setVolumeInfo(const std::shared_ptr<WBVolumeInfo>& volume);
  uint32_t linkCount() override;
  std::string logTypeDescription() const override;

 private:
  friend class WBFileInfo;
  void getCommonAttrs() override;
  void lazyDirectoryRead();
  void readListing(int fd);  // with the listing lock held
  void setListing(WBFileInfo::Ref first, uint64_t count);  // with the listing lock held
  void registerOnPath();

  WBFileInfo::Ref firstObject_;
  mutable std::shared_ptr<WBVolumeInfo> volumeInfo_;
  std::weak_ptr<WBVolumeInfo> circularVolInfo_;
  mutable std::mutex volumeLock_;
  DirectoryHandle::Ref handle_;
  uint64_t entryCount_ = 0;
  uint64_t generation_ = 0;  // bumped whenever the chain is replaced
  bool listingRead_ = false;
  bool listingSorted_ = false;
};

}  // namespace kavrell
