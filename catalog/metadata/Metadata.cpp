/*
 * Turns the metadata of one captured item into its byte record and back, and answers what callers
 * ask about it: names, display, equality, first difference, dump texts. Reading begins in
 * makeWithReader, which takes the version word and picks the class; the reading constructor then
 * takes the fixed fields in the order assembleContents writes them, and the optional values follow
 * as a value salad that one recipe drives both ways. Owner and group names may be filled late,
 * under the record's lazyMutex_, from two process-wide caches with locks of their own. Sizing and
 * writing need those names, so either may end up asking the user database.
 */
#include "catalog/metadata/Metadata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <typeinfo>
#include <utility>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/LegacyMetadata.h"
#include "platform/UserDatabase.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

namespace {

// version, vtype, three dates, two ids, file flags, mode, user access
constexpr uint64_t kFixedBytes = 43;

// A name from the user database, or the unknown-name marker when the id has no entry
// or the lookup failed.
std::string userNameFor(uint32_t id) {
  std::string name;
  return UserDatabase::userNameForID(id, name) == 0 ? name : Metadata::kUnknownName;
}

// A plain function like userNameFor, since NameCache takes a function pointer.
std::string groupNameFor(uint32_t id) {
  std::string name;
  return UserDatabase::groupNameForID(id, name) == 0 ? name : Metadata::kUnknownName;
}

// The names of the ids looked up most recently, newest first; shared by every thread
// of the process, so every use takes the cache's lock. The database is asked outside
// the lock: a slow directory service must not hold up the threads that hit the cache.
class NameCache {
 public:
  // The lookup runs without the cache's lock, perhaps in several threads at once and for the same
  // id, so it must itself be thread-safe.
  explicit NameCache(std::string (*lookup)(uint32_t)) : lookup_(lookup) {}

  // Searches, asks the database on a miss, then searches again before adding. It returns a copy,
  // because another thread may push the entry out as soon as the lock is released. The
  // unknown-name marker is cached like a real name, so a failed lookup is not repeated until its
  // id drops out of the list.
  std::string nameFor(uint32_t id) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == id) {
          // Relinks the found node to the front without copying it, which keeps the list in order
          // of use; the front entry is then the one sought.
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
      }
    }
    std::string name = lookup_(id);
    std::lock_guard lock(mutex_);
    // The lock was free during the lookup, so the same id may have been added meanwhile. Without
    // this second search the list could hold it twice and lose a place for another name.
    for (const auto& entry : entries_) {
      if (entry.first == id) return entry.second;  // another thread was quicker
    }
    entries_.emplace_front(id, name);
    // The list is ordered by use, so the last entry is the one unused for longest: adding a 17th
    // name drops it and leaves 16.
    if (entries_.size() > Metadata::kNameCacheSize) entries_.pop_back();
    return name;
  }

 private:
  std::string (*lookup_)(uint32_t);
  std::mutex mutex_;
  std::list<std::pair<uint32_t, std::string>> entries_;
};

// Users and groups need a cache each, because the same number can be both a user id and a group
// id, with different names.
NameCache& userNames() {
  // Never destroyed: threads may still use it while the process exits.
  static NameCache& cache = *new NameCache(&userNameFor);
  return cache;
}

NameCache& groupNames() {
  // Never destroyed: threads may still use it while the process exits.
  static NameCache& cache = *new NameCache(&groupNameFor);
  return cache;
}

// Packs a date into one word without overlap: high seconds in bits 48-63, low seconds in bits
// 16-47, fraction in bits 0-15. High 1, low 2, fraction 3 gives 0x0001000000020003.
uint64_t dateWord(const UTCDateTime& date) {
  return (uint64_t(date.highSeconds) << 48) | (uint64_t(date.lowSeconds) << 16) | date.fraction;
}

