// LegacyMetadata: a metadata record of the older format (version words 0x1000 to
// 0x1FFF), written from the old catalog information (node flags, Finder information,
// permissions) rather than from POSIX attributes. It answers every Metadata operation
// from what it read, derives what the format lacks (node type, document kind, a Finder
// information attribute, the access control list from its text) and is written back
// exactly as it was read: no record of this kind is ever made anew.
//
//   u16 version word (low bits: 0x1 Finder info follows, 0x2 16 bytes to skip follow,
//       0x8 display info follows, 0x10 file flags follow)
//   u16 node flags (0x0010 folder, 0x0100 hard link)
//   8 x3 dates, u32 text-encoding hint, string userName, string groupName,
//   u32 userID, u32 groupID, u8 userAccess, u16 mode,
//   [16 Finder info, big-endian] [16 skipped] [display info, no length] [u32 file flags]
//   value salad: 1 document kind (string), 2 hard-link record (u32), 3 ACL text (bytes),
//                4 extended attributes (object array), 5 extended Finder flags (u16)
//                and put-away folder id (u32)
//
// Threads: as Metadata; the derived access control list and document kind are made
// under the record's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/metadata/Metadata.h"

namespace kavrell {

class LegacyMetadata : public Metadata {
 public:
  // Version-word bits.
  static constexpr uint16_t kHasFinderInfo = 0x0001;
  static constexpr uint16_t kHasSkippedInfo = 0x0002;
  static constexpr uint16_t kHasDisplayInfo = 0x0008;
  static constexpr uint16_t kHasFileFlags = 0x0010;
  // Node flags.
  static constexpr uint16_t kNodeFolder = 0x0010;
  static constexpr uint16_t kNodeHardLink = 0x0100;
  // File flags of a record that did not record them.
  static constexpr uint32_t kFlagsNotRecorded = 0xFFFFFFFF;

  using FinderInfo = std::array<uint8_t, 32>;

  // initWithLegacyVersion:reader: the version word was read; the reader stands after it.
  LegacyMetadata(uint16_t versionWord, ByteStreamReader& reader);
  ~LegacyMetadata() override;
  LegacyMetadata(const LegacyMetadata& other);

  std::shared_ptr<Metadata> copy() const override;

  // The version word, then every byte read after it, unchanged.
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  uint32_t fileFlags() const override;
  bool fileFlagsRecorded() const { return fileFlags_ != kFlagsNotRecorded; }
  // Made on first request from the stored text (nullptr without one).
  std::shared_ptr<AccessControlListRecord> acl() const override;
  bool getSwappedFinderInfo(uint8_t out[16]) const override;
  AttributeArray extendedAttributesRecalled() const override;
  // "Folder" for a folder; on Linux no kind text is known for old file types, so every
  // other item is a "Document". Kept once made.
  std::optional<std::string> documentKindFromFilename(const std::optional<std::string>& filename) const override;
  bool isEqual(const Metadata& other) const override;

  // Legacy fields.
  uint16_t legacyVersion() const { return legacyVersion_; }
  uint16_t legacyNodeFlags() const { return legacyNodeFlags_; }
  uint16_t legacyExFinderFlags() const { return legacyExFinderFlags_; }
  int32_t legacyPutAwayID() const { return legacyPutAwayID_; }
  bool inlineFinderInfo() const { return inlineFinderInfo_; }
  // Host order: bytes 0-15 file or folder info, 16-31 the extended info.
  const std::optional<FinderInfo>& legacyFinder() const { return legacyFinder_; }
  const std::optional<std::vector<uint8_t>>& aclTextData() const { return aclTextData_; }
  const std::vector<uint8_t>& legacyRawData() const { return legacyRawData_; }

  // Dump texts.
  std::string dumpNodeFlags() const;
  std::optional<std::string> dumpFinderInfo() const;
  std::optional<std::string> dumpXFinderInfo() const;
  std::string dumpBSDFileFlags() const override;
  // Finder flags as "alias,invisible,...,label3,desktop" (no trailing comma).
  static std::string finderFlagsDescription(uint16_t flags);

 private:
  bool isFolder() const { return (legacyNodeFlags_ & kNodeFolder) != 0; }
  // The Finder information attribute value (32 bytes, big-endian) made from legacyFinder.
  std::vector<uint8_t> finderInfoAttributeValue() const;

  std::optional<FinderInfo> legacyFinder_;
  uint16_t legacyNodeFlags_ = 0;
  uint16_t legacyExFinderFlags_ = 0;
  int32_t legacyPutAwayID_ = 0;
  std::optional<std::vector<uint8_t>> aclTextData_;
  bool inlineFinderInfo_ = false;
  uint16_t legacyVersion_ = 0;
  std::vector<uint8_t> legacyRawData_;
  // Derived on first request, under lazyMutex_.
  mutable bool aclMade_ = false;
  mutable std::shared_ptr<AccessControlListRecord> derivedAcl_;
  mutable std::optional<std::string> derivedKind_;
};

}  // namespace kavrell
