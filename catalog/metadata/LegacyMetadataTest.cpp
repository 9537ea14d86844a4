// Legacy metadata records: read from the older format, written back byte for byte,
// with the values they derive (node type, Finder information attribute, access list,
// document kind) and their dumps; cut and damaged records are refused.
#include "catalog/metadata/LegacyMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::RecordBuilder;

// The parts of one legacy record; the version word's low bits follow from what is set.
struct LegacyRecord {
  // ORed into the version word as given, so a bit that announces an optional part must come from
  // setting that part, or the bytes would not match the word.
  uint16_t extraVersionBits = 0;  // bits without meaning, kept as they are
  uint16_t nodeFlags = 0;
  std::optional<Bytes> finder;   // 16 bytes, big-endian
  std::optional<Bytes> skipped;  // 16 bytes
  std::optional<Bytes> displayInfo;
  std::optional<uint32_t> fileFlags;
  Bytes salad;  // the ingredients, without length and end byte

  // The word is derived from the parts so the two cannot disagree: finder, display info and file
  // flags give 0x1000 + 0x1 + 0x8 + 0x10 = 0x1019.
  uint16_t versionWord() const {
    uint16_t word = uint16_t(0x1000 | extraVersionBits);
    if (finder) word |= LegacyMetadata::kHasFinderInfo;
    if (skipped) word |= LegacyMetadata::kHasSkippedInfo;
    if (displayInfo) word |= LegacyMetadata::kHasDisplayInfo;
    if (fileFlags) word |= LegacyMetadata::kHasFileFlags;
    return word;
  }
  Bytes bytes() const {
    RecordBuilder b;
    // Fields are appended in the order in which the constructor reads them. The offsets in
    // CutAndDamagedRecordsAreRefused are counted from this layout and must follow a change here.
    b.u16(versionWord()).u16(nodeFlags);
    b.date(0, 0xD0000000, 0).date(0, 0xD0000010, 0x4000).date(0, 0xD0000020, 0);
    b.u32(0x7E).str("mary").str("staff").u32(502).u32(20).u8(0x1F).u16(0755);
    if (finder) b.bytes(*finder);
    if (skipped) b.bytes(*skipped);
    if (displayInfo) b.bytes(*displayInfo);
    if (fileFlags) b.u32(*fileFlags);
    // The stored length covers its own two bytes, the ingredients and the end byte, hence the 3.
    b.u16(uint16_t(salad.size() + 3)).bytes(salad).u8(0);
    return b.get();
  }
};

// Finder information of a file: type, creator, flags, location (v, h), reserved.
Bytes fileFinderInfo(const char* type, const char* creator, uint16_t flags) {
  // Adds up to 4 + 4 + 2 + 2 + 2 + 2 = 16 bytes. The last word has two different bytes so that a
  // swap of the reserved part would show.
  return RecordBuilder().raw(type, 4).raw(creator, 4).u16(flags).u16(10).u16(20).u16(0x0102).get();
}

// A hard-linked text file with every optional part.
LegacyRecord textFile() {
  LegacyRecord record;
  record.nodeFlags = LegacyMetadata::kNodeHardLink;
  // 0x4002 combines the invisible bit with label 1, so the dump covers both a named bit and the
  // label number.
  record.finder = fileFinderInfo("TEXT", "ttxt", 0x4002);
  // The word 0x00100001 has neither string bit set, so nothing follows it.
  record.displayInfo = Bytes{0x00, 0x10, 0x00, 0x01};
  record.fileFlags = 0x2;
  // The explicit count of 25 keeps the zero byte and the four bytes after it, which a plain
  // literal would lose: 20 characters of list, one zero, then "junk".
  const std::string aclText("u::rw-,g::r--,o::---\0junk", 25);
  // Ingredient 4 is left out, so a Finder attribute reported for this record can only be the one
  // made from the inline bytes.
  record.salad = RecordBuilder()
                     .u8(1).str("Plain Text")
                     .u8(2).u32(42)
                     .u8(3).u16(uint16_t(aclText.size())).raw(aclText.data(), aclText.size())
                     .u8(5).u16(0x0004).u32(7)
                     .get();
  return record;
}

std::shared_ptr<LegacyMetadata> readLegacy(const Bytes& bytes) {
  // The cast checks that the general reader chose the legacy class by the version word. A mismatch
  // is reported here and yields null.
  auto record = std::dynamic_pointer_cast<LegacyMetadata>(testing::readRecord(bytes));
  EXPECT_TRUE(record) << "not read as a legacy record";
  return record;
}

