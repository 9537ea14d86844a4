// Metadata: the metadata record of one captured file or folder: its type, three dates,
// owner and group (by number and by name), permission bits, file flags and the optional
// values (display information, document kind, hard-link record, access control list,
// text-encoding hint, extended attributes). It reads and writes itself; it is written
// inside item records (not length-prefixed) and read back wherever an item is shown,
// compared, dumped or restored. Records of the older format (version words 0x1000 to
// 0x1FFF) are read as LegacyMetadata.
//
//   u16 version word   0x2000 | 1 when hard linked (bits 1-11 written 0, ignored)
//   u8  vtype          file-system node type (kTypeRegular, kTypeDirectory, ...)
//   8 x3               creation, content-change, attribute-change dates (UTCDateTime)
//   u32 userID, u32 groupID, string userName, string groupName
//   u32 fileFlags, u16 mode, u8 userAccess
//   value salad: 1 display info (object), 2 document kind (string), 3 hard-link record
//                (u32), 4 access control list (object), 5 text-encoding hint (u32),
//                6 extended attributes (object array)
//
// Ownership and threads: a record belongs to whoever made or read it and is shared by
// shared_ptr once made. Its setters are for the one thread that builds it. The lazy
// parts (owner and group names filled from the user database, the legacy record's
// derived values) and the process-wide name caches are locked, so a finished record
// may be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class AccessControlListRecord;
class DisplayInfo;
class ExtendedAttribute;
class PackageReferenceSorting;
template <class Owner>
class SaladRecipe;

class Metadata : public ReadableContent, public WritableContent {
 public:
  // Node types (vtype).
  static constexpr uint8_t kTypeNone = 0;
  static constexpr uint8_t kTypeRegular = 1;
  static constexpr uint8_t kTypeDirectory = 2;
  static constexpr uint8_t kTypeBlock = 3;
  static constexpr uint8_t kTypeCharacter = 4;
  static constexpr uint8_t kTypeSymlink = 5;
  static constexpr uint8_t kTypeSocket = 6;
  static constexpr uint8_t kTypeFifo = 7;
  static constexpr uint8_t kTypeBad = 8;

  // Version words.
  static constexpr uint16_t kVersionFamilyMask = 0xF000;
  static constexpr uint16_t kCurrentVersion = 0x2000;
  static constexpr uint16_t kLegacyVersion = 0x1000;
  static constexpr uint16_t kHardLinkedBit = 0x0001;

  // File flag of file-system compression.
  static constexpr uint32_t kCompressedFlag = 0x20;
  // Owner and group names looked up recently, per process.
  static constexpr size_t kNameCacheSize = 16;
  // The name given to an owner or group the user database does not know.
  static constexpr const char* kUnknownName = "<unknown>";
  // The largest value salad the format can hold (its u16 length).
  static constexpr uint64_t kMostSaladBytes = 0xFFFF;

  using AttributeArray = std::vector<std::shared_ptr<ExtendedAttribute>>;

  Metadata();
  ~Metadata() override;
  // Copies every field of a Metadata (use copy() to keep the class of a subclass).
  Metadata(const Metadata& other);
  // Reads the rest of a current record after its version word (see makeWithReader).
  Metadata(ByteStreamReader& reader, uint16_t versionWord);
  Metadata& operator=(const Metadata&) = delete;

  // initWithReader: a current record, or a LegacyMetadata for a legacy version word.
  // Any other version raises "Data" "unrecognized metadata record format" with the hex
  // detail "Version" and ".DataBad".
  static std::shared_ptr<Metadata> makeWithReader(ByteStreamReader& reader);
  // The same for a record read inside an item record: every "Data" failure of the
  // record also carries the item record's package number and ".DataBad".
  static std::shared_ptr<Metadata> makeWithReader(ByteStreamReader& reader, uint32_t packageNumber);

  // copyWithZone: a record of the same class; display info, document kind, access
  // control list and names shared, the attribute array made of the attributes' copies.
  virtual std::shared_ptr<Metadata> copy() const;

  // Writing. A record whose optional values would not fit the salad's u16 length raises
  // "Data" "metadata record too large" (details "Length", "Limit", "Count") before
  // anything is written.
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // Dates as date objects ("Date" "failed UTCDateTime conversion" when out of range)
  // and as stored.
  PlistDate createDate() const;
  PlistDate contentModDate() const;
  PlistDate attributeModDate() const;
  const UTCDateTime& createDateTime() const { return createDate_; }
  const UTCDateTime& contentModDateTime() const { return contentModDate_; }
  const UTCDateTime& attributeModDateTime() const { return attributeModDate_; }
  void setCreateDateTime(const UTCDateTime& value) { createDate_ = value; }
  void setContentModDateTime(const UTCDateTime& value) { contentModDate_ = value; }
  void setAttributeModDateTime(const UTCDateTime& value) { attributeModDate_ = value; }

  // Fixed fields.
  uint32_t userID() const { return userID_; }
  uint32_t groupID() const { return groupID_; }
  uint16_t accessMode() const { return mode_; }
  uint8_t userAccess() const { return userAccess_; }
  virtual uint32_t fileFlags() const { return fileFlags_; }
  uint32_t textEncodingHint() const { return textEncodingHint_; }
  uint8_t type() const { return vtype_; }
  void setUserID(uint32_t value) { userID_ = value; }
  void setGroupID(uint32_t value) { groupID_ = value; }
  void setAccessMode(uint16_t value) { mode_ = value; }
  void setFileFlags(uint32_t value) { fileFlags_ = value; }
  void setTextEncodingHint(uint32_t value) { textEncodingHint_ = value; }
  void setType(uint8_t value) { vtype_ = value; }