// A date as the change texts show it: the date object's description, or the stored
// form when the date lies outside what a date object holds.
std::string describeDate(const UTCDateTime& date) {
  try {
    return PlistValue(newCFDateWithUTCDateTime(date)).description();
  } catch (const KLException&) {
    return stringWithUTCDateTime(date);
  }
}

// Calls snprintf twice: first without a buffer to learn the length, then into a string of that
// length. The extra 1 makes room for the terminating zero, which lands on the string's own.
// Arguments go straight to snprintf, so a std::string must be passed as c_str(). If the first call
// fails, the text is empty.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(size_t(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

// Two null pointers count as equal and one null as different; isEqual is called only when both are
// set.
template <class T>
bool sameOrEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (a == b) return true;
  return a && b && a->isEqual(*b);
}

// Order counts: the same two attributes in exchanged places are a difference. So is no array
// against an empty one.
bool sameAttributes(const std::optional<Metadata::AttributeArray>& a, const std::optional<Metadata::AttributeArray>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (!sameOrEqual((*a)[i], (*b)[i])) return false;
  }
  return true;
}

}  // namespace

// Reading and writing.

const SaladRecipe<Metadata>& Metadata::saladRecipe() {
  // The numbers are the tags stored with the values. Changing or reusing one would make existing
  // records read wrongly. A value added here must also be counted in saladBytes.
  static const SaladRecipe<Metadata> recipe("Metadata", {
      saladObject<&Metadata::displayInfo_, DisplaySpecialInfo>(1),
      saladValue<kValueString, &Metadata::documentKind_>(2),
      saladValue<kValueUInt32, &Metadata::hardLinkPackageNumber_>(3),
      saladObject<&Metadata::acl_>(4),
      saladValue<kValueUInt32, &Metadata::textEncodingHint_>(5),
      saladObjectArray<&Metadata::extendedAttributes_>(6),
  });
  return recipe;
}

Metadata::Metadata() = default;
Metadata::~Metadata() = default;

// The mutex cannot be copied, so the members are listed by hand; a new field must be added here
// too, or copies silently lose it.
Metadata::Metadata(const Metadata& other)
    : ReadableContent(other),
      WritableContent(other),
      createDate_(other.createDate_),
      contentModDate_(other.contentModDate_),
      attributeModDate_(other.attributeModDate_),
      textEncodingHint_(other.textEncodingHint_),
      userID_(other.userID_),
      groupID_(other.groupID_),
      fileFlags_(other.fileFlags_),
      mode_(other.mode_),
      userAccess_(other.userAccess_),
      vtype_(other.vtype_),
      hardLinkPackageNumber_(other.hardLinkPackageNumber_),
      displayInfo_(other.displayInfo_),
      documentKind_(other.documentKind_),
      acl_(other.acl_),
      overflowXAttrCount_(other.overflowXAttrCount_),
      isHardLinked_(other.isHardLinked_) {
  // Having no array and having an empty one stay distinct in the copy. Elements are used without a
  // null test, here and in the loops below, so the array must hold no null pointers.
  if (other.extendedAttributes_) {
    AttributeArray copies;
    copies.reserve(other.extendedAttributes_->size());
    for (const auto& attribute : *other.extendedAttributes_) copies.push_back(attribute->copy());
    extendedAttributes_ = std::move(copies);
  }
  // Another thread may be filling the source's names right now, so they are copied under its lock
  // and not in the initializer list. The new record needs no lock, as no other thread can see it
  // yet.
  std::lock_guard lock(other.lazyMutex_);
  userName_ = other.userName_;
  groupName_ = other.groupName_;
  userNameFromID_ = other.userNameFromID_;
  groupNameFromID_ = other.groupNameFromID_;
}

