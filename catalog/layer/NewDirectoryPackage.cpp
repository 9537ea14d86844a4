/*
 * Builds a folder's record, either from nothing or as a masked copy of a stored one, and writes it
 * out behind the item part. The three package sets are the state shared between threads: getters
 * and setters exchange shared pointers under setLock_, and assembly takes its own references under
 * that lock before it writes. storedFormOf decides whether and in which form a set is stored, and
 * both the size estimate and the assembly go through it. A folder identifier must be set before
 * assembly, while the sets may be empty or null.
 */
#include "catalog/layer/NewDirectoryPackage.h"

#include "foundation/KLException.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/SessionIdentifier.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

bool isBig(const PackageNumberSet& set) { return dynamic_cast<const BigPackageSet*>(&set) != nullptr; }

// A missing source set becomes a new empty one instead of a null pointer. A BigPackageSet is
// copied through its own copyBig, a set of another class through copy.
std::shared_ptr<PackageNumberSet> copyOf(const std::shared_ptr<PackageNumberSet>& set) {
  if (!set) return BigPackageSet::make();
  if (const auto* big = dynamic_cast<const BigPackageSet*>(set.get())) return big->copyBig();
  return set->copy();
}

}  // namespace

// The estimate and the assembly share this one recipe, so they cover the same two values. The
// local static is built once, on the first call, even when several threads arrive together.
const SaladRecipe<NewDirectoryPackage>& NewDirectoryPackage::saladRecipe() {
  static const SaladRecipe<NewDirectoryPackage> recipe(
      "NewDirectoryPackage", {saladValue<kValueUInt32, &NewDirectoryPackage::sessionNumber_>(1),
                              saladValue<kValueUInt64, &NewDirectoryPackage::aggregateSize_>(1)});
  return recipe;
}

NewDirectoryPackage::NewDirectoryPackage(std::shared_ptr<EnvelopeSink> sink)
    : NewItemPackage(std::move(sink)),
      fileSet_(BigPackageSet::make()),
      inheritedFileSet_(BigPackageSet::make()),
      inheritedDirectorySet_(BigPackageSet::make()) {}

NewDirectoryPackage::NewDirectoryPackage(const DirectoryPackage& source, uint32_t copying,
                                         std::shared_ptr<EnvelopeSink> sink)
    : NewItemPackage(source, copying, std::move(sink)) {
  if (copying & kCopyItemName) directory_ = source.directory();
  if (copying & kCopyItemContents) {
    fileSet_ = copyOf(source.fileSet());
    inheritedFileSet_ = copyOf(source.inheritedFileSet());
    inheritedDirectorySet_ = copyOf(source.inheritedDirectorySet());
    aggregateSize_ = uint64_t(source.aggregateSize());
  } else {
    fileSet_ = BigPackageSet::make();
    inheritedFileSet_ = BigPackageSet::make();
    inheritedDirectorySet_ = BigPackageSet::make();
  }
  if (copying & kCopySessionNumber) sessionNumber_ = source.sessionNumber();
}

// A record without a folder identifier still answers, with the placeholder name of the base class.
std::string NewDirectoryPackage::name() const {
  return directory_ ? directory_->leafComponent() : NewItemPackage::name();
}

void NewDirectoryPackage::setSessionID(const SessionIdentifier& session) { sessionNumber_ = session.number(); }

std::shared_ptr<PackageNumberSet> NewDirectoryPackage::fileSet() const {
  // The lock covers just the copying of the pointer. The caller's reference keeps the set alive if
  // a setter replaces it a moment later.
  std::lock_guard<std::mutex> guard(setLock_);
  return fileSet_;
}
std::shared_ptr<PackageNumberSet> NewDirectoryPackage::inheritedFileSet() const {
  std::lock_guard<std::mutex> guard(setLock_);
  return inheritedFileSet_;
}
std::shared_ptr<PackageNumberSet> NewDirectoryPackage::inheritedDirectorySet() const {
  std::lock_guard<std::mutex> guard(setLock_);
  return inheritedDirectorySet_;
}
void NewDirectoryPackage::setFileSet(std::shared_ptr<PackageNumberSet> set) {
  std::lock_guard<std::mutex> guard(setLock_);
  fileSet_ = std::move(set);
}
void NewDirectoryPackage::setInheritedFileSet(std::shared_ptr<PackageNumberSet> set) {
  std::lock_guard<std::mutex> guard(setLock_);
  inheritedFileSet_ = std::move(set);
}
void NewDirectoryPackage::setInheritedDirectorySet(std::shared_ptr<PackageNumberSet> set) {
  std::lock_guard<std::mutex> guard(setLock_);
  inheritedDirectorySet_ = std::move(set);
}

