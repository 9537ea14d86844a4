/*
 * Converts a slice to its byte-stream record and back, carries its parts beside that record in
 * object lists and keyed archives, and answers questions about the packages they hold. Reading and
 * writing mirror each other: the version byte announces the shared set, and the flags inside the
 * salad announce the special dates and damaged indexes that trail it. Package sets are built from
 * the parts on first request and cached, so the methods here that alter an existing slice's part
 * list drop both caches afterwards.
 */
#include "stacks/Slice.h"

#include <chrono>
#include <mutex>

#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ObjectBatch.h"
#include "repository/io/ValueSalad.h"
#include "repository/sets/BigPackageSet.h"

namespace kavrell {
namespace {

constexpr uint8_t kVersionWithoutShared = 1;
constexpr uint8_t kVersionWithShared = 2;
constexpr size_t kDateBytes = 8;

KLException badSlice(const char* reason) {
  KLException e(KLException::Data, reason);
  e.setFlag(".DataBad");
  return e;
}

// Named Bug rather than Data because the value comes from memory, not from a record being read.
KLException outOfUInt16(const char* what) {
  KLException e(KLException::Bug, std::string("assembleContents: ") + what + " exceeds range of UINT16");
  return e;
}

PlistValue archivedPart(const SlicePart::Ref& part) { return PlistValue(PlistObjectRef(part)); }

bool hasContent(const std::shared_ptr<BigPackageSet>& set) { return set && set->hasPackages(); }

}  // namespace

// One field table serves reading, writing and size estimation, so a field added here takes part in
// all three. The trailing numbers are the salad groups of the record format; changing one changes
// the stored layout.
const SaladRecipe<Slice>& Slice::recipe() {
  static const SaladRecipe<Slice> recipe(kClassName, {
      saladValue<kValueDate, &Slice::sessionDate_>(1),
      saladValue<kValueUInt32, &Slice::sessionNumber_>(1),
      saladValue<kValueDate, &Slice::creationDate_>(1),
      saladValue<kValueDate, &Slice::antecedentDate_>(1),
      saladValue<kValueUInt32, &Slice::sliceGeneration_>(2),
      saladValue<kValueUInt8, &Slice::incomplete_>(2),
      saladValue<kValueUInt16, &Slice::flags_>(3),
      saladValue<kValueUInt32, &Slice::wroteClientVersion_>(5),
      saladValue<kValueUInt32, &Slice::compatibleReadVersion_>(5),
  });
  return recipe;
}

Slice::Slice() = default;
Slice::~Slice() = default;

// sharedPackageSet_ and completePackageSet_ start null, the second being derived from the first.
// The slice set is duplicated with copyBig so that the two slices do not hold one set object
// between them.
Slice::Slice(const Slice& other)
    : WritableContent(other), ReadableContent(other), PlistObject(other), StackSlicing(other),
      std::enable_shared_from_this<Slice>(), sessionDate_(other.sessionDate_), sessionNumber_(other.sessionNumber_),
      sliceGeneration_(other.sliceGeneration_), creationDate_(other.creationDate_),
      antecedentDate_(other.antecedentDate_), flags_(other.flags_), specialDates_(other.specialDates_),
      wroteClientVersion_(other.wroteClientVersion_), compatibleReadVersion_(other.compatibleReadVersion_),
      slicePackageSet_(other.slicePackageSet_ ? other.slicePackageSet_->copyBig() : nullptr),
      damagedParts_(other.damagedParts_), incomplete_(other.incomplete_), dangling_(other.dangling_),
      disinherited_(other.disinherited_), recordCollision_(other.recordCollision_) {
  parts_.reserve(other.parts_.size());
  // Each part is cloned, so trimming a part of the copy leaves the source's part as it was.
  for (const auto& part : other.parts_) parts_.push_back(std::make_shared<SlicePart>(*part));
}

Slice::Slice(ByteStreamReader& reader) {
  try {
    readRecord(reader);
  } catch (const KLException& e) {
    // A date the system cannot hold is damage of this record like any other.
    if (e.name() == KLException::Data || !e.hasFlag(".DataBad")) throw;
    KLException damaged(KLException::Data, "damaged slice record");
    damaged.setCause(e).setFlag(".DataBad");
    throw damaged;
  }
}

// The version decides whether a set follows, then flags_, filled in by the salad, decides on the
// dates and indexes. The steps must keep the order of assembleContents, or one block's bytes would
// be taken for another's.
void Slice::readRecord(ByteStreamReader& reader) {
  const uint8_t version = reader.readVersionForObject(kClassName, kVersionWithoutShared, kVersionWithShared);
  reader.readValueSalad(*this, recipe());
  if (version == kVersionWithShared) {
    sharedPackageSet_ = BigPackageSet::makeWithReader(reader);
    sharedPackageSet_->compact();
  }
  if (flags_ & kFlagSpecialDates) readSpecialDates(reader);
  if (flags_ & kFlagDamagedParts) readDamagedParts(reader);
  // Both fields become 196609 here, even if the record had a writing version. That is below
  // kClientVersion, so the version alone does not make such a slice broken.
  if (compatibleReadVersion_ == 0) wroteClientVersion_ = compatibleReadVersion_ = kAssumedVersion;
}

void Slice::readSpecialDates(ByteStreamReader& reader) {
  std::optional<std::vector<std::string>> keys = reader.readStringArray();
  if (!keys) return;
  for (const std::string& key : *keys) {
    // One date is consumed per key, in key order, even when a key repeats; the later date then
    // replaces the earlier one.
    std::optional<PlistDate> date = reader.readDate();
    if (!date) throw badSlice("slice special date missing");
    specialDates_[key] = *date;
  }
}

void Slice::readDamagedParts(ByteStreamReader& reader) {
  const uint16_t count = reader.readUInt16();
  // Repeated indexes merge in the set. A count of 65535 still ends, since i stops on reaching
  // 65535 and does not wrap.
  for (uint16_t i = 0; i < count; ++i) damagedParts_.insert(reader.readUInt16());
}

// Parts, package sets and damage marks are not taken over from the source.
Slice::Ref Slice::makeFromSlice(const StackSlicing& source) {
  auto slice = std::make_shared<Slice>();
  slice->creationDate_ = std::chrono::system_clock::now();
  slice->sessionNumber_ = source.sessionNumber();
  slice->sessionDate_ = source.sessionDate();
  slice->sliceGeneration_ = source.sliceGeneration();
  slice->specialDates_ = source.specialDates();
  // The damaged set is still empty, so the result is either 0 or kFlagSpecialDates.
  slice->flags_ = slice->flagsForContent();
  slice->compatibleReadVersion_ = kLeastReadVersion;
  return slice;
}

// ---- Object streams ----

void Slice::registerObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    ObjectBatchClasses::registerClass<Slice>(kClassName);
    ObjectBatchClasses::registerClass<SlicePart>(SlicePart::kClassName);
  });
}