// Each read depends on the one before it having taken the right number of bytes, so the order is
// fixed. Whether a name came from an id is not stored: both FromID flags stay false after reading,
// even if the writer had looked the names up.
Metadata::Metadata(ByteStreamReader& reader, uint16_t versionWord) {
  isHardLinked_ = (versionWord & kHardLinkedBit) != 0;
  vtype_ = reader.readUInt8();
  createDate_ = reader.readUTCDateTime();
  contentModDate_ = reader.readUTCDateTime();
  attributeModDate_ = reader.readUTCDateTime();
  userID_ = reader.readUInt32();
  groupID_ = reader.readUInt32();
  userName_ = reader.readString();
  groupName_ = reader.readString();
  fileFlags_ = reader.readUInt32();
  mode_ = reader.readUInt16();
  userAccess_ = reader.readUInt8();
  readSalad(reader);
}

// The salad must end where its length says: a length that disagrees with the values
// would leave the item record's later fields read from the wrong place.
void Metadata::readSalad(ByteStreamReader& reader) {
  const uint64_t before = reader.remaining();
  const uint8_t* lengthField = reader.referenceToBytes(0);
  reader.readValueSalad(*this, saladRecipe());
  // Counts all that was taken from the salad's start, its length word included. With 300 bytes
  // remaining before and 260 after, 40 were read, and the length word must say 40.
  const uint64_t consumed = before - reader.remaining();
  const uint16_t declared = loadBigEndian16(lengthField);
  if (consumed != declared) {
    throw ByteStreamDataBad("metadata value salad length disagrees with its values")
        .setDecimalDetail(declared, "Length")
        .setDecimalDetail(long(consumed), "Read");
  }
}

// Only the top four bits choose the class: 0x2001 masked with 0xF000 gives 0x2000, a current
// record. The whole word is passed on, because the constructor still needs bit 0.
std::shared_ptr<Metadata> Metadata::makeWithReader(ByteStreamReader& reader) {
  const uint16_t word = reader.readUInt16();
  switch (word & kVersionFamilyMask) {
    case kCurrentVersion:
      return std::make_shared<Metadata>(reader, word);
    case kLegacyVersion:
      return std::make_shared<LegacyMetadata>(word, reader);
    default:
      throw KLException(KLException::Data, "unrecognized metadata record format")
          .setHexDetail(word, "Version")
          .setFlag(".DataBad");
  }
}

// Catching by reference and rethrowing with a bare throw keeps the exception's own class and the
// details already set. Exceptions of another name pass through unchanged.
std::shared_ptr<Metadata> Metadata::makeWithReader(ByteStreamReader& reader, uint32_t packageNumber) {
  try {
    return makeWithReader(reader);
  } catch (KLException& e) {
    if (e.name() == KLException::Data) e.setPackageNumber(packageNumber).setFlag(".DataBad");
    throw;
  }
}

// Makes a plain Metadata, so a subclass must override this or its copies lose their class.
std::shared_ptr<Metadata> Metadata::copy() const { return std::make_shared<Metadata>(*this); }

uint64_t Metadata::saladSizeEstimate() const { return ByteStreamWriter::estimateValueSalad(*this, saladRecipe()); }

// Asking for the names here fills and keeps them, so assembleContents later writes the same
// strings that were counted.
uint64_t Metadata::sizeEstimate() const {
  return kFixedBytes + StringValueSizeEstimate(userName()) + StringValueSizeEstimate(groupName()) +
         saladSizeEstimate();
}

// The bytes the salad takes when written. The estimate is an upper bound and almost
// always far below the limit; only near it are the attributes measured exactly, by
// writing them aside.
uint64_t Metadata::saladBytes() const {
  const uint64_t estimate = saladSizeEstimate();
  if (estimate <= kMostSaladBytes) return estimate;
  // Follows the recipe by hand: one tag byte for each value present, then its bytes, so a
  // text-encoding hint takes 1 + 4 = 5. Zero numbers and missing objects take nothing.
  uint64_t total = kValueSaladOverhead;
  if (displayInfo_) total += 1 + kByteStreamLengthBytes + displayInfo_->sizeEstimate();
  if (documentKind_) total += 1 + StringValueSizeEstimate(documentKind_);
  if (hardLinkPackageNumber_) total += 1 + 4;
  if (acl_) total += 1 + kByteStreamLengthBytes + acl_->sizeEstimate();
  if (textEncodingHint_) total += 1 + 4;
  if (extendedAttributes_) {
    // The estimate is an upper bound, so the buffer is large enough for the attributes; only the
    // length written is used.
    std::vector<uint8_t> aside(ObjectArrayValueSizeEstimate(extendedAttributes_));
    ByteStreamWriter writer(aside.data(), aside.size(), nullptr);
    writer.writeObjectArray(extendedAttributes_);
    total += 1 + writer.length();
  }
  return total;
}

