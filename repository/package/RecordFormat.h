// The record header: the one definition shared by every record writer and reader.
//
// A record ("package") is the content of one data envelope of the data file: an
// 8-byte header, all integers big-endian, then a type-specific body:
//   offset 0  u8   version   format version of the record type
//   offset 1  u8   type      record type (below)
//   offset 2  u32  number    package number; a stored record never has 0
//   offset 6  u16  flags     bits below; the meaning of most bits depends on the type
// The body follows directly; when flag bit 0 is set it is an encoded segment.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kavrell {

namespace RecordHeader {
constexpr uint32_t kVersionOffset = 0;
constexpr uint32_t kTypeOffset = 1;
constexpr uint32_t kNumberOffset = 2;
constexpr uint32_t kFlagsOffset = 6;
constexpr uint32_t kLength = 8;
// The bits the writer stores when it first writes the header; bits 2-5 and 12-15
// live only in memory unless the body is encoded and the whole word is rewritten.
constexpr uint16_t kStoredFlagsMask = 0x0FC3;
}  // namespace RecordHeader

// Record types (the `type` byte).
enum PackageType : uint8_t {
  kPackageTypeNone = 0,  // base value, never stored
  kPackageTypeData = 1,
  kPackageTypeList = 2,
  kPackageTypeFile = 3,
  kPackageTypeDirectory = 4,
  kPackageTypeLegacyDeltaDirectory = 5,
  kPackageTypeSession = 6,
};
constexpr uint8_t kHighestPackageType = kPackageTypeSession;

// Flag bits of the header word.
enum PackageFlags : uint16_t {
  kPackageFlagEncodedSegment = 0x0001,  // all types: the body is an encoded segment
  kPackageFlagDamaged = 0x0002,         // rebuilt by a repair
  // data records
  kDataFlagZeros = 0x0040,        // all zeros; only the length is stored
  kDataFlagHashPending = 0x0080,  // checksum entry went to a pending hash file
  kDataFlagUnallocated = 0x0100,  // unallocated space of that length
  // file and directory records
  kItemFlagExcluded = 0x0040,
  kItemFlagDeleted = 0x0080,
  kItemFlagMetadata = 0x0100,
  kItemFlagIconNumber = 0x0200,
  kFileFlagAggregateSize = 0x0400,
  kFileFlagMultiForkSize = 0x0800,
  // session records
  kSessionFlagSpecialDates = 0x0080,
  kSessionFlagIncomplete = 0x0100,
  kSessionFlagEventBookmarks = 0x0200,
};

// Bits of the copying mask of a record made from another record: the base takes the
// number and the flags; each record type takes its own parts under further bits.
enum PackageCopyMask : uint32_t {
  kCopyPackageNumber = 0x001,
  kCopyPackageFlags = 0x002,
  kCopyPackageContents = 0x008,  // data records: the data (or the unallocated length)
};

// Index classes: what the package index keeps beside a record's position.
enum PackageIndexClass : uint8_t {
  kPackageClassOther = 0,
  kPackageClassData = 1,
  kPackageClassFile = 2,
  kPackageClassDirectory = 3,
  kPackageClassUnassigned = 4,
};

// Index class of each record type 0-6.
constexpr std::array<uint8_t, 7> kIndexClassOfPackageType = {4, 1, 0, 2, 3, 3, 0};

// The index class of a record type; types outside 0-6 are unassigned.
constexpr uint8_t indexClassForPackageType(uint8_t type) {
  return type < kIndexClassOfPackageType.size() ? kIndexClassOfPackageType[type] : uint8_t(kPackageClassUnassigned);
}

// The name of an index class, for logs and dumps: "Other", "Data", "File",
// "Directory", "Unassigned", else "Unknown(<value>)".
inline std::string PackageClassName(int indexClass) {
  switch (indexClass) {
    case kPackageClassOther: return "Other";
    case kPackageClassData: return "Data";
    case kPackageClassFile: return "File";
    case kPackageClassDirectory: return "Directory";
    case kPackageClassUnassigned: return "Unassigned";
    default: return "Unknown(" + std::to_string(indexClass) + ")";
  }
}

}  // namespace kavrell
