/*
 * Checks volume identifiers from the outside: exact bytes of the byte form, damaged input, the
 * matching rule case by case, text forms, hashing, the keyed archive and a live volume. Most tests
 * start from Fields, build an identifier and compare what its methods answer with literal values.
 * The data-UUID cache is shared by all tests in the process and is not emptied between them, so
 * tests whose result depends on its contents use freshly generated UUIDs.
 */
#include "catalog/layer/VolumeIdentifier.h"

#include <gtest/gtest.h>

#include "foundation/WBVolumeInfo.h"
#include "platform/KeyedArchiver.h"
#include "platform/Uuid.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hexBytes;
using testing::textBytes;
using Fields = VolumeIdentifier::Fields;

// Upper case on purpose: the matching and hash tests set it against the same UUID in lower case.
constexpr const char* kUUID = "0F3C2A6E-54B1-4C1D-9A7E-1234567890AB";

// Reads one identifier and, on request, reports how many bytes it left unread. Errors from damaged
// bytes pass through to the caller, which expectDataBad relies on.
std::shared_ptr<VolumeIdentifier> readVolume(const Bytes& bytes, size_t* left = nullptr) {
  std::shared_ptr<VolumeIdentifier> volume;
  size_t remaining = testing::readFrom(bytes, [&](ByteStreamReader& r) { volume = std::make_shared<VolumeIdentifier>(r); });
  if (left) *left = remaining;
  return volume;
}

// Sets every field, with values that show up mistakes in the byte form: the date bytes all differ,
// the size needs more than 32 bits, and one file-system ID value is negative.
Fields fullFields() {
  Fields f;
  f.name = "Data";
  f.createDate = {0x0001, 0x02030405, 0x0607};
  f.size = 0x100000000ULL;
  f.uuid = kUUID;
  f.dataUUID = "DATA-UUID";
  f.clientNumber = 42;
  f.sessionNumber = 7;
  f.filesystemID = {0x11, -2};
  return f;
}

// A UUID text no other test uses, for the process-wide data-UUID cache.
std::string freshUUID() { return Uuid::generate().text(); }