void Metadata::assembleContents(ByteStreamWriter& writer) {
  // Must come before the first write: throwing halfway would leave part of a record in the item
  // record's stream.
  const uint64_t salad = saladBytes();
  if (salad > kMostSaladBytes) {
    throw KLException(KLException::Data, "metadata record too large")
        .setClass("Metadata")
        .setLength(salad)
        .setDecimalDetail(long(kMostSaladBytes), "Limit")
        .setDecimalDetail(long(extendedAttributes().size()), "Count");
  }
  // A hard-linked item gets 0x2001, others 0x2000.
  writer.writeUInt16(uint16_t(kCurrentVersion | (isHardLinked_ ? kHardLinkedBit : 0)));
  writer.writeUInt8(vtype_);
  writer.writeUTCDateTime(createDate_);
  writer.writeUTCDateTime(contentModDate_);
  writer.writeUTCDateTime(attributeModDate_);
  writer.writeUInt32(userID_);
  writer.writeUInt32(groupID_);
  writer.writeString(userName());
  writer.writeString(groupName());
  writer.writeUInt32(fileFlags_);
  writer.writeUInt16(mode_);
  writer.writeUInt8(userAccess_);
  writer.writeValueSalad(*this, saladRecipe());
}

// Accessors.

PlistDate Metadata::createDate() const { return newCFDateWithUTCDateTime(createDate_); }
PlistDate Metadata::contentModDate() const { return newCFDateWithUTCDateTime(contentModDate_); }
PlistDate Metadata::attributeModDate() const { return newCFDateWithUTCDateTime(attributeModDate_); }

// Both must be cleared: a package number left behind would still be written as value 3 of the
// salad.
void Metadata::unlinkHardLink() {
  isHardLinked_ = false;
  hardLinkPackageNumber_ = 0;
}

// The record's lock is held during the lookup, so other threads wanting a name of this record
// wait. Locks are taken in the order record, then cache; the cache never takes a record's lock, so
// the two cannot deadlock.
std::string Metadata::userName() const {
  std::lock_guard lock(lazyMutex_);
  if (!userName_) {
    userName_ = userNames().nameFor(userID_);
    userNameFromID_ = true;
  }
  return *userName_;
}

// Shares lazyMutex_ with userName(). The mutex is not recursive, so neither method may be called
// by code that already holds it.
std::string Metadata::groupName() const {
  std::lock_guard lock(lazyMutex_);
  if (!groupName_) {
    groupName_ = groupNames().nameFor(groupID_);
    groupNameFromID_ = true;
  }
  return *groupName_;
}

// Passing nullopt clears the name, and the next userName() looks it up again. setUserID leaves a
// name already kept as it is, so a changed id shows its own name only after such a clearing.
void Metadata::setUserName(std::optional<std::string> name) {
  std::lock_guard lock(lazyMutex_);
  userName_ = std::move(name);
  userNameFromID_ = false;
}

void Metadata::setGroupName(std::optional<std::string> name) {
  std::lock_guard lock(lazyMutex_);
  groupName_ = std::move(name);
  groupNameFromID_ = false;
}

// Becomes true only once userName() has filled the name; before that call it is false even when no
// name is stored.
bool Metadata::userNameFromID() const {
  std::lock_guard lock(lazyMutex_);
  return userNameFromID_;
}

bool Metadata::groupNameFromID() const {
  std::lock_guard lock(lazyMutex_);
  return groupNameFromID_;
}