uint16_t host16(const uint8_t* at) {
  uint16_t v;
  // The tests call this on plain byte buffers, which promise no alignment for wider types.
  std::memcpy(&v, at, 2);
  return v;
}

uint32_t host32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

TEST(LegacyMetadata, FileRecordIsReadAndWrittenBackUnchanged) {
  const Bytes bytes = textFile().bytes();
  auto record = readLegacy(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->legacyVersion(), 0x1019);
  EXPECT_EQ(record->type(), Metadata::kTypeRegular);
  EXPECT_TRUE(record->isHardLink());
  EXPECT_EQ(record->hardLinkPackage(), 42u);
  EXPECT_EQ(record->documentKindFromFilename("x.txt"), "Plain Text");
  EXPECT_EQ(record->fileFlags(), 0x2u);
  EXPECT_EQ(record->displayInfo()->lsFlags(), 0x100001u);
  EXPECT_EQ(record->userName(), "mary");
  EXPECT_EQ(record->groupName(), "staff");
  EXPECT_EQ(record->userID(), 502u);
  EXPECT_EQ(record->accessMode(), 0755);
  EXPECT_EQ(record->userAccess(), 0x1F);
  EXPECT_EQ(record->textEncodingHint(), 0x7Eu);
  // This is the second of the three dates; their values differ, so dates read in the wrong order
  // would be noticed.
  EXPECT_EQ(record->contentModDateTime(), (UTCDateTime{0, 0xD0000010, 0x4000}));
  EXPECT_EQ(record->legacyExFinderFlags(), 0x0004);
  EXPECT_EQ(record->legacyPutAwayID(), 7);

  // The estimate is exact for this class: the raw bytes plus the version word.
  EXPECT_EQ(record->sizeEstimate(), bytes.size());
  EXPECT_EQ(testing::assembled(*record), bytes);
  // A copy (as when its item record is copied into a new one) writes the same bytes.
  auto copy = record->copy();
  // A copy made as a plain Metadata would lose the raw bytes and could not be written back in the
  // old format.
  EXPECT_EQ(typeid(*copy), typeid(LegacyMetadata));
  EXPECT_TRUE(copy->isEqual(*record));
  EXPECT_EQ(testing::assembled(*copy), bytes);
}

TEST(LegacyMetadata, FinderInformationInHostOrderAndAsAnAttribute) {
  auto file = readLegacy(textFile().bytes());
  uint8_t info[16];
  ASSERT_TRUE(file->getSwappedFinderInfo(info));
  EXPECT_EQ(host32(info), 0x54455854u);  // 'TEXT'
  EXPECT_EQ(host32(info + 4), 0x74747874u);
  EXPECT_EQ(host16(info + 8), 0x4002);
  EXPECT_EQ(host16(info + 10), 10);
  EXPECT_EQ(host16(info + 12), 20);
  // The last two bytes keep their stored order, unlike the flags and the location before them.
  EXPECT_EQ(info[14], 0x01);
  EXPECT_EQ(info[15], 0x02);
  // The attribute restore sets: the Finder information back in big-endian order, with
  // the extended flags and the put-away folder in the extended half.
  const auto recalled = file->extendedAttributesRecalled();
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0]->name(), "com.apple.FinderInfo");
  // The first half must equal the stored bytes again. In the second, big-endian order puts the low
  // byte last: flags 0x0004 in bytes 24-25 set byte 25 to 4, and id 7 in bytes 28-31 sets byte 31
  // to 7.
  Bytes expected = *textFile().finder;
  expected.resize(32, 0);
  expected[25] = 0x04;
  expected[31] = 0x07;
  EXPECT_EQ(*recalled[0]->data(), expected);
  // Asking for the recalled attributes must leave the record's own list as it was.
  EXPECT_TRUE(file->extendedAttributes().empty());

  // A folder's first eight bytes are four 16-bit values, and bytes 16-19 two more.
  LegacyRecord folder;
  folder.nodeFlags = LegacyMetadata::kNodeFolder;
  // Four different values show whether the folder's bytes are swapped in pairs. Swapped as 32-bit
  // words on a little-endian machine, 1 and 2 would change places.
  folder.finder = RecordBuilder().u16(1).u16(2).u16(3).u16(4).u16(0x0001).u16(5).u16(6).u16(0).get();
  auto read = readLegacy(folder.bytes());
  EXPECT_EQ(read->type(), Metadata::kTypeDirectory);
  ASSERT_TRUE(read->getSwappedFinderInfo(info));
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(host16(info + 2 * i), i + 1);
  Bytes folderExpected = *folder.finder;
  folderExpected.resize(32, 0);
  EXPECT_EQ(*read->extendedAttributesRecalled().at(0)->data(), folderExpected);
}

