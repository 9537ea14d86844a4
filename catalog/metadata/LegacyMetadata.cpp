/*
 * Reads a legacy record in two passes and writes it back from the first. takeRecordBytes walks the
 * layout that the version word announces and copies each byte it passes; the constructor then
 * parses that copy through a second reader, while assembleContents writes the copy out untouched.
 * Both passes must therefore step over the same fields in the same order. Finder information is
 * held in host order, and the node type, the Finder attribute and the dumps are drawn from it. The
 * access list and the fallback document kind are made on demand under lazyMutex_.
 */
#include "catalog/metadata/LegacyMetadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

namespace {

// Both codes are compared with host-order words, so they match only after swapFinderInfo has run
// on the stored bytes.
constexpr uint32_t kSymlinkFileType = 0x736C6E6B;  // 'slnk'
constexpr uint32_t kSymlinkCreator = 0x72686170;   // 'rhap'
// Half of the 32-byte FinderInfo: the record stores just the first 16 bytes inline, and the
// skipped block has the same size.
constexpr size_t kFinderInfoBytes = 16;

// The optional values of a legacy record.
struct LegacySalad {
  std::optional<std::string> documentKind;
  uint32_t hardLinkPackageNumber = 0;
  std::optional<PlistData> aclText;
  std::optional<std::vector<std::shared_ptr<ExtendedAttribute>>> attributes;
  // This and putAwayID stay 0 when ingredient 5 is absent, which dumpXFinderInfo takes as nothing
  // to show.
  uint16_t exFinderFlags = 0;
  uint32_t putAwayID = 0;

  static const SaladRecipe<LegacySalad>& recipe() {
    // Built once, on first use. Ingredient 5 appears twice because it carries two values in a row,
    // in this order: the bytes 05 0004 00000007 give exFinderFlags 4 and putAwayID 7.
    static const SaladRecipe<LegacySalad> r("LegacyMetadata", {
        saladValue<kValueString, &LegacySalad::documentKind>(1),
        saladValue<kValueUInt32, &LegacySalad::hardLinkPackageNumber>(2),
        saladValue<kValueData, &LegacySalad::aclText>(3),
        saladObjectArray<&LegacySalad::attributes>(4),
        saladValue<kValueUInt16, &LegacySalad::exFinderFlags>(5),
        saladValue<kValueUInt32, &LegacySalad::putAwayID>(5),
    });
    return r;
  }
};

// Takes the bytes of one legacy record from the reader piece by piece, following the
// format's lengths, and keeps them. Each piece comes whole from the reader's current
// buffer, so the kept bytes are exactly those read, even when the reader moves from a
// decoded segment back to its outer bytes.
class RecordBytes {
 public:
  RecordBytes(ByteStreamReader& reader, std::vector<uint8_t>& bytes) : reader_(reader), bytes_(bytes) {}

  void skip(size_t count) {
    const uint8_t* piece = reader_.referenceToBytes(count);
    bytes_.insert(bytes_.end(), piece, piece + count);
  }
  uint16_t u16() {
    skip(2);
    // The number is decoded from the copy just appended, at the end of the vector; the position is
    // worked out after skip because the insert may have moved the storage.
    return loadBigEndian16(bytes_.data() + bytes_.size() - 2);
  }
  uint32_t u32() {
    skip(4);
    return loadBigEndian32(bytes_.data() + bytes_.size() - 4);
  }
  void string() {
    // A nil string is its length word alone. The UTF-16 marker stands in place of the length, and
    // the real length follows in a second word; the limit is checked on whichever length counts.
    uint16_t length = u16();
    if (length == kByteStreamNilLength) return;
    if (length == kByteStreamUTF16Marker) length = u16();
    if (length > kByteStreamMaxStringBytes) {
      throw ByteStreamDataBad("reader UTF8 string too long").setDecimalDetail(length, "Length");
    }
    skip(length);
  }
  void salad() {
    const uint16_t total = u16();
    // The stored length includes its own two bytes, so a smaller total would make the subtraction
    // below wrap to a huge count. A salad without ingredients has total 3 and leaves one byte to
    // take, the end byte.
    if (total < kValueSaladOverhead) throw ByteStreamDataBad("reader value salad too short").setDecimalDetail(total, "Length");
    skip(total - 2u);
  }

