// LegacyDirectoryPackage: a directory record of the older format (versions 0 to 2),
// answered by the directory record reader in place of a DirectoryPackage. After the
// item part and the folder identifier it holds:
//   file list      a package list (inline form)
//   value salad    id 1: u32 session number, u64 aggregate size;
//                  id 2: inherited files, inherited directories, each an object (u16
//                  length, then a package list)
// Its three sets are made from the lists on first use; a self-contained list is
// dropped once its set is made.
//
// Decoded by one thread; the sets are made under the record's lock, so it may then be
// shared.
#pragma once

#include <memory>
#include <mutex>

#include "catalog/layer/DirectoryPackage.h"

namespace kavrell {

class PackageList;
class LegacyEmbeddedList;

class LegacyDirectoryPackage : public DirectoryPackage {
 public:
  LegacyDirectoryPackage() = default;
  ~LegacyDirectoryPackage() override;

  // Takes over the header, item part and identifier that `directory` has read from
  // `reader`, then reads the rest of the record.
  void initWithDirectoryPackage(const DirectoryPackage& directory, ByteStreamReader& reader);

  std::shared_ptr<PackageNumberSet> fileSet() const override;
  std::shared_ptr<PackageNumberSet> inheritedFileSet() const override;
  std::shared_ptr<PackageNumberSet> inheritedDirectorySet() const override;

  // The lists (null once dropped, or when the record has none).
  std::shared_ptr<const PackageList> diagnosticFileList() const;
  std::shared_ptr<const PackageList> diagnosticInheritedFiles() const;
  std::shared_ptr<const PackageList> diagnosticInheritedDirectories() const;

  // The directory's references, then the list records of the file list and of the
  // inherited-directories list (type 2).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const override;
  // The directory's, then for a deleted record the list records of all three lists.
  void addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const override;

 protected:
  bool readsOwnFields() const override { return true; }
  void readLegacyFields(ByteStreamReader& reader) override;
  // Subclasses replace the inherited lists they read later (null: none).
  void setInheritedLists(std::shared_ptr<const PackageList> files, std::shared_ptr<const PackageList> directories);

 private:
  struct LazySet {
    std::shared_ptr<const PackageList> list;
    std::shared_ptr<PackageNumberSet> set;
  };
  std::shared_ptr<PackageNumberSet> lazySet(LazySet& lazy) const;
  std::shared_ptr<const PackageList> listOf(const LazySet& lazy) const;
  static const SaladRecipe<LegacyDirectoryPackage>& legacySaladRecipe();

  mutable std::mutex lock_;
  mutable LazySet files_;
  mutable LazySet inheritedFiles_;
  mutable LazySet inheritedDirectories_;
  // The salad's values as read.
  uint32_t saladSessionNumber_ = 0;
  uint64_t saladAggregateSize_ = 0;
  std::shared_ptr<LegacyEmbeddedList> saladInheritedFiles_;
  std::shared_ptr<LegacyEmbeddedList> saladInheritedDirectories_;
};

// A package list stored as a byte-stream object (u16 length, then the list) inside a
// legacy record's salad. Read only: such records are never written again.
class LegacyEmbeddedList : public ReadableContent, public WritableContent {
 public:
  explicit LegacyEmbeddedList(ByteStreamReader& reader);
  const std::shared_ptr<const PackageList>& list() const { return list_; }
  uint64_t sizeEstimate() const override { return 0; }
  // Raises "Bug": legacy lists are only read.
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  std::shared_ptr<const PackageList> list_;
};

}  // namespace kavrell