TEST(LegacyMetadata, ValuesTheFormatLacksAreDerived) {
  LegacyRecord link;
  // Type and creator alone make this a link; the node flags are 0.
  link.finder = fileFinderInfo("slnk", "rhap", 0);
  auto symlink = readLegacy(link.bytes());
  EXPECT_TRUE(symlink->isSymbolicLink());
  EXPECT_TRUE(symlink->extendedAttributesRecalled().empty());  // a link gets no Finder information

  LegacyRecord folder;
  folder.nodeFlags = LegacyMetadata::kNodeFolder;
  // With no optional part the version word is 0x1000, so the answers below are those for absent
  // Finder information, file flags, access list and salad values.
  auto dir = readLegacy(folder.bytes());
  EXPECT_EQ(dir->documentKindFromFilename("Music"), "Folder");
  EXPECT_EQ(dir->fileFlags(), 0u);  // not recorded
  EXPECT_EQ(dir->dumpBSDFileFlags(), "unknown");
  EXPECT_FALSE(dir->isHardLink());
  EXPECT_EQ(dir->acl(), nullptr);
  EXPECT_EQ(dir->dumpFinderInfo(), std::nullopt);
  EXPECT_EQ(dir->dumpXFinderInfo(), std::nullopt);

  LegacyRecord plain;
  EXPECT_EQ(readLegacy(plain.bytes())->documentKindFromFilename(std::nullopt), "Document");

  // The access list text runs to its first zero byte, else to its stored length.
  EXPECT_EQ(readLegacy(textFile().bytes())->acl()->cString(), "u::rw-,g::r--,o::---");
  LegacyRecord unterminated;
  // Ingredient 3 has the same shape as a string, a 16-bit length and then the bytes, so str() can
  // build it. No zero byte follows the text, so the stored length has to end it.
  unterminated.salad = RecordBuilder().u8(3).str("u::r--,g::---,o::---").get();
  auto withList = readLegacy(unterminated.bytes());
  EXPECT_EQ(withList->acl()->cString(), "u::r--,g::---,o::---");
  // The text has three entries, giving 4 + 24 = 28 bytes.
  EXPECT_EQ(withList->acl()->external().size(), 4u + 3 * 8);
  // Compares pointers, so it fails if a second call builds a new list with equal contents.
  EXPECT_EQ(withList->acl(), withList->acl());  // made once
}

TEST(LegacyMetadata, StoredFinderInformationAttributeIsRestoredAsStored) {
  // The inline Finder information stays in place, so the stored attribute has a competitor; a
  // second entry would mean both were returned.
  LegacyRecord record = textFile();
  const Bytes stored(32, 0x11);
  // The attribute's own salad is 38 bytes: two for the length, one for the ingredient number, two
  // for the data length, 32 of data and the end byte.
  const Bytes attribute = RecordBuilder().str("com.apple.FinderInfo").u16(3 + 2 + 32 + 1).u8(1).u16(32).bytes(stored).u8(0).get();
  record.salad = RecordBuilder().u8(4).u16(1).u16(uint16_t(attribute.size())).bytes(attribute).get();
  auto read = readLegacy(record.bytes());
  const auto recalled = read->extendedAttributesRecalled();
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(*recalled[0]->data(), stored);
  EXPECT_EQ(testing::assembled(*read), record.bytes());
}

TEST(LegacyMetadata, EveryLayoutIsWrittenBackUnchanged) {
  LegacyRecord unknownBits = textFile();
  // Without this the finder bit would be added and the word would be 0x1ABD.
  unknownBits.finder.reset();
  unknownBits.extraVersionBits = 0x0AA4;  // 0x1ABC with display info and file flags
  LegacyRecord skipped;
  skipped.skipped = Bytes(16, 0x5A);
  LegacyRecord renamed;
  // 0xC0000001 has both string bits set, so the display name and the extension follow the word.
  renamed.displayInfo = RecordBuilder().u32(0xC0000001).str("Letter").str("doc").get();
  LegacyRecord later;  // an ingredient of a later version ends the salad
  // Ingredient 77 is not in the recipe. The value read before it must stand, and the bytes after
  // it must still be written back.
  later.salad = RecordBuilder().u8(2).u32(9).u8(77).bytes({1, 2, 3}).get();
  for (const auto& record : {unknownBits, skipped, renamed, later}) {
    const Bytes bytes = record.bytes();
    auto read = readLegacy(bytes);
    EXPECT_EQ(testing::assembled(*read), bytes) << std::hex << record.versionWord();
  }
  EXPECT_EQ(readLegacy(unknownBits.bytes())->legacyVersion(), 0x1ABC);
  EXPECT_EQ(readLegacy(later.bytes())->hardLinkPackage(), 9u);
  EXPECT_EQ(readLegacy(renamed.bytes())->displayInfo()->displayNameFromFilename("a.txt"), "Letter");
}

