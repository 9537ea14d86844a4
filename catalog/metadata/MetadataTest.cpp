// The metadata record: exact record bytes, reading back, versions, damaged and cut
// records, the unchanged test, change texts, equality, names (also from several
// threads), Finder information, dumps and the size limit of the format.
#include "catalog/metadata/Metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::RecordBuilder;

// The date of a POSIX time in seconds, with a fraction.
UTCDateTime utcDate(int64_t posixSeconds, uint16_t fraction = 0) {
  // UTCDateTime counts seconds from its own epoch in 48 bits: the offset moves the POSIX time
  // there, then bits 32 to 47 go to the high word and the rest to the low one. A time before that
  // epoch would wrap round.
  const uint64_t seconds = uint64_t(posixSeconds + kUTCDateTimeEpochOffset);
  return UTCDateTime{uint16_t(seconds >> 32), uint32_t(seconds), fraction};
}

constexpr int64_t kCreated = 1577934245;  // 2020-01-02 03:04:05 UTC
// This is 03:05:00, and kChanged is 03:06:00. The change texts expected further down spell these
// times out, so constants and texts have to change together.
constexpr int64_t kModified = 1577934300;
constexpr int64_t kChanged = 1577934360;

// A hard-linked regular file of alice:staff with mode 0644 and no optional values.
std::shared_ptr<Metadata> plainFileRecord() {
  auto record = std::make_shared<Metadata>();
  record->setType(Metadata::kTypeRegular);
  record->setCreateDateTime(utcDate(kCreated, 0x8000));
  record->setContentModDateTime(utcDate(kModified));
  record->setAttributeModDateTime(utcDate(kChanged, 1));
  record->setUserID(501);
  record->setGroupID(20);
  record->setUserName("alice");
  record->setGroupName("staff");
  record->setAccessMode(0644);
  record->setHardLinked(true);
  return record;
}

// The bytes of plainFileRecord up to its salad.
RecordBuilder plainFileFixedFields() {
  RecordBuilder bytes;
  // The top four bits of the word, 2, name the format and bit 0 marks the hard link. The type byte
  // follows, then three dates of eight bytes, the ids, and the names, each behind a two-byte
  // length. The fixed part is 46 bytes plus the names, here 56, which is where the salad starts.
  bytes.u16(0x2001).u8(1);
  const UTCDateTime created = utcDate(kCreated, 0x8000), modified = utcDate(kModified), changed = utcDate(kChanged, 1);
  for (const auto& d : {created, modified, changed}) bytes.date(d.highSeconds, d.lowSeconds, d.fraction);
  bytes.u32(501).u32(20).str("alice").str("staff").u32(0).u16(0644).u8(0);
  return bytes;
}

std::shared_ptr<ExtendedAttribute> attribute(const std::string& name, const std::string& value) {
  return std::make_shared<ExtendedAttribute>(name, ExtendedAttribute::Value(value.begin(), value.end()));
}

