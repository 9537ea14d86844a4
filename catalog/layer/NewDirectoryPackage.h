// NewDirectoryPackage: the writer of directory records (record type 4, version 3): the
// item part, the folder identifier, the salad of session number and aggregate size
// (left out when both are 0), the set flags byte and the sets with content. A set that
// would be stored in its legacy form is first replaced by its efficient copy, and the
// flags byte names the class the reader must build for each set. DirectoryPackage
// reads it.
//
// Ownership and threads: as NewItemPackage, except that the three sets may be read and
// replaced from any thread (under the record's lock); their contents are the sets' own
// business (they lock themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "catalog/layer/NewItemPackage.h"

namespace kavrell {

class DirectoryIdentifier;
class DirectoryPackage;
class PackageNumberSet;
class SessionIdentifier;
template <class Owner>
class SaladRecipe;

class NewDirectoryPackage : public NewItemPackage {
 public:
  static constexpr uint8_t kDirectoryVersion = 3;

  // The item record, then three new empty BigPackageSets.
  explicit NewDirectoryPackage(std::shared_ptr<EnvelopeSink> sink);
  // The item copy, then under the copying mask: the folder identifier, shared (0x080);
  // copies of the three sets and the aggregate size (0x100; else new empty sets); the
  // session number (0x200).
  NewDirectoryPackage(const DirectoryPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);

  uint8_t version() const override { return kDirectoryVersion; }
  uint8_t type() const override { return kPackageTypeDirectory; }

  const std::shared_ptr<DirectoryIdentifier>& directory() const { return directory_; }
  void setDirectory(std::shared_ptr<DirectoryIdentifier> directory) { directory_ = std::move(directory); }
  // The identifier's last component.
  std::string name() const override;
  uint32_t sessionNumber() const { return sessionNumber_; }
  void setSessionNumber(uint32_t number) { sessionNumber_ = number; }
  void setSessionID(const SessionIdentifier& session);
  int64_t aggregateSize() const override { return int64_t(aggregateSize_); }
  void setAggregateSize(uint64_t size) { aggregateSize_ = size; }

  std::shared_ptr<PackageNumberSet> fileSet() const;
  std::shared_ptr<PackageNumberSet> inheritedFileSet() const;
  std::shared_ptr<PackageNumberSet> inheritedDirectorySet() const;
  void setFileSet(std::shared_ptr<PackageNumberSet> set);
  void setInheritedFileSet(std::shared_ptr<PackageNumberSet> set);
  void setInheritedDirectorySet(std::shared_ptr<PackageNumberSet> set);

  // Metadata, an icon, a file set with content, or excluded.
  bool hasSignificantContent() const;

  uint64_t sizeEstimate() const override;
  // Raises "Bug" for a record without a folder identifier.
  void assembleContents(ByteStreamWriter& writer) override;
  // The item's references, then the file set (type 3).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) override;

 private:
  struct StoredSet {
    std::shared_ptr<PackageNumberSet> set;  // null when the set is not stored
    bool big = false;
  };
  // How a set is stored: not at all without content; as its efficient copy when it
  // would use its legacy form; in the class the reader is to build.
  static StoredSet storedFormOf(const std::shared_ptr<PackageNumberSet>& set);
  static const SaladRecipe<NewDirectoryPackage>& saladRecipe();

  std::shared_ptr<DirectoryIdentifier> directory_;
  uint32_t sessionNumber_ = 0;
  uint64_t aggregateSize_ = 0;
  mutable std::mutex setLock_;
  std::shared_ptr<PackageNumberSet> fileSet_;
  std::shared_ptr<PackageNumberSet> inheritedFileSet_;
  std::shared_ptr<PackageNumberSet> inheritedDirectorySet_;
};

}  // namespace kavrell
