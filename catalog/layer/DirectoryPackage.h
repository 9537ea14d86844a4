// DirectoryPackage: the reader of directory records (record type 4). After the item
// part (ItemPackage), version 3:
//   folder identifier   its own form, read as a SimpleDirectoryIdentifier
//   value salad         id 1: u32 session number, u64 aggregate size
//   u8 set flags        0x01/0x02/0x04: file set, inherited file set, inherited
//                       directory set present; 0x10/0x20/0x40: that set is read as a
//                       BigPackageSet (else as a PackageNumberSet)
//   sets                each present set, in that order
// A record of version 0 or 1 has its identifier's legacy path components converted. A
// record below version 3 holds the legacy fields instead: the decoder answers a
// LegacyDirectoryPackage in its place (subclasses read their own fields).
//
// Decoded by one thread, then read-only; may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalog/layer/ItemPackage.h"

namespace kavrell {

class DirectoryIdentifier;
class PackageNumberSet;
template <class Owner>
class SaladRecipe;

class DirectoryPackage : public ItemPackage {
 public:
  static constexpr uint8_t kDirectoryVersion = 3;
  // Bits of the set flags byte.
  static constexpr uint8_t kFileSetPresent = 0x01;
  static constexpr uint8_t kInheritedFileSetPresent = 0x02;
  static constexpr uint8_t kInheritedDirectorySetPresent = 0x04;
  static constexpr unsigned kBigSetShift = 4;

  DirectoryPackage() = default;

  uint8_t type() const override { return kPackageTypeDirectory; }
  void initWithReader(ByteStreamReader& reader) override;

  const std::shared_ptr<DirectoryIdentifier>& directory() const { return directory_; }
  // The identifier's last component.
  std::string name() const override;
  uint32_t sessionNumber() const { return sessionNumber_; }
  int64_t aggregateSize() const override { return int64_t(aggregateSize_); }
  // Null when the record holds no such set.
  virtual std::shared_ptr<PackageNumberSet> fileSet() const { return fileSet_; }
  virtual std::shared_ptr<PackageNumberSet> inheritedFileSet() const { return inheritedFileSet_; }
  virtual std::shared_ptr<PackageNumberSet> inheritedDirectorySet() const { return inheritedDirectorySet_; }

  // No metadata and not excluded.
  bool transparent() const { return !hasMetadata() && !excluded(); }

  // The item's references, then the file set (type 3).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const override;
  // A deleted, transparent record: its own number (type 4).
  void addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const override;

  // Item equality, equal session numbers, and identifiers and sets each the same or
  // equal (absent on one side only: unequal).
  bool isEqual(const ContentPackage& other) const override;
  uint64_t hash() const override;

  // The salad of the directory fields (also the legacy record's id 1).
  static const SaladRecipe<DirectoryPackage>& saladRecipe();

 protected:
  // Subclasses that read fields of their own after the identifier.
  virtual bool readsOwnFields() const { return false; }
  // Reads the legacy fields that follow the identifier (subclasses).
  virtual void readLegacyFields(ByteStreamReader& /*reader*/) {}
  // Takes over the directory part read so far by another record.
  void takeDirectoryPartOf(const DirectoryPackage& other);
  void setSessionNumber(uint32_t number) { sessionNumber_ = number; }
  void setAggregateSize(uint64_t size) { aggregateSize_ = size; }

 private:
  void readSets(ByteStreamReader& reader);

  std::shared_ptr<DirectoryIdentifier> directory_;
  uint32_t sessionNumber_ = 0;
  uint64_t aggregateSize_ = 0;
  std::shared_ptr<PackageNumberSet> fileSet_;
  std::shared_ptr<PackageNumberSet> inheritedFileSet_;
  std::shared_ptr<PackageNumberSet> inheritedDirectorySet_;
};

// Whether two optional values are the same object or equal by their own test.
template <class T, class Equal>
bool sameOrEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b, Equal equal) {
  if (a == b) return true;
  return a && b && equal(*a, *b);
}

}  // namespace kavrell