Slice::Ref Slice::sliceFromObjects(const Objects& objects) {
  // An empty list, a null first entry and an object of another class all give null and end in the
  // same exception. Past that check the list has at least one object, so the subtraction in
  // reserve cannot wrap.
  auto slice = objects.empty() ? nullptr : std::dynamic_pointer_cast<Slice>(objects.front());
  if (!slice) throw badSlice("unexpected object in slice");
  std::vector<SlicePart::Ref> parts;
  parts.reserve(objects.size() - 1);
  for (size_t i = 1; i < objects.size(); ++i) {
    auto part = std::dynamic_pointer_cast<SlicePart>(objects[i]);
    if (!part) throw badSlice("unexpected object in slice");
    parts.push_back(part);
  }
  // Attached only after every object has passed the cast, so a bad entry leaves the slice's parts
  // untouched.
  slice->setParts(std::move(parts));
  return slice;
}

// The list shares the slice and its parts rather than copying them, so later changes to them show
// through it.
std::vector<std::shared_ptr<WritableContent>> Slice::asObjects() {
  registerObjectClasses();
  std::vector<std::shared_ptr<WritableContent>> objects;
  objects.reserve(parts_.size() + 1);
  objects.push_back(shared_from_this());
  for (const auto& part : parts_) objects.push_back(part);
  return objects;
}

