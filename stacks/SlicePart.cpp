/*
 * Keeps the packages of one part in an optional set per type, with running byte sizes, and
 * converts them to and from a compact record. A presence byte in that record has one bit per type
 * and tells the reader which sets follow, so reading and writing must walk the types in the same
 * order. Packages enter through addPackage, which creates sets on demand, and trim drops the data
 * set again.
 */
#include "stacks/SlicePart.h"

#include <mutex>

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"
#include "repository/sets/BigPackageSet.h"

namespace kavrell {
namespace {

// Guards sets_, which is indexed directly by type.
bool validType(int type) { return type >= SlicePart::kFirstType && type <= SlicePart::kLastType; }

// A missing set equals only another missing set, not one that exists but is empty.
bool sameSet(const std::shared_ptr<BigPackageSet>& a, const std::shared_ptr<BigPackageSet>& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}

uint64_t countOf(const std::shared_ptr<BigPackageSet>& set) { return set ? set->packageCount() : 0; }

}  // namespace

// The answer is a bit position for the mask in Slice::packageSetForClasses: type 4 gives 3 and is
// selected by mask 8. Unlisted types fall into class 4.
uint32_t SlicePart::classOfType(int type) {
  switch (type) {
    case 1: return 1;
    case 2: return 0;
    case 3: return 2;
    case 4: return 3;
    case 5: return 3;
    case 6: return 0;
    default: return 4;
  }
}

const SaladRecipe<SlicePart>& SlicePart::recipe() {
  static const SaladRecipe<SlicePart> recipe(kClassName, {
      saladValue<kValueUInt64, &SlicePart::dataSize_>(1),
      saladValue<kValueUInt8, &SlicePart::meta_>(2),
      saladValue<kValueUInt64, &SlicePart::metaSize_>(2),
      saladValue<kValueUInt8, &SlicePart::shared_>(3),
  });
  return recipe;
}

SlicePart::SlicePart() = default;
SlicePart::~SlicePart() = default;

SlicePart::SlicePart(const SlicePart& other)
    : WritableContent(other), ReadableContent(other), PlistObject(other),
      dataSize_(other.dataSize_), metaSize_(other.metaSize_), meta_(other.meta_), shared_(other.shared_) {
  // Sets are duplicated so that adding packages to one part does not alter the other.
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (other.sets_[type]) sets_[type] = other.sets_[type]->copyBig();
  }
}

SlicePart::SlicePart(ByteStreamReader& reader) {
  reader.readVersionForObject(kClassName, kVersion, kVersion);
  reader.readValueSalad(*this, recipe());
  const uint8_t present = reader.readUInt8();
  // Bits 0 and 7 belong to no accepted type, so a record with either is refused before its sets
  // are read. A value of 0x06 passes and announces types 1 and 2.
  if (present & 0x81) {
    KLException e(KLException::Data, "unknown package set in slice part");
    e.setDetail(PlistValue(uint64_t(present)), "Mask");
    e.setFlag(".DataBad");
    throw e;
  }
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (present & (1u << type)) sets_[type] = BigPackageSet::makeWithReader(reader);
  }
}

std::shared_ptr<BigPackageSet> SlicePart::packageSetForType(int type) const {
  return validType(type) ? sets_[type] : nullptr;
}

void SlicePart::enumeratePackageSets(const SetVisitor& visit) const {
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (sets_[type]) visit(type, sets_[type]);
  }
}

uint64_t SlicePart::dataPackageCount() const { return countOf(sets_[kDataType]); }

// Sums set by set, so a number held under two types counts twice.
uint64_t SlicePart::metaPackageCount() const {
  uint64_t count = 0;
  for (int type = kDataType + 1; type <= kLastType; ++type) count += countOf(sets_[type]);
  return count;
}

// Looks at every type, so a shared part that still holds other packages after trim does not count,
// while a shared part that never held a package does.
bool SlicePart::trimmed() const {
  if (!shared()) return false;
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (sets_[type] && sets_[type]->hasPackages()) return false;
  }
  return true;
}

// The length goes to dataSize_ for kDataType and to metaSize_ otherwise. It is added on each call,
// also for a number the set already holds.
void SlicePart::addPackage(uint32_t number, uint64_t length, int type) {
  if (!validType(type)) {
    KLException e(KLException::Bug, "invalid package type for slice part");
    e.setDetail(PlistValue(int64_t(type)), "Type");
    throw e;
  }
  if (!sets_[type]) sets_[type] = BigPackageSet::make();
  sets_[type]->addPackage(number);
  (type == kDataType ? dataSize_ : metaSize_) += length;
}

// The size goes to zero together with its set; the other sets and metaSize_ stay.
void SlicePart::trim() {
  sets_[kDataType].reset();
  dataSize_ = 0;
}

// The shared_ mark takes no part in the comparison.
bool SlicePart::isEqual(const SlicePart& other) const {
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (!sameSet(sets_[type], other.sets_[type])) return false;
  }
  return dataSize_ == other.dataSize_ && metaSize_ == other.metaSize_ && meta_ == other.meta_;
}

// A sum does not depend on which type holds a set, so parts that differ only in that collide;
// isEqual tells them apart.
uint64_t SlicePart::hash() const {
  uint64_t hash = meta_;
  for (const auto& set : sets_) {
    if (set) hash += set->hash();
  }
  return hash;
}

uint64_t SlicePart::sizeEstimate() const {
  // The extra 2 covers the version byte and the presence byte.
  uint64_t estimate = ByteStreamWriter::estimateValueSalad(*this, recipe()) + 2;
  for (const auto& set : sets_) {
    if (set) estimate += set->sizeEstimate();
  }
  return estimate;
}

void SlicePart::assembleContents(ByteStreamWriter& writer) {
  writer.writeUInt8(kVersion);
  writer.writeValueSalad(*this, recipe());
  uint8_t present = 0;
  for (int type = kFirstType; type <= kLastType; ++type) {
    // Sets for types 1 and 3 give 2 + 8 = 10. A set that exists but is empty also gets its bit and
    // is written.
    if (sets_[type]) present |= uint8_t(1u << type);
  }
  writer.writeUInt8(present);
  for (int type = kFirstType; type <= kLastType; ++type) {
    if (sets_[type]) sets_[type]->assembleContents(writer);
  }
}

std::string SlicePart::description() const {
  return std::string(kClassName) + "(data=" + std::to_string(dataSize_) + " meta=" + std::to_string(metaSize_) +
         (meta() ? " meta-phase" : "") + (shared() ? " shared" : "") + ")";
}

void SlicePart::encodeWithCoder(KeyedArchiver& coder) const { encodeWritableContentWithCoder(*this, coder); }

bool SlicePart::isEqual(const PlistObject& other) const {
  auto part = dynamic_cast<const SlicePart*>(&other);
  return part && isEqual(*part);
}

void SlicePart::registerForKeyedCoding() {
  // Slice::registerForKeyedCoding calls this as well, and the flag turns repeated calls into
  // no-ops.
  static std::once_flag once;
  std::call_once(once, [] {
    registerArchivedClass(kClassName, {"NSObject"}, [](KeyedUnarchiver& coder) -> PlistObjectRef {
      return initReadableContentWithCoder<SlicePart>(coder);
    });
  });
}

}  // namespace kavrell