bool NewDirectoryPackage::hasSignificantContent() const {
  const auto files = fileSet();
  return metadata() || iconPackageNumber() != 0 || (files && files->hasPackages()) || excluded();
}

NewDirectoryPackage::StoredSet NewDirectoryPackage::storedFormOf(const std::shared_ptr<PackageNumberSet>& set) {
  if (!set || !set->hasPackages()) return {};
  if (set->isSetEfficient()) return {set, isBig(*set)};
  // Reached only by a set that is not efficient, so no copy is made for one that can be stored as
  // it is. The class flag is taken from the copy, because the copy is what gets written.
  if (set->willUseLegacyEncoding()) {
    auto efficient = set->efficientSet();
    return {efficient, isBig(*efficient)};
  }
  // The compact form, which both classes read: the reader builds the other class.
  return {set, !isBig(*set)};
}

// The final 1 is the flags byte. An efficient copy made here is dropped after measuring;
// assembleContents is what puts such a copy into the record. The getters take setLock_, which is
// not recursive, so this must not be called while holding it.
uint64_t NewDirectoryPackage::sizeEstimate() const {
  uint64_t total = NewItemPackage::sizeEstimate() + (directory_ ? directory_->sizeEstimate() : 0) +
                   ByteStreamWriter::estimateValueSalad(*this, saladRecipe()) + 1;
  for (const auto& set : {fileSet(), inheritedFileSet(), inheritedDirectorySet()}) {
    if (StoredSet stored = storedFormOf(set); stored.set) total += stored.set->sizeEstimate();
  }
  return total;
}

void NewDirectoryPackage::assembleContents(ByteStreamWriter& writer) {
  // Checked ahead of the first write, so a record that fails here has put nothing into the writer.
  if (!directory_) {
    throw KLException(KLException::Bug, "directory record without a folder identifier").setPackageNumber(number());
  }
  StoredSet stored[3];
  {
    // All three sets are settled under one lock, and stored keeps references to them. A setter
    // called during the writing below changes the record but not which sets go out, so the flags
    // byte still matches them.
    std::lock_guard<std::mutex> guard(setLock_);
    std::shared_ptr<PackageNumberSet>* sets[] = {&fileSet_, &inheritedFileSet_, &inheritedDirectorySet_};
    for (unsigned i = 0; i < 3; ++i) {
      stored[i] = storedFormOf(*sets[i]);
      if (stored[i].set) *sets[i] = stored[i].set;
    }
  }
  uint8_t present = 0;
  for (unsigned i = 0; i < 3; ++i) {
    if (!stored[i].set) continue;
    // The low bits tell which sets follow: content in the first and third sets alone gives 1 | 4 =
    // 5. The class bit lies kBigSetShift places higher and is set only for a set that is present.
    present |= uint8_t(1u << i);
    if (stored[i].big) present |= uint8_t(1u << (i + DirectoryPackage::kBigSetShift));
  }
  NewItemPackage::assembleContents(writer);
  directory_->assembleContents(writer);
  writer.writeValueSalad(*this, saladRecipe());
  writer.writeUInt8(present);
  for (const StoredSet& set : stored) {
    if (set.set) set.set->assembleContents(writer);
  }
}

void NewDirectoryPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) {
  NewItemPackage::addPackageReferencesToSorter(sorter);
  // The packages of the two inherited sets are not reported to the sorter here.
  if (auto files = fileSet()) sorter.sortPackageSet(*files, kPackageTypeFile);
}

}  // namespace kavrell