std::shared_ptr<AccessControlListRecord> Metadata::acl() const { return acl_; }

// The reference points into the record and lasts only until the array is replaced or the record
// destroyed.
const Metadata::AttributeArray& Metadata::extendedAttributes() const {
  // Never destroyed: threads may still use it while the process exits.
  static const AttributeArray& kNone = *new AttributeArray;
  return extendedAttributes_ ? *extendedAttributes_ : kNone;
}

Metadata::AttributeArray Metadata::extendedAttributesRecalled() const { return extendedAttributes(); }

// If a name occurs twice, the first attribute in array order wins.
std::shared_ptr<ExtendedAttribute> Metadata::extendedAttributeNamed(const std::string& name) const {
  for (const auto& attribute : extendedAttributes()) {
    if (attribute->name() == name) return attribute;
  }
  return nullptr;
}

std::shared_ptr<ExtendedAttribute> Metadata::resourceForkAttribute() const {
  return extendedAttributeNamed(ExtendedAttribute::kResourceForkName);
}

// On a little-endian host the file type bytes 54 45 58 54 load as 0x54455854 and are stored back
// as 54 58 45 54; on a big-endian host nothing moves. Converting back needs the same folder value,
// because two u16 and one u32 reverse the same four bytes differently.
void Metadata::swapFinderInfo(uint8_t info[16], bool folder) {
  // The same exchange turns big-endian into host order and back.
  auto swap16 = [info](size_t at) {
    const uint16_t value = loadBigEndian16(info + at);
    std::memcpy(info + at, &value, 2);
  };
  auto swap32 = [info](size_t at) {
    const uint32_t value = loadBigEndian32(info + at);
    std::memcpy(info + at, &value, 4);
  };
  if (folder) {
    for (size_t at = 0; at < 8; at += 2) swap16(at);
  } else {
    swap32(0);
    swap32(4);
  }
  swap16(8);
  swap16(10);
  swap16(12);
}

bool Metadata::getSwappedFinderInfo(uint8_t out[16]) const {
  const auto attribute = extendedAttributeNamed(ExtendedAttribute::kFinderInfoName);
  if (!attribute) return false;
  const auto value = attribute->data();
  if (!value || value->size() < 16) return false;
  std::memcpy(out, value->data(), 16);
  // Everything but a directory, symbolic links included, takes the file layout.
  swapFinderInfo(out, vtype_ == kTypeDirectory);
  return true;
}

// hash() and fileTypeStringForName() use the result without a null test, so the shared plain
// object must exist.
std::shared_ptr<DisplayInfo> Metadata::displayInfo() const {
  return displayInfo_ ? displayInfo_ : DisplayInfo::plainDisplayInfo();
}

void Metadata::setDisplayInfo(std::shared_ptr<DisplayInfo> info) {
  if (!info) return;
  // The plain form has no record: an item shown plainly stores nothing.
  const DisplayInfo& given = *info;
  // Compares the object's exact class, so a subclass of DisplayInfo is not taken for the plain
  // form. Setting the plain form also clears special information stored earlier.
  if (typeid(given) == typeid(DisplayInfo)) {
    displayInfo_.reset();
  } else {
    displayInfo_ = std::move(info);
  }
}

// The filename plays no part here; an override may use it.
std::optional<std::string> Metadata::documentKindFromFilename(const std::optional<std::string>&) const {
  return documentKind_;
}

std::string Metadata::fourCharCodeString(uint32_t code) {
  if (code == 0) return {};
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text + "'";
}

std::string Metadata::fileTypeStringForName(const std::string& filename) const {
  const auto info = displayInfo();
  if (auto extension = info->extensionFromFilename(filename)) return *extension;
  // A package is a container too, but it is not called a folder and goes on to the tests below.
  if (info->isContainer() && !info->isPackage()) return "fold";
  uint8_t finder[16];
  if (getSwappedFinderInfo(finder)) {
    uint32_t fileType = 0;
    // For a file, the swap has already put bytes 0-3 into host order as one u32, so a plain copy
    // yields the code.
    std::memcpy(&fileType, finder, 4);
    std::string quoted = fourCharCodeString(fileType);
    // A file type of 0 gives an empty text and falls through to "doc".
    if (!quoted.empty()) return quoted;
  }
  return "doc";
}