// plainFileRecord with every optional value.
std::shared_ptr<Metadata> fullRecord() {
  auto record = plainFileRecord();
  record->setDisplayInfo(DisplaySpecialInfo::sharedHiddenExtensionInfo());
  record->setDocumentKind("PDF document");
  record->setHardLinkPackage(0x1234);
  record->setAcl(AccessControlListRecord::makeWithExternal({2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 4, 0,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  record->setTextEncodingHint(0x7E);
  record->setExtendedAttributes(Metadata::AttributeArray{attribute("user.note", "abc")});
  return record;
}

// The salad of fullRecord, ingredient by ingredient.
Bytes fullRecordBytes() {
  // Each ingredient is an id byte followed by its value; the id 0 ends the salad. Display info,
  // the access list and each attribute carry a two-byte length of their own in front.
  RecordBuilder salad;
  salad.u8(1).u16(4).u32(0x00100001);
  salad.u8(2).str("PDF document");
  salad.u8(3).u32(0x1234);
  salad.u8(4).u16(31).u8(0).u16(28).bytes({2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 4, 0,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  salad.u8(5).u32(0x7E);
  // One attribute: its name, then its own salad holding the value.
  salad.u8(6).u16(1).u16(20).str("user.note").u16(9).u8(1).str("abc").u8(0);
  salad.u8(0);
  // The stored length counts its own two bytes: the ingredients and the end byte take 92, so 94 is
  // written and the whole record has 56 + 94 = 150 bytes. The salad inside the attribute counts
  // the same way: 2 + 1 + 5 + 1 = 9.
  return plainFileFixedFields().u16(uint16_t(salad.size() + 2)).bytes(salad.get()).get();
}

// The record read back from the bytes with the number of its item record.
KLException readFailure(const Bytes& bytes, uint32_t packageNumber = 4321) {
  return testing::raised([&] { testing::readRecord(bytes, packageNumber); });
}

TEST(Metadata, GoldenRecordsOfAHardLinkedFile) {
  // No optional values: 49 bytes plus the names, ending in the salad 00 03 00.
  auto plain = plainFileRecord();
  // Length 3 is the two length bytes and the end byte. With the empty array below it becomes 6, as
  // one id byte and a two-byte count are added.
  const Bytes plainBytes = plainFileFixedFields().bytes({0x00, 0x03, 0x00}).get();
  ASSERT_EQ(plainBytes.size(), 49u + 5 + 5);
  EXPECT_EQ(testing::assembled(*plain), plainBytes);
  // An empty attribute array is not null: ingredient 6 with count 0.
  auto empty = plainFileRecord();
  empty->setExtendedAttributes(Metadata::AttributeArray{});
  const Bytes emptyBytes = plainFileFixedFields().bytes({0x00, 0x06, 0x06, 0x00, 0x00, 0x00}).get();
  EXPECT_EQ(testing::assembled(*empty), emptyBytes);
  // Every optional value, in the order of their ids.
  auto full = fullRecord();
  const Bytes fullBytes = fullRecordBytes();
  EXPECT_EQ(testing::assembled(*full), fullBytes);

  for (const auto& [record, bytes] : {std::pair{plain, plainBytes}, {empty, emptyBytes}, {full, fullBytes}}) {
    // The estimate may be too high but not too low, since a buffer can be sized by it before the
    // record is written.
    EXPECT_LE(bytes.size(), record->sizeEstimate());
    auto back = testing::readRecord(bytes);
    EXPECT_EQ(typeid(*back), typeid(Metadata));
    EXPECT_TRUE(back->isEqual(*record));
    EXPECT_TRUE(record->isEqual(*back));
    EXPECT_EQ(back->hash(), record->hash());
    EXPECT_EQ(back->hasExtendedAttributeArray(), record->hasExtendedAttributeArray());
    // Writing the record again must give the same bytes, which also covers the names and the
    // document kind, values that isEqual ignores.
    EXPECT_EQ(testing::assembled(*back), bytes);
  }
  auto back = testing::readRecord(fullBytes);
  EXPECT_TRUE(back->isHardLink());
  EXPECT_EQ(back->hardLinkPackage(), 0x1234u);
  EXPECT_EQ(back->documentKind(), "PDF document");
  EXPECT_EQ(back->textEncodingHint(), 0x7Eu);
  EXPECT_EQ(back->displayInfo()->lsFlags(), 0x100001u);
  EXPECT_EQ(back->acl()->cString(), "user::rw-\ngroup::r--\nother::---\n");
  ASSERT_EQ(back->extendedAttributes().size(), 1u);
  EXPECT_EQ(*back->extendedAttributeNamed("user.note")->data(), ExtendedAttribute::Value({'a', 'b', 'c'}));
  EXPECT_EQ(back->userName(), "alice");
  EXPECT_FALSE(back->userNameFromID());
}

TEST(Metadata, TextsThatAreNotUTF8RoundTripExactly) {
  auto record = plainFileRecord();
  // Explicit lengths keep the zero byte inside the group name; a plain C string would end there.
  // None of these texts is valid UTF-8, so a conversion on the way in or out could not return them
  // unchanged.
  const std::string user("caf\xE9", 4), group("\xFF\xFE\x00x", 4), kind("\xC3\x28", 2), name("user.\x80", 6);
  record->setUserName(user);
  record->setGroupName(group);
  record->setDocumentKind(kind);
  record->setDisplayInfo(std::make_shared<DisplayVerySpecialInfo>(0x1, std::string("\xED\xA0\x80", 3)));
  record->setExtendedAttributes(Metadata::AttributeArray{attribute(name, "v")});
  const Bytes bytes = testing::assembled(*record);
  auto back = testing::readRecord(bytes);
  EXPECT_EQ(back->userName(), user);
  EXPECT_EQ(back->groupName(), group);
  EXPECT_EQ(back->documentKind(), kind);
  EXPECT_EQ(back->displayInfo()->displayNameFromFilename("x"), std::string("\xED\xA0\x80", 3));
  EXPECT_TRUE(back->extendedAttributeNamed(name));
  EXPECT_EQ(testing::assembled(*back), bytes);
}

TEST(Metadata, VersionWords) {
  const Bytes body = testing::assembled(*plainFileRecord());
  auto withVersion = [&](uint16_t word) {
    Bytes bytes = body;
    storeBigEndian16(bytes.data(), word);
    return bytes;
  };
  // Each word has something other than 2 in its top four bits, lower as well as higher, and is
  // refused whatever the remaining bits say.
  for (uint16_t word : {0x3000, 0x0000, 0xF001, 0x4000}) {
    const KLException e = testing::raised([&] { testing::readRecord(withVersion(word)); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "unrecognized metadata record format");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", word);
    EXPECT_EQ(e.details().at("Version").stringValue(), hex);
  }
  // Bits 1 to 11 are ignored when read and written as 0; bit 0 is the hard link.
  auto loose = testing::readRecord(withVersion(0x2FFE));
  // 0x2FFE sets bits 1 to 11 and leaves bit 0 clear, so the record reads as not hard-linked and is
  // written again with 0x2000.
  EXPECT_FALSE(loose->isHardLink());
  EXPECT_EQ(loadBigEndian16(testing::assembled(*loose).data()), 0x2000);
  EXPECT_TRUE(testing::readRecord(withVersion(0x2001))->isHardLink());
}

TEST(Metadata, UnknownIngredientKeepsEarlierValuesAndIsLoggedOnce) {
  // Logged once per process: each run of the test uses an id of its own.
  static uint8_t unknownId = 8;
  // Runs through 9 to 250 and then starts over at 9, which keeps clear of 0, the end byte, and of
  // the ids 1 to 6 used above. Repeated runs in one process thus get 242 different ids before one
  // comes round again.
  unknownId = uint8_t(unknownId >= 250 ? 9 : unknownId + 1);
  RecordBuilder salad;
  // An unknown id says nothing about the length of its value, so the reader cannot step over it to
  // the next ingredient. Ingredients 3 and 5 stand before it and must survive; the two bytes 0xEE
  // play the value that cannot be read.
  salad.u8(3).u32(77).u8(5).u32(9).u8(unknownId).bytes({0xEE, 0xEE}).u8(0);
  const Bytes bytes = plainFileFixedFields().u16(uint16_t(salad.size() + 2)).bytes(salad.get()).get();
  testing::SharedCaptureLogr capture;
  for (int i = 0; i < 3; ++i) {
    auto record = testing::readRecord(bytes);
    EXPECT_EQ(record->hardLinkPackage(), 77u);
    EXPECT_EQ(record->textEncodingHint(), 9u);
  }
  const auto lines = capture.logger()->flushed();
  size_t logged = 0;
  for (const auto& line : lines) {
    if (line.find("readValueSalad encountered unrecognized ingredient") != std::string::npos) {
      ++logged;
      EXPECT_NE(line.find("#debug#"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(logged, 1u);
}

TEST(Metadata, CutRecordsFailWithTheItemRecordsNumber) {
  const Bytes bytes = fullRecordBytes();
  // Cuts the 150-byte record at each length from 0 to 149. No cut may pass as a shorter valid
  // record, and the failure has to name the item record even when there are no bytes at all.
  for (size_t length = 0; length < bytes.size(); ++length) {
    const KLException e = readFailure(Bytes(bytes.begin(), bytes.begin() + long(length)));
    EXPECT_EQ(e.name(), "Data") << length;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << length;
    ASSERT_TRUE(e.details().count("PkgNumber")) << length;
    EXPECT_EQ(e.details().at("PkgNumber").unsignedValue(), 4321u);
  }
}

TEST(Metadata, DamagedFramingIsDetected) {
  const Bytes good = fullRecordBytes();
  // The offsets follow fullRecordBytes: word, type, three dates and two ids put the length of the
  // user name at 35, and the salad length stands at 56.
  const size_t userNameAt = 2 + 1 + 24 + 8;
  const size_t saladAt = plainFileFixedFields().size();
  const size_t displayInfoAt = saladAt + 2 + 1;
  // From the display info at 59 this steps over its object (2 + 4), the document kind (1 + 14),
  // the hard-link package (1 + 4) and the list's id, which gives 86. By the same count
  // attributesAt is 125.
  const size_t aclAt = displayInfoAt + 2 + 4 + 1 + 14 + 1 + 4 + 1;
  const size_t attributesAt = aclAt + 2 + 31 + 1 + 4 + 1;
  // These guard the sums above: the byte before each offset must be the ingredient's id. A change
  // to fullRecord that moves them stops the test here, before it damages the wrong byte.
  ASSERT_EQ(good[aclAt - 1], 4);
  ASSERT_EQ(good[attributesAt - 1], 6);
  // Each case changes a single byte. Lengths are stored high byte first, so 0x40 at the user name
  // turns its length 5 into 0x4005, while 19 in the low byte of the attribute object's length
  // makes it one less than the true 20.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"version family", 0, 0x30},
      {"user name length beyond the string limit", userNameAt, 0x40},
      {"group name length beyond the record", userNameAt + 7 + 1, 0xF0},
      {"salad length short of its values", saladAt + 1, 0x10},
      {"salad length past its end byte", saladAt + 1, uint8_t(good[saladAt + 1] + 1)},
      {"salad length beyond the record", saladAt, 0x01},
      {"display info object shorter than its record", displayInfoAt + 1, 3},
      {"display info object longer than the salad", displayInfoAt, 0x20},
      {"access list version", aclAt + 2, 1},
      {"access list object longer than its record", aclAt + 1, 32},
      {"attribute count beyond the salad", attributesAt + 1, 2},
      {"attribute object shorter than its record", attributesAt + 3, 19},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    bytes[c.at] = c.value;
    const KLException e = readFailure(bytes);
    EXPECT_EQ(e.name(), "Data") << c.what << ": " << e.reason();
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
    EXPECT_TRUE(e.details().count("PkgNumber")) << c.what;
  }
}

TEST(Metadata, UnchangedTestAndChangeTexts) {
  // The two answers are independent. Changed file flags count as a change but have no text, while
  // a new text-encoding hint or hard-link package has a text though the item still counts as
  // unchanged. Attribute dates with the fractions 1 and 2 differ, yet print alike because the
  // texts show whole seconds.
  struct Case {
    const char* what;
    void (*change)(Metadata&);
    bool unchanged;
    std::optional<std::string> text;  // describeChangeFrom the original
  } cases[] = {
      {"nothing", [](Metadata&) {}, true, std::nullopt},
      {"type", [](Metadata& m) { m.setType(Metadata::kTypeSymlink); }, false,
       "node type changed; was regular file, now symbolic link"},
      {"attribute date fraction", [](Metadata& m) { m.setAttributeModDateTime(utcDate(kChanged, 2)); }, false,
       "attribute modification date changed; was 2020-01-02 03:06:00 +0000, now 2020-01-02 03:06:00 +0000"},
      {"owner",
       [](Metadata& m) {
         m.setUserID(502);
         m.setUserName("bob");
       },
       false, "owner changed; was 501(alice), now 502(bob)"},
      {"group",
       [](Metadata& m) {
         m.setGroupID(80);
         m.setGroupName("admin");
       },
       false, "group changed; was 20(staff), now 80(admin)"},
      {"mode", [](Metadata& m) { m.setAccessMode(0640); }, false, "mode changed; was 644, now 640"},
      {"file flags only", [](Metadata& m) { m.setFileFlags(0x2); }, false, std::nullopt},
      {"creation date", [](Metadata& m) { m.setCreateDateTime(utcDate(kCreated + 3600, 0x8000)); }, false,
       "creation date changed; was 2020-01-02 03:04:05 +0000, now 2020-01-02 04:04:05 +0000"},
      {"content date", [](Metadata& m) { m.setContentModDateTime(utcDate(kModified + 60)); }, false,
       "content modification date changed; was 2020-01-02 03:05:00 +0000, now 2020-01-02 03:06:00 +0000"},
      {"text-encoding hint", [](Metadata& m) { m.setTextEncodingHint(0x7E); }, true,
       "text encoding hint changed: was 0, now 126"},
      {"hard-link record", [](Metadata& m) { m.setHardLinkPackage(7); }, true,
       "hard link package identifier changed; was 0, now 7"},
      {"names, display info, kind, attributes, access list",
       [](Metadata& m) {
         // Several values change at once and none of them may count: one that did would turn the
         // answer to changed or yield a text.
         m.setUserName("someone");
         m.setGroupName("else");
         m.setDisplayInfo(std::make_shared<DisplaySpecialInfo>(0x8));
         m.setDocumentKind("Folder");
         m.setExtendedAttributes(Metadata::AttributeArray{attribute("user.a", "b")});
         m.setAcl(AccessControlListRecord::makeWithCString("u::rw-,g::r--,o::---"));
       },
       true, std::nullopt},
  };
  const auto original = plainFileRecord();
  for (const auto& c : cases) {
    auto changed = original->copy();
    c.change(*changed);
    EXPECT_EQ(changed->probablyUnchangedFrom(original.get()), c.unchanged) << c.what;
    EXPECT_EQ(changed->describeChangeFrom(original.get()), c.text) << c.what;
  }
  // Null is a permitted argument: it counts as changed and gives a fixed text.
  EXPECT_FALSE(original->probablyUnchangedFrom(nullptr));
  EXPECT_EQ(original->describeChangeFrom(nullptr), "no metadata to compare with");
}

TEST(Metadata, FoldersIgnoreTheirContentDate) {
  auto was = plainFileRecord();
  was->setType(Metadata::kTypeDirectory);
  auto now = was->copy();
  // For a regular file a new content date counts as a change, as the case "content date" shows. A
  // folder's date moves whenever an entry in it comes or goes, so here the same difference must
  // stay silent.
  now->setContentModDateTime(utcDate(kModified + 600));
  EXPECT_TRUE(now->modDatesMatch(*was));
  EXPECT_TRUE(now->probablyUnchangedFrom(was.get()));
  EXPECT_EQ(now->describeChangeFrom(was.get()), std::nullopt);
}

TEST(Metadata, Equality) {
  // Equality is looser than identical bytes: names, document kind, hard-link package and attribute
  // values may differ. Of the attributes it compares their names and whether there is an array at
  // all, so null and empty both differ from the original here.
  struct Case {
    const char* what;
    void (*change)(Metadata&);
    bool equal;
  } cases[] = {
      {"names", [](Metadata& m) { m.setUserName("bob"); }, true},
      {"hard-link record", [](Metadata& m) { m.setHardLinkPackage(99); }, true},
      {"document kind", [](Metadata& m) { m.setDocumentKind("Other"); }, true},
      {"attribute values (names equal)",
       [](Metadata& m) { m.setExtendedAttributes(Metadata::AttributeArray{attribute("user.note", "xyz")}); }, true},
      {"access list stored in another order",
       [](Metadata& m) {
         m.setAcl(AccessControlListRecord::makeWithExternal({2, 0, 0, 0, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 6, 0,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
       },
       true},
      {"file flags", [](Metadata& m) { m.setFileFlags(0x20); }, false},
      {"text-encoding hint", [](Metadata& m) { m.setTextEncodingHint(1); }, false},
      {"display info", [](Metadata& m) { m.setDisplayInfo(std::make_shared<DisplaySpecialInfo>(0x8)); }, false},
      {"no attribute array", [](Metadata& m) { m.setExtendedAttributes(std::nullopt); }, false},
      {"empty attribute array", [](Metadata& m) { m.setExtendedAttributes(Metadata::AttributeArray{}); }, false},
      {"attribute names",
       [](Metadata& m) { m.setExtendedAttributes(Metadata::AttributeArray{attribute("user.other", "abc")}); }, false},
      {"no access list", [](Metadata& m) { m.setAcl(nullptr); }, false},
      {"another access list", [](Metadata& m) { m.setAcl(AccessControlListRecord::makeWithCString("u::rwx,g::r--,o::---")); },
       false},
  };
  const auto original = fullRecord();
  for (const auto& c : cases) {
    auto changed = original->copy();
    c.change(*changed);
    EXPECT_EQ(changed->isEqual(*original), c.equal) << c.what;
    // Equal records must have equal hashes, or a hash table would miss them. Unequal records may
    // share a hash, so nothing is asked of them.
    if (c.equal) {
      EXPECT_EQ(changed->hash(), original->hash()) << c.what;
    }
  }
}

TEST(Metadata, CopyKeepsValuesAndOwnsItsArray) {
  auto original = fullRecord();
  auto copy = original->copy();
  EXPECT_NE(copy, original);
  EXPECT_TRUE(copy->isEqual(*original));
  // Bytes are compared too, because isEqual would not notice a copy that lost a name or the
  // document kind.
  EXPECT_EQ(testing::assembled(*copy), testing::assembled(*original));
  // Changes to the copy must not reach the original. unlinkHardLink clears both the hard-link mark
  // and the package number, from 0x1234 to 0.
  copy->setExtendedAttributes(Metadata::AttributeArray{});
  copy->unlinkHardLink();
  EXPECT_EQ(original->extendedAttributes().size(), 1u);
  EXPECT_TRUE(original->isHardLink());
  EXPECT_EQ(original->hardLinkPackage(), 0x1234u);
  EXPECT_FALSE(copy->isHardLink());
  EXPECT_EQ(copy->hardLinkPackage(), 0u);
}

TEST(Metadata, DisplayInfoIsStoredOnlyWhenNotPlain) {
  auto record = plainFileRecord();
  EXPECT_EQ(record->displayInfo(), DisplayInfo::plainDisplayInfo());
  record->setDisplayInfo(DisplaySpecialInfo::sharedHiddenExtensionInfo());
  record->setDisplayInfo(nullptr);  // leaves it
  EXPECT_EQ(record->displayInfo(), DisplaySpecialInfo::sharedHiddenExtensionInfo());
  record->setDisplayInfo(DisplayInfo::plainDisplayInfo());  // shown plainly: nothing stored
  // storedDisplayInfo shows what the record holds, null for plain, while displayInfo answers the
  // plain object in that case. With nothing stored ingredient 1 is left out, so the bytes match
  // those of a record never given any.
  EXPECT_EQ(record->storedDisplayInfo(), nullptr);
  EXPECT_EQ(testing::assembled(*record), testing::assembled(*plainFileRecord()));
}

TEST(Metadata, NamesComeFromTheDatabaseOnceWhenNotStored) {
  auto record = std::make_shared<Metadata>();
  record->setUserID(0);
  record->setGroupID(0);
  EXPECT_EQ(record->userName(), "root");
  EXPECT_EQ(record->groupName(), "root");
  EXPECT_TRUE(record->userNameFromID());
  EXPECT_TRUE(record->groupNameFromID());

  // An id nobody has: "<unknown>", and the record made carries that name.
  auto orphan = std::make_shared<Metadata>();
  orphan->setUserID(0xFFFFFF00);
  orphan->setGroupID(0xFFFFFF00);
  // Making the record looks up the missing names, so "<unknown>" is written like any name. Once
  // read back it is a stored value, and the id is not consulted for it.
  auto back = testing::readRecord(testing::assembled(*orphan));
  EXPECT_EQ(back->userName(), "<unknown>");
  EXPECT_EQ(back->groupName(), "<unknown>");
  EXPECT_FALSE(back->userNameFromID());  // read from the record, not looked up

  // A stored name is kept whatever the id.
  auto stored = plainFileRecord();
  stored->setUserID(0);
  EXPECT_EQ(stored->userName(), "alice");
  EXPECT_FALSE(stored->userNameFromID());
}

TEST(Metadata, NamesAreLookedUpSafelyFromSeveralThreads) {
  // More ids than the caches hold, so threads keep adding and dropping entries.
  constexpr uint32_t kIds = 3 * Metadata::kNameCacheSize;
  std::vector<std::string> users(kIds), groups(kIds);
  for (uint32_t id = 0; id < kIds; ++id) {
    Metadata m;
    m.setUserID(id);
    m.setGroupID(id);
    users[id] = m.userName();
    groups[id] = m.groupName();
  }
  // Records shared by all threads, and records of each thread's own.
  std::vector<std::shared_ptr<Metadata>> shared;
  for (uint32_t id = 0; id < kIds; ++id) {
    shared.push_back(std::make_shared<Metadata>());
    shared.back()->setUserID(id);
    // User and group ids run in opposite directions, so the record for user 0 has group kIds - 1.
    // A group name taken by the user's id would then be compared with the wrong entry and could
    // show.
    shared.back()->setGroupID(kIds - 1 - id);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        for (uint32_t i = 0; i < kIds; ++i) {
          // Each thread goes in steps of 7 from a start of its own: thread 0 asks for 0, 7, 14 and
          // thread 1 for 1, 8, 15. Their paths cross at changing ids while the caches turn over.
          const uint32_t id = (i * 7 + uint32_t(t)) % kIds;
          Metadata own;
          own.setUserID(id);
          own.setGroupID(id);
          if (own.userName() != users[id] || own.groupName() != groups[id]) ++wrong;
          // The shared records have not been asked for their names before, so several threads may
          // make the first lookup on the same object.
          const auto& common = *shared[id];
          if (common.userName() != users[id] || common.groupName() != groups[kIds - 1 - id]) ++wrong;
          if (common.copy()->userName() != users[id]) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Metadata, SwappedFinderInfo) {
  Bytes sixteen(16);
  for (uint8_t i = 0; i < 16; ++i) sixteen[i] = i;
  auto record = plainFileRecord();
  uint8_t out[16];
  std::memset(out, 0xAA, sizeof out);
  EXPECT_FALSE(record->getSwappedFinderInfo(out));
  record->setExtendedAttributes(Metadata::AttributeArray{
      attribute("com.apple.FinderInfo", std::string(sixteen.begin(), sixteen.begin() + 15))});
  EXPECT_FALSE(record->getSwappedFinderInfo(out));
  EXPECT_EQ(out[0], 0xAA);  // left alone

  // The value is read in the byte order of the host, which is what the call has to deliver: the
  // attribute's bytes 08 09 are big-endian and come out as the number 0x0809.
  auto host16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, out + at, 2);
    return v;
  };
  auto host32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, out + at, 4);
    return v;
  };
  record->setExtendedAttributes(
      Metadata::AttributeArray{attribute("com.apple.FinderInfo", std::string(sixteen.begin(), sixteen.end()))});
  ASSERT_TRUE(record->getSwappedFinderInfo(out));  // a file: type and creator are 32-bit
  EXPECT_EQ(host32(0), 0x00010203u);
  EXPECT_EQ(host32(4), 0x04050607u);
  EXPECT_EQ(host16(8), 0x0809);
  EXPECT_EQ(host16(10), 0x0A0B);
  EXPECT_EQ(host16(12), 0x0C0D);
  EXPECT_EQ(out[14], 14);
  EXPECT_EQ(out[15], 15);
  // The same bytes are now split by the record's new type: bytes 0 to 3 become two numbers, 0x0001
  // and 0x0203, instead of the one number 0x00010203.
  record->setType(Metadata::kTypeDirectory);
  ASSERT_TRUE(record->getSwappedFinderInfo(out));  // a folder: four 16-bit values
  EXPECT_EQ(host16(0), 0x0001);
  EXPECT_EQ(host16(2), 0x0203);
  EXPECT_EQ(host16(6), 0x0607);
  EXPECT_EQ(host16(8), 0x0809);
}

TEST(Metadata, FileTypeStrings) {
  const std::string textType = {'T', 'E', 'X', 'T', 'x', 'x', 'x', 'x', 0, 0, 0, 0, 0, 0, 0, 0};
  // The cases show which source decides: an extension in the name or the display info, then the
  // display info's flags, then the type in the Finder information if it is not zero. "doc" is the
  // last resort.
  struct Case {
    const char* name;
    std::shared_ptr<DisplayInfo> info;
    std::optional<std::string> finder;
    const char* expected;
  } cases[] = {
      {"a.txt", nullptr, std::nullopt, "txt"},
      {"Music", std::make_shared<DisplaySpecialInfo>(0x8), std::nullopt, "fold"},
      {"Thing", std::make_shared<DisplaySpecialInfo>(0xA), std::nullopt, "doc"},
      {"Thing", std::make_shared<DisplayVerySpecialInfo>(0x8, std::nullopt, "pkg"), std::nullopt, "pkg"},
      {"README", nullptr, textType, "'TEXT'"},
      {"README", nullptr, std::string(16, '\0'), "doc"},
      {"README", nullptr, std::nullopt, "doc"},
  };
  for (const auto& c : cases) {
    auto record = plainFileRecord();
    record->setDisplayInfo(c.info);
    if (c.finder) record->setExtendedAttributes(Metadata::AttributeArray{attribute("com.apple.FinderInfo", *c.finder)});
    EXPECT_EQ(record->fileTypeStringForName(c.name), c.expected) << c.name;
  }
}

TEST(Metadata, DumpTexts) {
  auto record = fullRecord();
  record->setFileFlags(0x20);
  // The line breaks of the access list appear as bars, which keeps the text on one line.
  EXPECT_EQ(record->dumpPermissionInfo(),
            "uid=501(alice) gid=20(staff) access=0x00 mode=0644(rw-r--r--) acl=user::rw-|group::r--|other::---|");
  record->setAcl(nullptr);
  // The id is printed as a signed number, so 0xFFFFFFFE becomes -2; the stored name stays with it.
  record->setUserID(0xFFFFFFFE);
  EXPECT_EQ(record->dumpPermissionInfo(), "uid=-2(alice) gid=20(staff) access=0x00 mode=0644(rw-r--r--) acl=(null)");
  EXPECT_EQ(record->dumpBSDFileFlags(), "00000020");
  EXPECT_TRUE(record->hfsCompressed());
  EXPECT_EQ(record->dumpTextEncodingHint(), "hint=126");
  EXPECT_EQ(Metadata().dumpCreateDate(), "(null)");

  // Just the nine permission bits are shown, so 07777 reads like 0777; 0401 gives r to the owner
  // and x to others.
  struct Mode {
    uint16_t mode;
    const char* text;
  } modes[] = {{0640, "rw-r-----"}, {0755, "rwxr-xr-x"}, {07777, "rwxrwxrwx"}, {0, "---------"}, {0401, "r-------x"}};
  for (const auto& m : modes) {
    record->setAccessMode(m.mode);
    EXPECT_EQ(record->dumpAccessMode(), m.text);
  }
  // The two texts differ in detail: from 3 on, apart from 5, the dump gives a bare number where
  // the description may have a word. Types 9 and 200 have no word and keep their number in both.
  struct Type {
    uint8_t vtype;
    const char* description;
    const char* dump;
  } types[] = {
      {0, "none", "nonexistent"},          {1, "regular file", "file"},          {2, "directory", "directory"},
      {3, "special(block)", "vnode(3)"},   {4, "special(char)", "vnode(4)"},     {5, "symbolic link", "link"},
      {6, "special(socket)", "vnode(6)"},  {7, "special(fifo)", "vnode(7)"},     {8, "bad", "vnode(8)"},
      {9, "special(9)", "vnode(9)"},       {200, "special(200)", "vnode(200)"},
  };
  for (const auto& t : types) {
    record->setType(t.vtype);
    EXPECT_EQ(record->typeDescription(), t.description);
    EXPECT_EQ(record->dumpType(), t.dump);
    EXPECT_EQ(record->isSymbolicLink(), t.vtype == 5);
  }
}

// Attributes of `length` value bytes each, as many as `count`.
Metadata::AttributeArray manyAttributes(size_t count, size_t length) {
  Metadata::AttributeArray attributes;
  for (size_t i = 0; i < count; ++i) {
    // The digits stand at positions 6 to 8: attribute 42 is named user.a042 and filled with q.
    // Names stay distinct for up to 1000 attributes.
    std::string name = "user.a000";
    name[6] = char('0' + i / 100 % 10);
    name[7] = char('0' + i / 10 % 10);
    name[8] = char('0' + i % 10);
    attributes.push_back(attribute(name, std::string(length, char('a' + i % 26))));
  }
  return attributes;
}

TEST(Metadata, RecordLargerThanItsFormatIsRefusedWhenMade) {
  // 100 attributes of 636 bytes fill the salad to 65506 bytes: written and read back,
  // although the size estimate lies above the limit. One byte more each is too much.
  auto fits = plainFileRecord();
  // Each attribute takes 2 + 11 + 2 + 1 + 638 + 1 = 655 bytes: object length, name, salad length,
  // id, value with its length, end byte. A hundred of them and 6 bytes of the outer salad give
  // 65506, within the 65535 that a two-byte length can hold. With 637 value bytes each the sum is
  // 65606.
  fits->setExtendedAttributes(manyAttributes(100, 636));
  const Bytes bytes = testing::assembled(*fits);
  EXPECT_EQ(loadBigEndian16(bytes.data() + plainFileFixedFields().size()), 65506);
  EXPECT_TRUE(testing::readRecord(bytes)->isEqual(*fits));

  auto tooLarge = plainFileRecord();
  tooLarge->setExtendedAttributes(manyAttributes(100, 637));
  // The buffer has room for the whole record, so the refusal comes from the format's limit and not
  // from lack of space.
  Bytes buffer(tooLarge->sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  const KLException e = testing::raised([&] { tooLarge->assembleContents(writer); });
  EXPECT_EQ(e.name(), "Data");
  EXPECT_EQ(e.reason(), "metadata record too large");
  EXPECT_EQ(e.details().at("Length").unsignedValue(), 65606u);
  EXPECT_EQ(writer.length(), 0u);  // nothing was written
}

}  // namespace
}  // namespace kavrell