  // Hard links.
  uint32_t hardLinkPackage() const { return hardLinkPackageNumber_; }
  void setHardLinkPackage(uint32_t number) { hardLinkPackageNumber_ = number; }
  bool isHardLink() const { return isHardLinked_; }
  void setHardLinked(bool linked) { isHardLinked_ = linked; }
  void unlinkHardLink();

  bool isSymbolicLink() const { return vtype_ == kTypeSymlink; }
  bool hfsCompressed() const { return (fileFlags() & kCompressedFlag) != 0; }

  // Owner and group names: the stored name, else (once) the user or group database's
  // name for the id through the process-wide cache, or "<unknown>"; kept from then on.
  std::string userName() const;
  std::string groupName() const;
  void setUserName(std::optional<std::string> name);
  void setGroupName(std::optional<std::string> name);
  bool userNameFromID() const;
  bool groupNameFromID() const;

  // Access control list (nullptr when the item has none).
  virtual std::shared_ptr<AccessControlListRecord> acl() const;
  void setAcl(std::shared_ptr<AccessControlListRecord> acl) { acl_ = std::move(acl); }

  // Extended attributes: the array (empty when none), and whether the record holds an
  // array at all (items on file systems without extended attributes have none).
  const AttributeArray& extendedAttributes() const;
  bool hasExtendedAttributeArray() const { return extendedAttributes_.has_value(); }
  void setExtendedAttributes(std::optional<AttributeArray> attributes) { extendedAttributes_ = std::move(attributes); }
  // The attributes to set again on restore (a legacy record adds its Finder information).
  virtual AttributeArray extendedAttributesRecalled() const;
  std::shared_ptr<ExtendedAttribute> extendedAttributeNamed(const std::string& name) const;
  std::shared_ptr<ExtendedAttribute> resourceForkAttribute() const;
  uint64_t overflowExtendedAttributesCount() const { return overflowXAttrCount_; }
  void setOverflowExtendedAttributesCount(uint64_t count) { overflowXAttrCount_ = count; }

  // Finder information of the "com.apple.FinderInfo" attribute: its first 16 bytes in
  // host order (folder or file layout by vtype) into out; false, out untouched, when
  // there is no such attribute or it holds fewer than 16 bytes.
  virtual bool getSwappedFinderInfo(uint8_t out[16]) const;

  // Display information: the stored one, else the shared plain one. Setting nullptr
  // changes nothing; setting the plain form stores nothing (it has no record).
  std::shared_ptr<DisplayInfo> displayInfo() const;
  const std::shared_ptr<DisplayInfo>& storedDisplayInfo() const { return displayInfo_; }
  void setDisplayInfo(std::shared_ptr<DisplayInfo> info);

  // Document kind.
  virtual std::optional<std::string> documentKindFromFilename(const std::optional<std::string>& filename) const;
  const std::optional<std::string>& documentKind() const { return documentKind_; }
  void setDocumentKind(std::optional<std::string> kind) { documentKind_ = std::move(kind); }

  // A type word for the item: its extension, "fold", the quoted Finder file type, or "doc".
  std::string fileTypeStringForName(const std::string& filename) const;

  // The extended attributes' data records, in array order.
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;

  // Change tests.
  bool probablyUnchangedFrom(const Metadata* earlier) const;
  bool modDatesMatch(const Metadata& earlier) const;
  virtual bool isEqual(const Metadata& other) const;
  uint64_t hash() const;
  // The first difference from the earlier record ("was"), or nullopt.
  std::optional<std::string> describeChangeFrom(const Metadata* was) const;

  // Texts.
  static std::string typeDescription(uint8_t vtype);
  std::string typeDescription() const { return typeDescription(vtype_); }
  std::string dumpType() const;
  std::string dumpCreateDate() const;
  std::string dumpContentModDate() const;
  std::string dumpAttributeModDate() const;
  std::string dumpPermissionInfo() const;
  std::string dumpAccessMode() const;
  std::string dumpTextEncodingHint() const;
  virtual std::string dumpBSDFileFlags() const;

  // The quoted four-character form of a file type or creator code ("'TEXT'"); empty for 0.
  static std::string fourCharCodeString(uint32_t code);

 protected:
  // Converts 16 bytes of Finder information between big-endian and host order in place:
  // bytes 0-7 as four u16 (folder) or two u32 (file), 8-13 as three u16, 14-15 as they are.
  static void swapFinderInfo(uint8_t info[16], bool folder);

  UTCDateTime createDate_;
  UTCDateTime contentModDate_;
  UTCDateTime attributeModDate_;
  uint32_t textEncodingHint_ = 0;
  uint32_t userID_ = 0;
  uint32_t groupID_ = 0;
  uint32_t fileFlags_ = 0;
  uint16_t mode_ = 0;
  uint8_t userAccess_ = 0;
  uint8_t vtype_ = kTypeNone;
  uint32_t hardLinkPackageNumber_ = 0;
  std::shared_ptr<DisplayInfo> displayInfo_;
  std::optional<std::string> documentKind_;
  std::shared_ptr<AccessControlListRecord> acl_;
  std::optional<AttributeArray> extendedAttributes_;
  uint64_t overflowXAttrCount_ = 0;
  bool isHardLinked_ = false;

  // Guards the lazily filled values (names here, derived values in subclasses).
  mutable std::mutex lazyMutex_;
  mutable std::optional<std::string> userName_;
  mutable std::optional<std::string> groupName_;
  mutable bool userNameFromID_ = false;
  mutable bool groupNameFromID_ = false;

 private:
  static const SaladRecipe<Metadata>& saladRecipe();
  uint64_t saladSizeEstimate() const;
  uint64_t saladBytes() const;
  void readSalad(ByteStreamReader& reader);
};

}  // namespace kavrell