 private:
  ByteStreamReader& reader_;
  std::vector<uint8_t>& bytes_;
};

// The bytes of a legacy record after its version word, as the word says it is laid out.
std::vector<uint8_t> takeRecordBytes(uint16_t versionWord, ByteStreamReader& reader) {
  std::vector<uint8_t> bytes;
  RecordBytes record(reader, bytes);
  // With 8-byte dates this is 2 + 24 + 4 = 30 bytes, which puts the user name's length word 32
  // bytes into the record, counting the version word.
  record.skip(2 + 3 * kUTCDateTimeBytes + 4);  // node flags, dates, text-encoding hint
  record.string();
  record.string();
  record.skip(4 + 4 + 1 + 2);  // ids, user access, mode
  if (versionWord & LegacyMetadata::kHasFinderInfo) record.skip(kFinderInfoBytes);
  if (versionWord & LegacyMetadata::kHasSkippedInfo) record.skip(kFinderInfoBytes);
  if (versionWord & LegacyMetadata::kHasDisplayInfo) {
    // Display info has no length of its own, so its first word must be decoded here to learn which
    // strings follow. A word of 0x00100001 announces none, 0xC0000001 both.
    const uint32_t word = record.u32();
    if (word & DisplayInfo::kHasDisplayName) record.string();
    if (word & DisplayInfo::kHasExtension) record.string();
  }
  if (versionWord & LegacyMetadata::kHasFileFlags) record.skip(4);
  record.salad();
  return bytes;
}

template <class... Args>
std::string format(const char* pattern, Args... args) {
  // The first call only measures. The second may write size() + 1 bytes because the terminator
  // falls on the string's own closing zero. A formatting error, reported as a negative length,
  // gives an empty text.
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(size_t(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

uint16_t hostU16(const uint8_t* at) {
  // Copied rather than read through a cast pointer, since a position in a byte array need not be
  // aligned for the wider type.
  uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

uint32_t hostU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

void swapU16(uint8_t* at) {
  // Reading big-endian and storing in host order reverses the bytes on a little-endian machine and
  // changes nothing on a big-endian one, so the same call converts in either direction.
  const uint16_t value = loadBigEndian16(at);
  std::memcpy(at, &value, 2);
}

void swapU32(uint8_t* at) {
  const uint32_t value = loadBigEndian32(at);
  std::memcpy(at, &value, 4);
}

}  // namespace

LegacyMetadata::LegacyMetadata(uint16_t versionWord, ByteStreamReader& reader)
    : legacyVersion_(versionWord), legacyRawData_(takeRecordBytes(versionWord, reader)) {
  // The kept bytes are read again as the record; they must be read to the last byte.
  ByteStreamReader record(legacyRawData_.data(), legacyRawData_.size(), nullptr, nullptr);
  // Read first because isFolder() depends on it, and the Finder information below is swapped
  // differently for folders and files.
  legacyNodeFlags_ = record.readUInt16();
  createDate_ = record.readUTCDateTime();
  contentModDate_ = record.readUTCDateTime();
  attributeModDate_ = record.readUTCDateTime();
  textEncodingHint_ = record.readUInt32();
  userName_ = record.readString();
  groupName_ = record.readString();
  userID_ = record.readUInt32();
  groupID_ = record.readUInt32();
  userAccess_ = record.readUInt8();
  mode_ = record.readUInt16();
  if (versionWord & kHasFinderInfo) {
    // Zeroed so that the extended half, bytes 16-31, is defined: the record has no inline bytes
    // for it, and only offsets 24 and 28 are filled later from the salad.
    FinderInfo finder{};
    std::memcpy(finder.data(), record.referenceToBytes(kFinderInfoBytes), kFinderInfoBytes);
    swapFinderInfo(finder.data(), isFolder());
    legacyFinder_ = finder;
    inlineFinderInfo_ = true;
  }
  // Stepped over without being interpreted; the bytes stay in legacyRawData_ and so are written
  // back.
  if (versionWord & kHasSkippedInfo) record.referenceToBytes(kFinderInfoBytes);
  if (versionWord & kHasDisplayInfo) displayInfo_ = DisplaySpecialInfo::makeWithReader(record);
  fileFlags_ = kFlagsNotRecorded;
  if (versionWord & kHasFileFlags) fileFlags_ = record.readUInt32();

  LegacySalad salad;
  record.readValueSalad(salad, LegacySalad::recipe());
  // Bytes left over mean that the salad's end came before its stored length. An ingredient unknown
  // to the recipe is no such case: it ends the salad and takes the rest with it.
  if (record.remaining() != 0) {
    throw ByteStreamDataBad("legacy metadata salad ends before its length")
        .setDecimalDetail(long(record.remaining()), "Remaining");
  }
  documentKind_ = std::move(salad.documentKind);
  hardLinkPackageNumber_ = salad.hardLinkPackageNumber;
  aclTextData_ = std::move(salad.aclText);
  extendedAttributes_ = std::move(salad.attributes);
  legacyExFinderFlags_ = salad.exFinderFlags;
  legacyPutAwayID_ = int32_t(salad.putAwayID);
  // The extended values come from the salad, so they can be placed only now. Without inline Finder
  // information they live in their own fields alone.
  if (legacyFinder_) {
    std::memcpy(legacyFinder_->data() + 24, &legacyExFinderFlags_, 2);
    std::memcpy(legacyFinder_->data() + 28, &legacyPutAwayID_, 4);
  }

  vtype_ = isFolder() ? kTypeDirectory : kTypeRegular;
  // Folders are excluded because their first eight bytes are four 16-bit values, not a type and a
  // creator. Both codes must match for a link.
  if (!isFolder() && legacyFinder_ && hostU32(legacyFinder_->data()) == kSymlinkFileType &&
      hostU32(legacyFinder_->data() + 4) == kSymlinkCreator) {
    vtype_ = kTypeSymlink;
  }
  isHardLinked_ = (legacyNodeFlags_ & kNodeHardLink) != 0;
}

LegacyMetadata::~LegacyMetadata() = default;

LegacyMetadata::LegacyMetadata(const LegacyMetadata& other)
    : Metadata(other),
      legacyFinder_(other.legacyFinder_),
      legacyNodeFlags_(other.legacyNodeFlags_),
      legacyExFinderFlags_(other.legacyExFinderFlags_),
      legacyPutAwayID_(other.legacyPutAwayID_),
      aclTextData_(other.aclTextData_),
      inlineFinderInfo_(other.inlineFinderInfo_),
      legacyVersion_(other.legacyVersion_),
      legacyRawData_(other.legacyRawData_) {
  // The derived values are copied in the body, under the source's lock, because acl() and
  // documentKindFromFilename() may be filling them on another thread. The copy then shares the
  // access list object already made.
  std::lock_guard lock(other.lazyMutex_);
  aclMade_ = other.aclMade_;
  derivedAcl_ = other.derivedAcl_;
  derivedKind_ = other.derivedKind_;
}

std::shared_ptr<Metadata> LegacyMetadata::copy() const { return std::make_shared<LegacyMetadata>(*this); }

// The 2 is the version word, which is kept in legacyVersion_ and not in the raw bytes.
uint64_t LegacyMetadata::sizeEstimate() const { return legacyRawData_.size() + 2; }

void LegacyMetadata::assembleContents(ByteStreamWriter& writer) {
  writer.writeUInt16(legacyVersion_);
  // The parsed fields play no part here, so a changed field does not reach the written record.
  writer.writeBytes(legacyRawData_.data(), legacyRawData_.size());
}

// Callers get 0 for flags that were not recorded; fileFlagsRecorded() tells that apart from a
// stored 0.
uint32_t LegacyMetadata::fileFlags() const { return fileFlags_ == kFlagsNotRecorded ? 0 : fileFlags_; }

std::shared_ptr<AccessControlListRecord> LegacyMetadata::acl() const {
  std::lock_guard lock(lazyMutex_);
  // A separate flag marks the work as done, since a null derivedAcl_ is also the settled answer
  // for a record without text.
  if (!aclMade_) {
    aclMade_ = true;
    if (aclTextData_) {
      // The text runs to its first zero byte, and never past the stored length.
      const auto& bytes = *aclTextData_;
      derivedAcl_ = AccessControlListRecord::makeWithCString(
          std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t(0))));
    }
  }
  return derivedAcl_;
}

bool LegacyMetadata::getSwappedFinderInfo(uint8_t out[16]) const {
  if (!legacyFinder_) return Metadata::getSwappedFinderInfo(out);
  std::memcpy(out, legacyFinder_->data(), kFinderInfoBytes);
  return true;
}

std::vector<uint8_t> LegacyMetadata::finderInfoAttributeValue() const {
  // The caller must have checked that legacyFinder_ is set. Swapping host-order bytes again
  // restores big-endian order: a put-away id of 7 ends as 00 00 00 07 in bytes 28-31.
  std::vector<uint8_t> value(legacyFinder_->begin(), legacyFinder_->end());
  swapFinderInfo(value.data(), isFolder());
  if (isFolder()) {
    swapU16(value.data() + 16);  // scroll position
    swapU16(value.data() + 18);
  }
  swapU16(value.data() + 24);  // extended Finder flags
  swapU32(value.data() + 28);  // put-away folder
  return value;
}

Metadata::AttributeArray LegacyMetadata::extendedAttributesRecalled() const {
  AttributeArray attributes = extendedAttributes();
  // A stored attribute of this name wins over the made one, and a symbolic link gets none. The
  // addition goes into the local array, so extendedAttributes() stays as read.
  if (legacyFinder_ && !isSymbolicLink() && !extendedAttributeNamed(ExtendedAttribute::kFinderInfoName)) {
    attributes.push_back(
        std::make_shared<ExtendedAttribute>(ExtendedAttribute::kFinderInfoName, finderInfoAttributeValue()));
  }
  return attributes;
}

std::optional<std::string> LegacyMetadata::documentKindFromFilename(const std::optional<std::string>&) const {
  // A kind stored in the record comes first and needs no lock; the file name is not consulted.
  if (documentKind_) return documentKind_;
  std::lock_guard lock(lazyMutex_);
  if (!derivedKind_) derivedKind_ = isFolder() ? "Folder" : "Document";
  return derivedKind_;
}

bool LegacyMetadata::isEqual(const Metadata& other) const {
  if (!Metadata::isEqual(other)) return false;
  // Against a record of another class the common values decide alone. The exact type match is also
  // what makes the cast below valid.
  if (typeid(other) != typeid(LegacyMetadata)) return true;
  const auto& legacy = static_cast<const LegacyMetadata&>(other);
  return legacyFinder_ == legacy.legacyFinder_ && legacyNodeFlags_ == legacy.legacyNodeFlags_ &&
         legacyExFinderFlags_ == legacy.legacyExFinderFlags_ && legacyPutAwayID_ == legacy.legacyPutAwayID_;
}

// Dumps.

std::string LegacyMetadata::dumpNodeFlags() const { return format("0x%04x", unsigned(legacyNodeFlags_)); }

std::string LegacyMetadata::finderFlagsDescription(uint16_t flags) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {0x8000, "alias,"},      {0x4000, "invisible,"}, {0x2000, "bundle,"}, {0x1000, "nameLocked,"},
      {0x0800, "stationery,"}, {0x0400, "icon,"},      {0x0100, "inited,"}, {0x0080, "noINITs,"},
      {0x0040, "shared,"},
  };
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) text += name;
  }
  // Bits 1 to 3 form one number, not three flags: 0x4002 gives (0x4002 >> 1) & 7 = 1, hence
  // "invisible,label1". Label 0 is left out.
  if (flags & 0x000E) text += format("label%d,", (flags >> 1) & 7);
  if (flags & 0x0001) text += "desktop,";
  if (!text.empty()) text.pop_back();
  return text;
}

std::optional<std::string> LegacyMetadata::dumpFinderInfo() const {
  if (!legacyFinder_) return std::nullopt;
  const std::string flags = finderFlagsDescription(hostU16(legacyFinder_->data() + 8));
  // The flags sit at offset 8 for both kinds of item, but a folder has no type or creator to
  // print.
  if (isFolder()) return "flags=[" + flags + "]";
  return "type=" + fourCharCodeString(hostU32(legacyFinder_->data())) +
         " creator=" + fourCharCodeString(hostU32(legacyFinder_->data() + 4)) + " flags=[" + flags + "]";
}

std::optional<std::string> LegacyMetadata::dumpXFinderInfo() const {
  if (legacyExFinderFlags_ == 0 && legacyPutAwayID_ == 0) return std::nullopt;
  return format("extendedFlags=%04x putAwayID=%d", unsigned(legacyExFinderFlags_), int(legacyPutAwayID_));
}

std::string LegacyMetadata::dumpBSDFileFlags() const {
  if (!fileFlagsRecorded()) return "unknown";
  return format("%08x", fileFlags_);
}

}  // namespace kavrell