TEST(LegacyMetadata, ComparedWithCurrentRecords) {
  auto legacy = readLegacy(textFile().bytes());
  // Copies only the Metadata part. The access list is derived by the legacy class and is not in
  // that part, so it has to be set separately.
  auto current = std::make_shared<Metadata>(*legacy);  // the same values as a current record
  current->setAcl(legacy->acl());
  EXPECT_EQ(current->describeChangeFrom(legacy.get()), "legacy metadata");
  EXPECT_EQ(legacy->describeChangeFrom(current.get()), "legacy metadata");
  EXPECT_TRUE(legacy->isEqual(*current));  // a plain record compares only the common values

  LegacyRecord other = textFile();
  // Only the label bit differs from textFile(), a difference held in legacyFinder_.
  other.finder = fileFinderInfo("TEXT", "ttxt", 0x4000);
  EXPECT_FALSE(legacy->isEqual(*readLegacy(other.bytes())));
  LegacyRecord moved = textFile();
  moved.salad = RecordBuilder().u8(5).u16(0x0004).u32(8).get();
  EXPECT_FALSE(legacy->isEqual(*readLegacy(moved.bytes())));
  EXPECT_TRUE(legacy->isEqual(*readLegacy(textFile().bytes())));
}

TEST(LegacyMetadata, Dumps) {
  auto file = readLegacy(textFile().bytes());
  EXPECT_EQ(file->dumpNodeFlags(), "0x0100");
  EXPECT_EQ(file->dumpFinderInfo(), "type='TEXT' creator='ttxt' flags=[invisible,label1]");
  EXPECT_EQ(file->dumpXFinderInfo(), "extendedFlags=0004 putAwayID=7");
  EXPECT_EQ(file->dumpBSDFileFlags(), "00000002");
  struct Flags {
    uint16_t flags;
    const char* text;
  } cases[] = {
      {0x0000, ""},
      {0x0001, "desktop"},
      {0x000E, "label7"},
      {0xFDCF, "alias,invisible,bundle,nameLocked,stationery,icon,inited,noINITs,shared,label7,desktop"},
      {0x0100, "inited"},
  };
  for (const auto& c : cases) EXPECT_EQ(LegacyMetadata::finderFlagsDescription(c.flags), c.text);
}

TEST(LegacyMetadata, CutAndDamagedRecordsAreRefused) {
  const Bytes bytes = textFile().bytes();
  // Starts at 2 so that the version word is whole and the legacy reader is reached; each shorter
  // prefix of a good record must then fail with the same kind of error.
  for (size_t length = 2; length < bytes.size(); ++length) {
    const KLException e = testing::raised([&] { testing::readRecord(Bytes(bytes.begin(), bytes.begin() + long(length)), 99); });
    EXPECT_EQ(e.name(), "Data") << length;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << length;
    // The 99 passed to readRecord has to be carried in the error's details.
    EXPECT_TRUE(e.details().count("PkgNumber")) << length;
  }
  // Offset of the salad's length word. The salad holds 53 bytes, so the stored length is 56 and
  // its low byte, at saladAt + 1, is the one changed below.
  const size_t saladAt = bytes.size() - textFile().salad.size() - 3;
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"user name beyond the string limit", 2 + 2 + 24 + 4, 0x21},
      {"salad length past its end byte", saladAt + 1, uint8_t(bytes[saladAt + 1] + 1)},
      {"salad length short of its values", saladAt + 1, 4},
      {"display info strings announced", 2 + 2 + 24 + 4 + 6 + 7 + 11 + 16, 0xC0},
  };
  for (const auto& c : cases) {
    Bytes damaged = bytes;
    // With the length raised from 56 to 57 this byte is taken into the record, so the case is
    // refused for a byte left after the end marker and not simply for running out of input.
    damaged.push_back(0);  // a byte after the record, as the item record's next field
    damaged[c.at] = c.value;
    const KLException e = testing::raised([&] {
      ByteStreamReader reader(damaged.data(), damaged.size(), nullptr, nullptr);
      Metadata::makeWithReader(reader, 99);
    });
    EXPECT_EQ(e.name(), "Data") << c.what << ": " << e.reason();
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
  }
}

}  // namespace
}  // namespace kavrell