void Metadata::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  for (const auto& attribute : extendedAttributes()) attribute->addPackageReferencesToSorter(sorter);
}

// Change tests.

bool Metadata::probablyUnchangedFrom(const Metadata* earlier) const {
  // A quick test on type, dates, ids, mode and flags. Attributes, access control list and display
  // information are not compared, so true does not prove equality; isEqual goes further. With no
  // earlier record the item counts as changed.
  if (!earlier) return false;
  return vtype_ == earlier->vtype_ && attributeModDate_ == earlier->attributeModDate_ &&
         userID_ == earlier->userID_ && groupID_ == earlier->groupID_ && mode_ == earlier->mode_ &&
         fileFlags() == earlier->fileFlags() && modDatesMatch(*earlier);
}

// A directory's content date moves when entries are added or removed, without any change to the
// directory's own metadata, so it is ignored for directories.
bool Metadata::modDatesMatch(const Metadata& earlier) const {
  if (!(createDate_ == earlier.createDate_)) return false;
  return vtype_ == kTypeDirectory || contentModDate_ == earlier.contentModDate_;
}

// Names, user access, document kind, the hard-link values and the overflow count are not compared:
// records differing only there are equal. fileFlags() and acl() are called as virtual methods, so
// a subclass's derived values count.
bool Metadata::isEqual(const Metadata& other) const {
  if (this == &other) return true;
  return vtype_ == other.vtype_ && createDate_ == other.createDate_ && contentModDate_ == other.contentModDate_ &&
         attributeModDate_ == other.attributeModDate_ && textEncodingHint_ == other.textEncodingHint_ &&
         userID_ == other.userID_ && groupID_ == other.groupID_ && mode_ == other.mode_ &&
         fileFlags() == other.fileFlags() && sameOrEqual(displayInfo_, other.displayInfo_) &&
         sameAttributes(extendedAttributes_, other.extendedAttributes_) && sameOrEqual(acl(), other.acl());
}

// May use only values that isEqual compares, or equal records could hash differently. Attributes
// and the access control list are left out, so records differing only there share a hash. Equal
// dates cancel in the XOR: if creation and content dates match, only the attribute date remains.
// The cast makes the sum 64 bits wide, so large ids do not wrap.
uint64_t Metadata::hash() const {
  const uint64_t dates = dateWord(createDate_) ^ dateWord(contentModDate_) ^ dateWord(attributeModDate_);
  const uint64_t numbers = uint64_t(groupID_) + userID_ + fileFlags() + mode_;
  return dates ^ numbers ^ displayInfo()->hash();
}

