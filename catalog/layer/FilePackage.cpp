/*
 * Decodes a file record and answers for its forks, size, references and equality. The name, the
 * fork count, the forks and the optional size are read in stored order, and a breach of the
 * record's rules throws before the record is complete. After that only the aggregate size still
 * changes, filled in on first request under its own lock; the other methods walk the forks and
 * leave the work on their data to each fork's package list.
 */
#include "catalog/layer/FilePackage.h"

#include "foundation/KLException.h"
#include "foundation/NameComparison.h"
#include "catalog/metadata/ForkDataList.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

// Built here but thrown by the caller.
KLException damagedFileRecord(const std::string& reason, uint32_t number) {
  return KLException(KLException::Data, reason)
      .setPackageNumber(number)
      .setPackageType(kPackageTypeFile)
      .setFlag(".DataBad");
}

}  // namespace

void FilePackage::initWithReader(ByteStreamReader& reader) {
  ItemPackage::initWithReader(reader);
  std::optional<std::string> name = reader.readString();
  if (!name) throw damagedFileRecord("file record without a name", number());
  name_ = version() < 2 ? decarbonizedPath(*name) : std::move(*name);
  const uint16_t count = reader.readUInt16();
  // Checked before the loop, so a damaged count such as 65535 never starts reading forks.
  if (count > kMostForks) {
    throw damagedFileRecord("too many forks in file record", number()).setDecimalDetail(count, "Count");
  }
  for (uint16_t i = 0; i < count; ++i) forks_.push_back(std::make_shared<ForkDataList>(reader));
  // Without a stored size the field stays -1, which aggregateSize() takes as not yet computed.
  if (hasStoredAggregateSize()) aggregateSize_ = int64_t(reader.readUInt64());
  requireEndOfRecord(reader);
}

std::shared_ptr<ForkDataList> FilePackage::forkWithName(const std::string& name) const {
  for (const auto& fork : forks_) {
    if (fork->name() == name) return fork;
  }
  return nullptr;
}

int64_t FilePackage::aggregateSize() const {
  // Const callers may share the record between threads, so both the test and the fill happen under
  // the lock. Forks of 4000 and 500 bytes give 4500, which later calls return without summing
  // again.
  std::lock_guard<std::mutex> lock(sizeLock_);
  if (aggregateSize_ < 0) {
    int64_t total = 0;
    for (const auto& fork : forks_) total += fork->length();
    aggregateSize_ = total;
  }
  return aggregateSize_;
}

void FilePackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  ItemPackage::addPackageReferencesToSorter(sorter);
  for (const auto& fork : forks_) {
    fork->packageList()->addPackageReferencesToSorter(sorter, kPackageTypeData, kPackageTypeList);
  }
}

void FilePackage::addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const {
  // A record that is not deleted offers nothing. For a deleted one the data records are not handed
  // over here, only the file and its lists.
  if (!isDeleted()) return;
  sorter.sortPackage(number(), kPackageTypeFile);
  for (const auto& fork : forks_) {
    auto iterator = fork->packageList()->packageListMetaIterator();
    if (!iterator) continue;
    // Zero ends the walk, so it can't stand for a list record.
    for (uint32_t list = iterator->next(); list != 0; list = iterator->next()) sorter.sortPackage(list, kPackageTypeList);
  }
}

bool FilePackage::hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const {
  if (ItemPackage::hasReferencesToDuplicates(index)) return true;
  for (const auto& fork : forks_) {
    if (fork->packageList()->hasReferencesToDuplicates(index)) return true;
  }
  return false;
}

bool FilePackage::isEqual(const ContentPackage& other) const {
  const auto* file = dynamic_cast<const FilePackage*>(&other);
  if (!file || !ItemPackage::isEqual(other)) return false;
  if (file->hasFlags(kFileFlagAggregateSize) != hasFlags(kFileFlagAggregateSize)) return false;
  if (file->name_ != name_ || file->forks_.size() != forks_.size()) return false;
  // Forks are matched by position, not by name. The pointer test spares comparing a list with
  // itself.
  for (size_t i = 0; i < forks_.size(); ++i) {
    const auto& mine = forks_[i]->packageList();
    const auto& theirs = file->forks_[i]->packageList();
    if (mine != theirs && !mine->isEqual(*theirs)) return false;
  }
  return true;
}

// Uses the name and fork count, which isEqual also compares; the lists are left out. std::hash
// values hold only within one run, so this must not be stored.
uint64_t FilePackage::hash() const {
  return ItemPackage::hash() ^ (std::hash<std::string>()(name_) + forks_.size());
}

}  // namespace kavrell