// ---- Fields ----

void Slice::requireReadVersion(uint32_t version) {
  // With 196609 stored, asking for 196685 raises the value; asking for 196609 again leaves it at
  // 196685.
  if (version > compatibleReadVersion_) compatibleReadVersion_ = version;
}

// Accepts any 32-bit index; the 16-bit limit is enforced only when the record is written. Setting
// the flag at once keeps flags() in step until then.
void Slice::indicateDamagedPart(uint32_t index) {
  flags_ |= kFlagDamagedParts;
  damagedParts_.insert(index);
}

// ---- Parts ----

void Slice::clearCaches() {
  slicePackageSet_.reset();
  completePackageSet_.reset();
}

void Slice::setParts(std::vector<SlicePart::Ref> parts) {
  parts_ = std::move(parts);
  clearCaches();
}

void Slice::addPart(SlicePart::Ref part) {
  parts_.push_back(std::move(part));
  clearCaches();
}

std::vector<SlicePart::Ref> Slice::metaParts() const {
  std::vector<SlicePart::Ref> found;
  for (const auto& part : parts_) {
    if (part->meta()) found.push_back(part);
  }
  return found;
}

// A part marked both meta and shared is left out here yet appears in metaParts and sharedParts, so
// those two lists may overlap.
std::vector<SlicePart::Ref> Slice::dataParts() const {
  std::vector<SlicePart::Ref> found;
  for (const auto& part : parts_) {
    if (!part->meta() && !part->shared()) found.push_back(part);
  }
  return found;
}

std::vector<SlicePart::Ref> Slice::sharedParts() const {
  std::vector<SlicePart::Ref> found;
  for (const auto& part : parts_) {
    if (part->shared()) found.push_back(part);
  }
  return found;
}

std::optional<size_t> Slice::indexOfPart(const SlicePart* part) const {
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].get() == part) return i;
  }
  return std::nullopt;
}

int64_t Slice::physicalSize() const {
  int64_t size = 0;
  for (const auto& part : parts_) size += part->totalSize();
  return size;
}

int64_t Slice::metaSize() const {
  int64_t size = 0;
  for (const auto& part : parts_) {
    if (part->meta()) size += part->totalSize();
  }
  return size;
}

void Slice::enumerateAllPackageSets(const SlicePart::SetVisitor& visit) const {
  for (const auto& part : parts_) part->enumeratePackageSets(visit);
}

// ---- Package sets ----

std::shared_ptr<BigPackageSet> Slice::slicePackageSet() {
  if (slicePackageSet_) return slicePackageSet_;
  auto set = BigPackageSet::make();
  for (const auto& part : parts_) {
    if (part->shared()) continue;
    part->enumeratePackageSets([&](int, const std::shared_ptr<BigPackageSet>& partSet) { set->unionSet(partSet.get()); });
  }
  set->compact();
  slicePackageSet_ = set;
  return set;
}

std::shared_ptr<BigPackageSet> Slice::completePackageSet() {
  if (completePackageSet_) return completePackageSet_;
  std::shared_ptr<BigPackageSet> own = slicePackageSet();
  if (hasContent(sharedPackageSet_)) {
    // Works on a copy, because the union would otherwise add this slice's own packages to the
    // shared set that goes into the record. Shared {1, 2} and own {5, 6} give {1, 2, 5, 6}.
    auto complete = sharedPackageSet_->copyBig();
    complete->unionSet(own.get());
    complete->compact();
    completePackageSet_ = complete;
  } else {
    completePackageSet_ = own;
  }
  return completePackageSet_;
}

void Slice::setSharedPackageSet(std::shared_ptr<BigPackageSet> set) {
  sharedPackageSet_ = std::move(set);
  // The slice set does not depend on the shared set, so its cache stays valid.
  completePackageSet_.reset();
}