TEST(VolumeIdentifier, ByteFormFollowsTheTable) {
  // 93 bytes in all. 0024 is the UUID's length of 36, FFFFFFFE is the file-system ID value -2, and
  // 0009 is the length of "DATA-UUID".
  const Bytes golden = concat({hexBytes("FFFF"                 // no legacy name
                                        "0001 02030405 0607"   // creation date
                                        "00000001 00000000"    // size
                                        "0000"                 // reserved
                                        "00000007 0000002A"    // session, client
                                        "0001"                 // a data-volume UUID follows
                                        "0004"),
                               textBytes("Data"), hexBytes("0024"), textBytes(kUUID),
                               hexBytes("00000011 FFFFFFFE 0009"), textBytes("DATA-UUID")});
  VolumeIdentifier volume(fullFields());
  EXPECT_EQ(testing::bytesOf(volume), golden);
  // The estimate is exact here, since every optional text is present.
  EXPECT_EQ(volume.sizeEstimate(), golden.size());

  // Starts at a value other than the expected 0, so the check below proves that the count was
  // really set.
  size_t left = 99;
  auto back = readVolume(golden, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(back->name(), "Data");
  EXPECT_EQ(back->createDate(), (UTCDateTime{1, 0x02030405, 0x0607}));
  EXPECT_EQ(back->size(), 0x100000000ULL);
  EXPECT_EQ(back->sessionNumber(), 7u);
  EXPECT_EQ(back->clientSerialNumber(), 42u);
  EXPECT_EQ(back->UUID(), kUUID);
  EXPECT_EQ(back->cUUID(), kUUID);
  EXPECT_EQ(back->dataUUID(), "DATA-UUID");
  EXPECT_EQ(back->filesystemID(), (VolumeIdentifier::FilesystemID{0x11, -2}));
  // Writing the identifier just read must give the same bytes, so nothing is lost or altered on
  // the way in.
  EXPECT_EQ(testing::bytesOf(*back), golden);
  // Reading it put its pair into the cache.
  EXPECT_EQ(VolumeIdentifier::cachedDataUUID(kUUID), "DATA-UUID");

  // Without UUIDs or name: the flag is clear and the texts are none.
  VolumeIdentifier bare(Fields{});
  // The 42 bytes end with the file-system ID: the absent name and UUID each still take an FFFF
  // length word, while the data-volume UUID takes no bytes at all.
  EXPECT_EQ(testing::bytesOf(bare), hexBytes("FFFF 0000 00000000 0000 0000000000000000 0000 00000000 00000000"
                                             "0000 FFFF FFFF 00000000 00000000"));
}

TEST(VolumeIdentifier, LegacyByteFormEndsAfterTheClient) {
  // A present first string selects the legacy form, so reading stops after the client number 9. EE
  // stands for whatever follows in a stream and must stay unread.
  const Bytes legacy = concat({hexBytes("0004"), textBytes("OldV"),
                               hexBytes("0000 7FFFFFFF 8000  0000000000001000  0000  00000003 00000009  EE")});
  size_t left = 0;
  auto volume = readVolume(legacy, &left);
  EXPECT_EQ(left, 1u);  // the trailing byte is not the identifier's
  EXPECT_EQ(volume->name(), "OldV");
  EXPECT_EQ(volume->createDate(), (UTCDateTime{0, 0x7FFFFFFF, 0x8000}));
  EXPECT_EQ(volume->size(), 0x1000u);
  EXPECT_EQ(volume->sessionNumber(), 3u);
  EXPECT_EQ(volume->clientSerialNumber(), 9u);
  // The legacy form carries neither value, so both keep their defaults.
  EXPECT_FALSE(volume->cUUID());
  EXPECT_EQ(volume->filesystemID(), (VolumeIdentifier::FilesystemID{0, 0}));
}

TEST(VolumeIdentifier, DamagedByteFormIsBadData) {
  const Bytes good = testing::bytesOf(*std::make_shared<VolumeIdentifier>(fullFields()));
  // Cuts the form at each length from 0 to 92, inside values as well as between them. At 82 bytes
  // everything up to the file-system ID is whole, but the flag still promises a data-volume UUID.
  for (size_t length = 0; length < good.size(); ++length)
    testing::expectDataBad([&] { readVolume(Bytes(good.begin(), good.begin() + long(length))); });
  // A C-string length beyond the limit.
  Bytes overlong = good;
  // Offset 36 is 28 bytes up to the end of the client number, 2 of flags, 2 of name length and 4
  // of "Data". The length becomes 0x7F24, or 32548, instead of 36.
  overlong[36] = 0x7F;  // high byte of the C-string length
  testing::expectDataBad([&] { readVolume(overlong); });
}

TEST(VolumeIdentifier, MatchingRule) {
  // Each side starts with the same name, size and date and changes only what its case is about.
  // Two sides with different UUIDs would therefore match by name and size if the UUIDs did not
  // decide.
  auto with = [](std::function<void(Fields&)> change) {
    Fields f;
    f.name = "Data";
    f.size = 1000;
    f.createDate = {0, 100, 0};
    change(f);
    return VolumeIdentifier(f);
  };
  const std::string lower = "0f3c2a6e-54b1-4c1d-9a7e-1234567890ab";
  struct Case {
    const char* what;
    VolumeIdentifier a, b;
    bool match;
  };
  // In the case without data-volume UUIDs, the last digit becomes c, which differs from B in
  // either case. An entry for kUUID left in the cache by another test cannot alter the result,
  // because the other UUID has none and both are needed.
  const Case cases[] = {
      {"re-mounted with another file-system ID: same UUID", with([&](Fields& f) { f.uuid = kUUID; f.filesystemID = {1, 1}; }),
       with([&](Fields& f) { f.uuid = kUUID; f.filesystemID = {2, 2}; }), true},
      {"UUID texts differing in case", with([&](Fields& f) { f.uuid = kUUID; }), with([&](Fields& f) { f.uuid = lower; }), true},
      {"same session: file-system IDs decide, even with equal UUIDs",
       with([&](Fields& f) { f.uuid = kUUID; f.sessionNumber = 4; f.filesystemID = {1, 1}; }),
       with([&](Fields& f) { f.uuid = kUUID; f.sessionNumber = 4; f.filesystemID = {2, 2}; }), false},
      {"same session and file-system ID, other UUIDs",
       with([&](Fields& f) { f.uuid = kUUID; f.sessionNumber = 4; f.filesystemID = {1, 1}; }),
       with([&](Fields& f) { f.uuid = "other"; f.sessionNumber = 4; f.filesystemID = {1, 1}; }), true},
      {"different clients never match", with([&](Fields& f) { f.uuid = kUUID; f.clientNumber = 1; }),
       with([&](Fields& f) { f.uuid = kUUID; f.clientNumber = 2; }), false},
      {"one client unknown", with([&](Fields& f) { f.uuid = kUUID; f.clientNumber = 1; }),
       with([&](Fields& f) { f.uuid = kUUID; }), true},
      {"other UUIDs, same data-volume UUID ignoring case",
       with([&](Fields& f) { f.uuid = "SYSTEM-1"; f.dataUUID = "ab-cd"; }),
       with([&](Fields& f) { f.uuid = "SYSTEM-2"; f.dataUUID = "AB-CD"; }), true},
      {"other UUIDs, no data-volume UUIDs", with([&](Fields& f) { f.uuid = kUUID; }),
       with([&](Fields& f) { f.uuid = lower.substr(0, 35) + "c"; }), false},
      {"no UUIDs, equal size, same name", with([](Fields& f) { f.createDate = {0, 1, 0}; }), with([](Fields&) {}), true},
      {"no UUIDs, equal size, same date", with([](Fields& f) { f.name = "Other"; }), with([](Fields&) {}), true},
      {"no UUIDs, equal size, nothing else", with([](Fields& f) { f.name = "Other"; f.createDate = {0, 1, 0}; }),
       with([](Fields&) {}), false},
      {"one UUID only: by name and size", with([&](Fields& f) { f.uuid = kUUID; }), with([](Fields&) {}), true},
      {"sizes differ, one unknown, same name", with([](Fields& f) { f.size = 0; }), with([](Fields&) {}), true},
      {"sizes differ, one unknown, other name", with([](Fields& f) { f.size = 0; f.name = "Other"; }),
       with([](Fields&) {}), false},
      {"sizes differ, both known", with([](Fields& f) { f.size = 5; }), with([](Fields&) {}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.matchesVolumeID(c.b), c.match) << c.what;
    // The rule must not depend on which side is asked, so each case runs in both directions.
    EXPECT_EQ(c.b.matchesVolumeID(c.a), c.match) << c.what << " (reversed)";
    // The cast picks the overload for PlistObject, which has to find the type at run time; without
    // it the direct overload would be called.
    EXPECT_EQ(c.a.isEqual(static_cast<const PlistObject&>(c.b)), c.match) << c.what;
  }
}

TEST(VolumeIdentifier, DataVolumeUUIDIsBorrowedFromTheCache) {
  // Fresh values, because an entry left by another test could make the first comparison below
  // succeed.
  const std::string system = freshUUID(), otherSystem = freshUUID(), data = freshUUID();
  Fields a;
  a.uuid = system;
  a.dataUUID = data;
  Fields b;
  b.uuid = otherSystem;
  VolumeIdentifier withData(a), without(b);
  // The second volume's data-volume UUID is still unknown here, so there is nothing to set against
  // the first one's.
  EXPECT_FALSE(withData.matchesVolumeID(without));
  // Another identifier of the second volume, seen elsewhere, knew its data volume.
  Fields seen = b;
  seen.dataUUID = data;
  // The temporary is gone at once, but its constructor has queued the pair, and the lookup inside
  // the next comparison waits for the queue, so no delay is needed. With parentheses instead of
  // braces this line would declare a variable named seen.
  VolumeIdentifier{seen};
  EXPECT_TRUE(withData.matchesVolumeID(without));
  EXPECT_EQ(VolumeIdentifier::cachedDataUUID(otherSystem), data);
}

TEST(VolumeIdentifier, IdentifiersGivenAsTexts) {
  // Has 36 permitted characters but a single hyphen in an odd place; it is taken as a UUID because
  // only length and alphabet count.
  const std::string uuid36 = "0123456789abcdefABCDEF-0123456789abc";
  ASSERT_EQ(uuid36.size(), 36u);
  struct Case {
    std::string text;
    bool takenAsUUID;
  };
  // The two near misses fail for different reasons: one is 35 characters long, the other has the
  // right length but ends in G.
  const Case cases[] = {{kUUID, true}, {uuid36, true}, {std::string(kUUID).substr(1), false},
                        {std::string(kUUID).substr(0, 35) + "G", false}, {"Macintosh HD", false}};
  for (const Case& c : cases) {
    VolumeIdentifierRef volume = VolumeIdentifier::volumeWithIdentifier(PlistValue(c.text));
    ASSERT_TRUE(volume);
    // The text becomes the name in every case, even when it is taken as a UUID too.
    EXPECT_EQ(volume->name(), c.text);
    EXPECT_EQ(volume->UUID().has_value(), c.takenAsUUID) << c.text;
    if (c.takenAsUUID) {
      EXPECT_EQ(*volume->UUID(), c.text);
    }
  }
  // A number is neither an object nor a text, so there is no identifier to give.
  EXPECT_FALSE(VolumeIdentifier::volumeWithIdentifier(PlistValue(42)));
  VolumeIdentifierRef existing = VolumeIdentifier::makeWithName("x");
  // Compares pointers: the very same object comes back, not an equal one.
  EXPECT_EQ(VolumeIdentifier::volumeWithIdentifier(PlistValue(PlistObjectRef(existing))), existing);
}

TEST(VolumeIdentifier, CopiesLeaveTheCaptureBehind) {
  // Begins with session 7, client 42 and a file-system ID set, so the zeros below show that copy
  // dropped them.
  VolumeIdentifier volume(fullFields());
  VolumeIdentifierRef copy = volume.copy();
  EXPECT_EQ(copy->sessionNumber(), 0u);
  EXPECT_EQ(copy->clientSerialNumber(), 0u);
  EXPECT_EQ(copy->filesystemID(), (VolumeIdentifier::FilesystemID{0, 0}));
  EXPECT_EQ(copy->name(), "Data");
  EXPECT_EQ(copy->UUID(), kUUID);
  EXPECT_EQ(copy->dataUUID(), "DATA-UUID");
  EXPECT_EQ(copy->size(), volume.size());
  EXPECT_EQ(copy->createDate(), volume.createDate());
}

TEST(VolumeIdentifier, TextForms) {
  Fields f;
  f.filesystemID = {0x1a, 0x12345};
  // 1a is padded to four digits, while 12345 keeps its fifth.
  EXPECT_EQ(VolumeIdentifier(f).syntheticUUID(), "FSID-001a-12345");
  EXPECT_EQ(VolumeIdentifier(fullFields()).syntheticUUID(), kUUID);

  Fields d = fullFields();
  d.size = 2048;
  d.createDate = {1, 2, 0};
  // File-system ID values print unsigned, so -2 becomes 4294967294. The date {1, 2, 0} gives 1 *
  // 4294967296 + 2 seconds, and 2048 bytes give 2K.
  EXPECT_EQ(VolumeIdentifier(d).description(),
            std::string("Data(") + kUUID + "|DATA-UUID,client=42,sess=7,volID=17/4294967294,size=2K,created=4294967298)");
  // Missing texts print as (null), and the bar before the data-volume UUID disappears together
  // with it.
  EXPECT_EQ(VolumeIdentifier(Fields{}).description(), "(null)((null),client=0,sess=0,volID=0/0,size=0K,created=0)");
}

TEST(VolumeIdentifier, HashAgreesWithUUIDEquality) {
  Fields a, b;
  a.uuid = kUUID;
  b.uuid = "0f3c2a6e-54b1-4c1d-9a7e-1234567890ab";
  // A different size shows that the size plays no part in the hash once there is a UUID.
  b.size = 77;
  EXPECT_EQ(VolumeIdentifier(a).hash(), VolumeIdentifier(b).hash());
  Fields c;
  c.size = 77;
  // Without a UUID the size itself is the hash.
  EXPECT_EQ(VolumeIdentifier(c).hash(), 77u);
}

TEST(VolumeIdentifier, KeyedArchiveCarriesTheVolumeButNotTheCapture) {
  Fields f = fullFields();
  f.createDate = {0xFFFF, 0x80000001, 0xFFFF};  // values beyond the signed 32-bit range of the keys
  // Fresh UUIDs make the cache check at the end meaningful: only identifiers of this test can have
  // entered the pair.
  f.uuid = freshUUID();
  f.dataUUID = freshUUID();
  const PlistData archive = VolumeIdentifier::archivedData(std::make_shared<const VolumeIdentifier>(f));
  VolumeIdentifierRef back = VolumeIdentifier::unarchived(archive);
  EXPECT_EQ(back->name(), "Data");
  // Shows that the low seconds come back whole although 0x80000001 travels as a negative number.
  EXPECT_EQ(back->createDate(), f.createDate);
  EXPECT_EQ(back->size(), f.size);
  EXPECT_EQ(back->UUID(), f.uuid);
  EXPECT_EQ(back->dataUUID(), f.dataUUID);
  // Session, client and file-system ID are not coded, so they come back as 0.
  EXPECT_EQ(back->sessionNumber(), 0u);
  EXPECT_EQ(back->clientSerialNumber(), 0u);
  EXPECT_EQ(back->filesystemID(), (VolumeIdentifier::FilesystemID{0, 0}));
  EXPECT_EQ(VolumeIdentifier::cachedDataUUID(*f.uuid), f.dataUUID);

  // The first input breaks off after six bytes; the second is a proper archive, but its root is a
  // number and not an identifier.
  testing::expectDataBad([] { VolumeIdentifier::unarchived(PlistData{'b', 'p', 'l', 'i', 's', 't'}); });
  testing::expectDataBad([] { VolumeIdentifier::unarchived(KeyedArchiver::archivedData(PlistValue(12))); });
}

TEST(VolumeIdentifier, LiveVolumeIsFoundAgain) {
  testing::TemporaryFolder folder;
  WBVolumeInfoRef live = WBVolumeInfo::volumeInfoForPath(folder.path());
  // The second identifier comes from volume information fetched anew, so equal UUIDs show that the
  // derivation is repeatable and not tied to one object.
  VolumeIdentifier first(*live), second(*WBVolumeInfo::volumeInfoForPath(folder.path()));
  ASSERT_TRUE(first.UUID());
  EXPECT_EQ(first.UUID(), second.UUID());
  EXPECT_TRUE(first.matchesVolumeID(second));
  EXPECT_EQ(first.UUID(), VolumeIdentifier::identityUUIDOfVolume(*live));
  EXPECT_EQ(first.name(), live->name());
  EXPECT_EQ(first.size(), live->totalBytes());

  // Searches the volumes really mounted on the machine, so the one holding the temporary folder
  // has to be among the browsable ones.
  WBVolumeInfoRef found = first.closestOnlineVolume();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path(), live->path());
  // By name alone when there is no UUID; nothing for a name no volume has.
  found = VolumeIdentifier(live->name()).closestOnlineVolume({live});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path(), live->path());
  // Neither name nor creation date agrees with the only candidate, so it is passed over before its
  // size is scored.
  EXPECT_FALSE(VolumeIdentifier("no volume has this name").closestOnlineVolume({live}));
}

}  // namespace
}  // namespace kavrell
