/*
 * Decodes the older directory record and turns its package lists into number sets on demand.
 * initWithDirectoryPackage() takes over the part already read, then readLegacyFields() reads the
 * file list and the salad, whose values pass through temporary members into the base class and the
 * lazy sets. Decoding fills the lists without the lock and so must finish before the record is
 * shared. Afterwards lazySet() and listOf() take the lock for each access, and the sorter methods
 * walk the lists that are still held.
 */
#include "catalog/layer/LegacyDirectoryPackage.h"

#include "foundation/KLException.h"
#include "catalog/metadata/ForkDataList.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ValueSalad.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

// A null list or a null iterator adds nothing. The number 0 ends the walk, so it is never passed
// to the sorter.
void sortMetaNumbers(const std::shared_ptr<const PackageList>& list, PackageReferenceSorting& sorter) {
  if (!list) return;
  auto iterator = list->packageListMetaIterator();
  if (!iterator) return;
  for (uint32_t number = iterator->next(); number != 0; number = iterator->next()) {
    sorter.sortPackage(number, kPackageTypeList);
  }
}

}  // namespace

LegacyEmbeddedList::LegacyEmbeddedList(ByteStreamReader& reader)
    : list_(PackageList::makeWithReader(reader, packageFetcherOfReader(reader))) {}

void LegacyEmbeddedList::assembleContents(ByteStreamWriter&) {
  throw KLException(KLException::Bug, "legacy directory lists are not written");
}

LegacyDirectoryPackage::~LegacyDirectoryPackage() = default;

const SaladRecipe<LegacyDirectoryPackage>& LegacyDirectoryPackage::legacySaladRecipe() {
  // Built once, on the first call; a local static is initialised safely even when threads race.
  // The number after each member is its salad id.
  static const SaladRecipe<LegacyDirectoryPackage> recipe(
      "LegacyDirectoryPackage",
      {saladValue<kValueUInt32, &LegacyDirectoryPackage::saladSessionNumber_>(1),
       saladValue<kValueUInt64, &LegacyDirectoryPackage::saladAggregateSize_>(1),
       saladObject<&LegacyDirectoryPackage::saladInheritedFiles_>(2),
       saladObject<&LegacyDirectoryPackage::saladInheritedDirectories_>(2)});
  return recipe;
}

void LegacyDirectoryPackage::initWithDirectoryPackage(const DirectoryPackage& directory, ByteStreamReader& reader) {
  takeDirectoryPartOf(directory);
  readLegacyFields(reader);
  // Comes after the virtual readLegacyFields(), so fields read by a subclass are consumed before
  // the end is checked.
  requireEndOfRecord(reader);
}

void LegacyDirectoryPackage::readLegacyFields(ByteStreamReader& reader) {
  files_.list = PackageList::makeWithReader(reader, packageFetcherOfReader(reader));
  reader.readValueSalad(*this, legacySaladRecipe());
  setSessionNumber(saladSessionNumber_);
  setAggregateSize(saladAggregateSize_);
  // A record without this object leaves the list null, and the matching set is then null as well.
  if (saladInheritedFiles_) inheritedFiles_.list = saladInheritedFiles_->list();
  if (saladInheritedDirectories_) inheritedDirectories_.list = saladInheritedDirectories_->list();
  // The wrappers are no longer needed; the lists live on in the lazy sets, which share them.
  saladInheritedFiles_.reset();
  saladInheritedDirectories_.reset();
}

void LegacyDirectoryPackage::setInheritedLists(std::shared_ptr<const PackageList> files,
                                               std::shared_ptr<const PackageList> directories) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replacing the whole LazySet also discards a set already made, which would otherwise go on
  // answering for the old list.
  inheritedFiles_ = LazySet{std::move(files), nullptr};
  inheritedDirectories_ = LazySet{std::move(directories), nullptr};
}

std::shared_ptr<PackageNumberSet> LegacyDirectoryPackage::lazySet(LazySet& lazy) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The set is built on the first call only, and later calls get the same one. With neither set
  // nor list the answer is null.
  if (!lazy.set && lazy.list) {
    lazy.set = BigPackageSet::makeWithPackageList(*lazy.list);
    // A list that is not self-contained stays held, so the sorter methods can still walk its list
    // records.
    if (lazy.list->selfContained()) lazy.list.reset();
  }
  return lazy.set;
}

std::shared_ptr<const PackageList> LegacyDirectoryPackage::listOf(const LazySet& lazy) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The caller gets its own reference, so it can walk the list unlocked even if lazySet() drops it
  // meanwhile.
  return lazy.list;
}

std::shared_ptr<PackageNumberSet> LegacyDirectoryPackage::fileSet() const { return lazySet(files_); }
std::shared_ptr<PackageNumberSet> LegacyDirectoryPackage::inheritedFileSet() const { return lazySet(inheritedFiles_); }
std::shared_ptr<PackageNumberSet> LegacyDirectoryPackage::inheritedDirectorySet() const {
  return lazySet(inheritedDirectories_);
}

std::shared_ptr<const PackageList> LegacyDirectoryPackage::diagnosticFileList() const { return listOf(files_); }
std::shared_ptr<const PackageList> LegacyDirectoryPackage::diagnosticInheritedFiles() const {
  return listOf(inheritedFiles_);
}
std::shared_ptr<const PackageList> LegacyDirectoryPackage::diagnosticInheritedDirectories() const {
  return listOf(inheritedDirectories_);
}

void LegacyDirectoryPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  DirectoryPackage::addPackageReferencesToSorter(sorter);
  sortMetaNumbers(diagnosticFileList(), sorter);
  sortMetaNumbers(diagnosticInheritedDirectories(), sorter);
}

void LegacyDirectoryPackage::addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const {
  DirectoryPackage::addDetritusReferencesToSorter(sorter);
  // A record that is not deleted adds only the directory's part.
  if (!isDeleted()) return;
  sortMetaNumbers(diagnosticFileList(), sorter);
  sortMetaNumbers(diagnosticInheritedFiles(), sorter);
  sortMetaNumbers(diagnosticInheritedDirectories(), sorter);
}

}  // namespace kavrell