// Each mask bit selects one class from SlicePart::classOfType: mask 9 has bits 0 and 3 and so
// gathers types 2, 6, 4 and 5. Unlike slicePackageSet, this includes shared parts and is built
// anew on each call. Null means that nothing matched.
std::shared_ptr<PackageNumberSet> Slice::packageSetForClasses(uint32_t classMask) {
  auto set = BigPackageSet::make();
  enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& partSet) {
    if (classMask & (1u << SlicePart::classOfType(type))) set->unionSet(partSet.get());
  });
  if (!set->hasPackages()) return nullptr;
  return set;
}

// Tests the same five conditions as readableSliceProblem. A condition added to one belongs in the
// other too, or a slice could be broken with no message. Being incomplete does not count as
// broken.
bool Slice::sliceBroken() const {
  return disinherited_ || dangling_ || recordCollision_ || !damagedParts_.empty() ||
         compatibleReadVersion_ > kClientVersion;
}

// Reports only the first problem in this order, so a dangling slice with damaged parts is
// described by its references alone.
std::optional<std::string> Slice::readableSliceProblem() const {
  if (dangling_) return std::string("invalid shared data references");
  if (disinherited_) return std::string("missing previous slice");
  if (!damagedParts_.empty()) return std::string("missing parts or data");
  if (recordCollision_) return std::string("record collision");
  if (compatibleReadVersion_ > kClientVersion) {
    return "requires version " + stringWithReadableBuildVersion(compatibleReadVersion_);
  }
  return std::nullopt;
}

// ---- Trimming ----

bool Slice::trimSharedPackages(const BigPackageSet& needed) {
  bool trimmedAny = false;
  for (const auto& part : parts_) {
    std::shared_ptr<BigPackageSet> data = part->packageSetForType(SlicePart::kDataType);
    if (!part->shared() || !data) continue;
    std::shared_ptr<BigPackageSet> common = data->setIntersecting(&needed);
    // One common package keeps the whole part: with needed {4}, data {3, 4} stays and data {1, 2}
    // is trimmed.
    if (common && common->hasPackages()) continue;
    part->trim();
    trimmedAny = true;
  }
  if (trimmedAny) clearCaches();
  return trimmedAny;
}

// Stops at the first part from the end that is not trimmed, so the remaining parts keep their
// indexes: A, trimmed, B, trimmed becomes A, trimmed, B.
bool Slice::trimTrailingTrimmed() {
  bool removed = false;
  while (!parts_.empty() && parts_.back()->trimmed()) {
    parts_.pop_back();
    removed = true;
  }
  if (removed) clearCaches();
  return removed;
}

// ---- Comparing ----

bool Slice::isEqual(const Slice& other) const {
  if (sessionNumber_ != other.sessionNumber_ || sliceGeneration_ != other.sliceGeneration_ ||
      incomplete_ != other.incomplete_ || sessionDate_ != other.sessionDate_ || parts_.size() != other.parts_.size()) {
    return false;
  }
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i]->isEqual(*other.parts_[i])) return false;
  }
  return true;
}

// Draws only on fields that isEqual compares, so equal slices hash alike; leaving out the parts
// costs only extra collisions. For 100 seconds, session 5, incomplete 1 and generation 2 the
// result is (100 ^ 5) + 1 + 2 = 97 + 3 = 100.
uint64_t Slice::hash() const {
  const uint64_t dateHash =
      sessionDate_ ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(sessionDate_->time_since_epoch()).count())
                   : 0;
  return (dateHash ^ sessionNumber_) + incomplete_ + sliceGeneration_;
}

bool Slice::isEqual(const PlistObject& other) const {
  auto slice = dynamic_cast<const Slice*>(&other);
  return slice && isEqual(*slice);
}

std::string Slice::description() const {
  std::string date = sessionDate_ ? stringWithReadableTime(sessionDate_, 2) : "no date";
  return std::string(kClassName) + "(session=" + std::to_string(sessionNumber_) + "." +
         std::to_string(sliceGeneration_) + " " + date + ")";
}

// ---- Writing ----

uint16_t Slice::flagsForContent() const {
  uint16_t flags = 0;
  if (!specialDates_.empty()) flags |= kFlagSpecialDates;
  if (!damagedParts_.empty()) flags |= kFlagDamagedParts;
  return flags;
}

