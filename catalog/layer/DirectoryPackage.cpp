/*
 * Decodes a directory record and then answers for its references, equality and hash. Reading is
 * strictly sequential: the item part and the identifier come first, and what follows is either a
 * subclass's own fields, a legacy record put in this one's place, or the current salad and sets.
 * The later methods ask for the sets through the virtual getters, so a subclass that makes its
 * sets in another way is still sorted, compared and hashed by the code here.
 */
#include "catalog/layer/DirectoryPackage.h"

#include <typeinfo>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ValueSalad.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LegacyDirectoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

std::shared_ptr<PackageNumberSet> readSet(ByteStreamReader& reader, bool big) {
  if (big) return BigPackageSet::makeWithReader(reader);
  return PackageNumberSet::makeWithReader(reader);
}

bool setsEqual(const std::shared_ptr<PackageNumberSet>& a, const std::shared_ptr<PackageNumberSet>& b) {
  return sameOrEqual(a, b, [](const PackageNumberSet& x, const PackageNumberSet& y) { return x.isEqual(y); });
}

}  // namespace

const SaladRecipe<DirectoryPackage>& DirectoryPackage::saladRecipe() {
  static const SaladRecipe<DirectoryPackage> recipe(
      "DirectoryPackage", {saladValue<kValueUInt32, &DirectoryPackage::sessionNumber_>(1),
                           saladValue<kValueUInt64, &DirectoryPackage::aggregateSize_>(1)});
  return recipe;
}

void DirectoryPackage::initWithReader(ByteStreamReader& reader) {
  ItemPackage::initWithReader(reader);
  directory_ = std::make_shared<SimpleDirectoryIdentifier>(reader);
  // Must precede the branches below, so that a legacy record built from this one takes over the
  // converted identifier.
  if (version() < 2) directory_->decarbonizeLegacyPathComponents();
  // Tested before the version: a subclass record below version 3 would otherwise be replaced by a
  // LegacyDirectoryPackage.
  if (readsOwnFields()) {
    readLegacyFields(reader);
    requireEndOfRecord(reader);
    return;
  }
  if (version() < kDirectoryVersion) {
    auto legacy = std::make_shared<LegacyDirectoryPackage>();
    // The reader stands just after the identifier here; the rest of the record is left to the
    // legacy object.
    legacy->initWithDirectoryPackage(*this, reader);
    substituteWith(legacy);
    return;
  }
  reader.readValueSalad(*this, saladRecipe());
  readSets(reader);
  requireEndOfRecord(reader);
}

void DirectoryPackage::readSets(ByteStreamReader& reader) {
  const uint8_t present = reader.readUInt8();
  // The array order is both the bit order and the stored order. Flags 0x45 read a plain file set
  // (0x01 without 0x10), skip the inherited file set, and read a big inherited directory set (0x04
  // with 0x40).
  std::shared_ptr<PackageNumberSet>* sets[] = {&fileSet_, &inheritedFileSet_, &inheritedDirectorySet_};
  for (unsigned i = 0; i < 3; ++i) {
    const uint8_t bit = uint8_t(1u << i);
    if (present & bit) *sets[i] = readSet(reader, (present & (bit << kBigSetShift)) != 0);
  }
}

std::string DirectoryPackage::name() const { return directory_ ? directory_->leafComponent() : std::string(); }

void DirectoryPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  ItemPackage::addPackageReferencesToSorter(sorter);
  if (auto files = fileSet()) sorter.sortPackageSet(*files, kPackageTypeFile);
}

void DirectoryPackage::addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const {
  if (isDeleted() && transparent()) sorter.sortPackage(number(), kPackageTypeDirectory);
}

bool DirectoryPackage::isEqual(const ContentPackage& other) const {
  const auto* directory = dynamic_cast<const DirectoryPackage*>(&other);
  if (!directory || !ItemPackage::isEqual(other)) return false;
  if (directory == this) return true;
  // The aggregate size is not compared here.
  if (directory->sessionNumber_ != sessionNumber_) return false;
  if (!sameOrEqual(directory_, directory->directory_,
                   [](const DirectoryIdentifier& a, const DirectoryIdentifier& b) { return a.isEqual(b); })) {
    return false;
  }
  return setsEqual(fileSet(), directory->fileSet()) && setsEqual(inheritedFileSet(), directory->inheritedFileSet()) &&
         setsEqual(inheritedDirectorySet(), directory->inheritedDirectorySet());
}

// Mixes in only parts that isEqual compares. The inherited sets are left out, so records that
// differ only there share a hash.
uint64_t DirectoryPackage::hash() const {
  const auto files = fileSet();
  return (ItemPackage::hash() + sessionNumber_) ^ (directory_ ? directory_->hash() : 0) ^ (files ? files->hash() : 0);
}

// The identifier is shared, not copied. Session number, aggregate size and sets are not taken,
// since they follow the identifier in the record.
void DirectoryPackage::takeDirectoryPartOf(const DirectoryPackage& other) {
  takeItemPartOf(other);
  directory_ = other.directory_;
}

}  // namespace kavrell