// Tests in a fixed order and returns at the first difference, so later ones go unmentioned. An
// empty result does not mean equal: file flags, attributes, access control list and display
// information are not looked at.
std::optional<std::string> Metadata::describeChangeFrom(const Metadata* was) const {
  if (!was) return "no metadata to compare with";
  const Metadata& earlier = *was;
  if (typeid(*this) != typeid(earlier)) return "legacy metadata";
  if (vtype_ != was->vtype_) {
    return "node type changed; was " + was->typeDescription() + ", now " + typeDescription();
  }
  if (userID_ != was->userID_) {
    // userName() returns a temporary string; it lives until the whole expression ends, so the
    // pointer from c_str() stays valid while format runs.
    return format("owner changed; was %u(%s), now %u(%s)", was->userID_, was->userName().c_str(), userID_,
                  userName().c_str());
  }
  if (groupID_ != was->groupID_) {
    return format("group changed; was %u(%s), now %u(%s)", was->groupID_, was->groupName().c_str(), groupID_,
                  groupName().c_str());
  }
  // Prints the mode in octal without a leading zero: 0x1A4 appears as 644.
  if (mode_ != was->mode_) return format("mode changed; was %ho, now %ho", was->mode_, mode_);
  if (!(createDate_ == was->createDate_)) {
    return "creation date changed; was " + describeDate(was->createDate_) + ", now " + describeDate(createDate_);
  }
  if (vtype_ != kTypeDirectory && !(contentModDate_ == was->contentModDate_)) {
    return "content modification date changed; was " + describeDate(was->contentModDate_) + ", now " +
           describeDate(contentModDate_);
  }
  if (!(attributeModDate_ == was->attributeModDate_)) {
    return "attribute modification date changed; was " + describeDate(was->attributeModDate_) + ", now " +
           describeDate(attributeModDate_);
  }
  if (textEncodingHint_ != was->textEncodingHint_) {
    return format("text encoding hint changed: was %u, now %u", was->textEncodingHint_, textEncodingHint_);
  }
  if (hardLinkPackageNumber_ != was->hardLinkPackageNumber_) {
    return format("hard link package identifier changed; was %ld, now %ld", long(was->hardLinkPackageNumber_),
                  long(hardLinkPackageNumber_));
  }
  return std::nullopt;
}

// Texts.

std::string Metadata::typeDescription(uint8_t vtype) {
  // Indexed by vtype, so the order must follow the kType constants, with kTypeBad last. The type
  // comes from the record unchecked, and the bound keeps larger values out of the table: 9 gives
  // "special(9)".
  static const char* const kNames[] = {"none",          "regular file",    "directory",
                                       "special(block)", "special(char)",  "symbolic link",
                                       "special(socket)", "special(fifo)", "bad"};
  if (vtype <= kTypeBad) return kNames[vtype];
  return format("special(%u)", unsigned(vtype));
}

// Names only the common types; a socket, type 6, becomes "vnode(6)".
std::string Metadata::dumpType() const {
  switch (vtype_) {
    case kTypeNone: return "nonexistent";
    case kTypeRegular: return "file";
    case kTypeDirectory: return "directory";
    case kTypeSymlink: return "link";
    default: return format("vnode(%d)", int(vtype_));
  }
}

// Unlike createDate(), these three do not go through a date object, so a date outside its range
// can still be dumped.
std::string Metadata::dumpCreateDate() const { return stringWithUTCDateTime(createDate_); }
std::string Metadata::dumpContentModDate() const { return stringWithUTCDateTime(contentModDate_); }
std::string Metadata::dumpAttributeModDate() const { return stringWithUTCDateTime(attributeModDate_); }

// The mask starts at octal 400 and moves right one bit per letter, down to 1: mode 0755 gives
// rwxr-xr-x. Bits above these nine are not shown.
std::string Metadata::dumpAccessMode() const {
  static const char kLetters[] = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode_ & (0x100 >> i)) text[size_t(i)] = kLetters[i];
  }
  return text;
}

std::string Metadata::dumpPermissionInfo() const {
  const auto list = acl();
  const std::string aclText = list ? list->dumpDescription() : "(null)";
  // Ids are printed as signed numbers here, so 4294967294 appears as -2, while describeChangeFrom
  // prints it unsigned.
  return format("uid=%d(%s) gid=%d(%s) access=0x%02x mode=0%o(%s) acl=%s", int(userID_), userName().c_str(),
                int(groupID_), groupName().c_str(), unsigned(userAccess_), unsigned(mode_), dumpAccessMode().c_str(),
                aclText.c_str());
}

std::string Metadata::dumpTextEncodingHint() const { return format("hint=%d", int(textEncodingHint_)); }

// Uses the virtual fileFlags(), so a subclass's flags are shown; 0x20 gives 00000020.
std::string Metadata::dumpBSDFileFlags() const { return format("%08x", fileFlags()); }

}  // namespace kavrell