uint64_t Slice::sizeEstimate() const {
  uint64_t estimate = ByteStreamWriter::estimateValueSalad(*this, recipe()) + 1 + 2;
  // The versions and flags may be written where the current values are zero.
  estimate += 3 * (1 + 4) + 1 + 2;
  if (sharedPackageSet_) estimate += sharedPackageSet_->sizeEstimate();
  if (!specialDates_.empty()) {
    std::vector<std::string> keys;
    for (const auto& [key, date] : specialDates_) keys.push_back(key);
    estimate += kDateBytes * specialDates_.size() + StringArrayValueSizeEstimate(keys);
  }
  // Two bytes per index and two for the count, which is included even when the block will be
  // absent. Three indexes add 8.
  estimate += 2 * damagedParts_.size() + 2;
  return estimate;
}

void Slice::assembleContents(ByteStreamWriter& writer) {
  // Both range checks run before any field changes or any byte is written, so a rejected slice
  // leaves the stream as it was.
  if (damagedParts_.size() > 0xFFFF) throw outOfUInt16("damagedParts.count");
  // The set is sorted, so its last element is the largest and one test covers all of them.
  if (!damagedParts_.empty() && *damagedParts_.rbegin() > 0xFFFF) throw outOfUInt16("idx");
  wroteClientVersion_ = kClientVersion;
  requireReadVersion(kLeastReadVersion);
  // Must precede the salad, which stores flags_ for the reader to learn which blocks follow.
  flags_ = flagsForContent();
  // A shared set that exists but is empty still selects version 2 and is written.
  const bool withShared = sharedPackageSet_ != nullptr;
  writer.writeUInt8(withShared ? kVersionWithShared : kVersionWithoutShared);
  writer.writeValueSalad(*this, recipe());
  if (withShared) sharedPackageSet_->assembleContents(writer);
  if (flags_ & kFlagSpecialDates) {
    std::vector<std::string> keys;
    for (const auto& [key, date] : specialDates_) keys.push_back(key);
    writer.writeStringArray(keys);
    // Same order as the keys above, which is how readSpecialDates pairs them.
    for (const auto& [key, date] : specialDates_) writer.writeDate(date);
  }
  if (flags_ & kFlagDamagedParts) {
    writer.writeUInt16(uint16_t(damagedParts_.size()));
    for (uint32_t index : damagedParts_) writer.writeUInt16(uint16_t(index));
  }
}

// ---- Keyed coding ----

void Slice::encodeWithCoder(KeyedArchiver& coder) const {
  encodeWritableContentWithCoder(*this, coder);
  // The record itself holds no parts, so they are archived as a separate array.
  PlistArray parts;
  for (const auto& part : parts_) parts.push_back(archivedPart(part));
  coder.encodeObject(parts, kPartsKey);
}

void Slice::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SlicePart has its own once flag, so this nested call does not wait on the registration
    // already running here.
    SlicePart::registerForKeyedCoding();
    registerArchivedClass(kClassName, {"NSObject"}, [](KeyedUnarchiver& coder) -> PlistObjectRef {
      auto slice = initReadableContentWithCoder<Slice>(coder);
      PlistValue parts = coder.decodeObject(kPartsKey, {"NSArray", SlicePart::kClassName});
      std::vector<SlicePart::Ref> decoded;
      // A value that is not an array leaves the slice without parts, whereas a wrong element
      // inside an array raises.
      if (const PlistArray* array = parts.array()) {
        for (const PlistValue& value : *array) {
          const PlistObjectRef* object = value.object();
          auto part = object ? std::dynamic_pointer_cast<const SlicePart>(*object) : nullptr;
          if (!part) throw badSlice("unexpected object in slice");
          // Decoded objects arrive as pointers to const, but a slice may trim its parts, so the
          // const is removed.
          decoded.push_back(std::const_pointer_cast<SlicePart>(part));
        }
      }
      slice->setParts(std::move(decoded));
      return slice;
    });
  });
}

}  // namespace kavrell
