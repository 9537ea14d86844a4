/*
 * Checks that a metadata record built from an item on disk agrees with what the system reports for
 * that item, and that large attribute values can leave a record for data records and come back.
 * The first tests work on items made by LiveItems, comparing captured records with statx, the
 * attributes on disk or an earlier capture. The later ones fill records in memory and store their
 * values through a writer that only notes lengths, then through an archive. Each test makes its
 * own items or record, so none relies on another having run. Support for attributes, access lists
 * and inode flags varies with the file system, so some checks skip or narrow.
 */
#include "catalog/metadata/MetadataCapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "foundation/CalendarDate.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/testing/LiveItems.h"
#include "platform/FileFlags.h"
#include "platform/UserDatabase.h"
#include "repository/package/testing/ArchiveFixture.h"
#include "catalog/metadata/MetadataRestore.h"
#include "repository/sets/NewPackageList.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Drops the answer that tells whether the time fitted, so it suits only times the record can hold;
// the test of early dates compares with kEarliestUTCDateTime instead.
UTCDateTime utc(const timespec& time) {
  UTCDateTime value;
  TimespecToUTCDateTime(time, &value);
  return value;
}

TEST(MetadataCapture, RecordsOfLiveItemsTakeTheirMetadataAndReadBackByteForByte) {
  LiveItems items;
  for (const auto& name : LiveItems::names()) {
    SCOPED_TRACE(name);
    const std::string path = items.at(name);
    struct statx sx;
    // Without AT_SYMLINK_NOFOLLOW the expected values for "link" would be those of its target,
    // while the record describes the link itself.
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx), 0);
    auto captured = captureItem(path);

    EXPECT_EQ(captured->type(), name == "dir" ? Metadata::kTypeDirectory
                                : name == "link" ? Metadata::kTypeSymlink
                                                 : Metadata::kTypeRegular);
    EXPECT_EQ(captured->accessMode(), sx.stx_mode & 07777);
    EXPECT_EQ(captured->userID(), sx.stx_uid);
    EXPECT_EQ(captured->groupID(), sx.stx_gid);
    EXPECT_EQ(captured->contentModDateTime(), utc(kItemTime));
    EXPECT_EQ(captured->attributeModDateTime(), utc({sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec}));
    // The mask tells whether this file system gave a birth time; without the bit, stx_btime means
    // nothing and the record must carry the all-zero date.
    if (sx.stx_mask & STATX_BTIME) {
      EXPECT_EQ(captured->createDateTime(), utc({sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec}));
    } else {
      EXPECT_TRUE(captured->createDateTime().isZero());
    }
    // "dir" may well have two links or more, because subfolders count as links, yet it must not be
    // marked: metadataWithFSObject leaves folders out before it looks at the count.
    EXPECT_EQ(captured->isHardLink(), name == "hard1" || name == "hard2");
    EXPECT_EQ(captured->fileFlags(), 0u);
    EXPECT_EQ(attributesOf(*captured), attributesOnDisk(path));
    EXPECT_EQ(captured->acl() != nullptr, name == "acl" && items.aclSupported());

    // Writing, reading and writing again must give the same bytes. The comparisons after that show
    // that the reread record also counts as unchanged against the captured one, in which case no
    // description of a change is given.
    std::vector<uint8_t> bytes = recordBytes(*captured);
    auto reread = readRecord(bytes);
    EXPECT_EQ(recordBytes(*reread), bytes);
    EXPECT_TRUE(reread->isEqual(*captured));
    EXPECT_TRUE(reread->probablyUnchangedFrom(captured.get()));
    EXPECT_FALSE(reread->describeChangeFrom(captured.get()));
    EXPECT_EQ(attributesOf(*reread), attributesOnDisk(path));
    EXPECT_EQ(reread->userName(), captured->userName());
  }
}

TEST(MetadataCapture, AttributesAndAccessListsOfLiveItems) {
  LiveItems items;
  if (!items.attributesSupported()) GTEST_SKIP() << "no user extended attributes here";
  auto attrs = captureItem(items.at("attrs"));
  ASSERT_TRUE(attrs->extendedAttributeNamed("user.ten"));
  EXPECT_EQ(attrs->extendedAttributeNamed("user.ten")->length(), 10u);
  ASSERT_TRUE(attrs->extendedAttributeNamed("user.big"));
  EXPECT_EQ(attrs->extendedAttributeNamed("user.big")->length(), 1500u);
  // An item without attributes still carries the (empty) array.
  auto plain = captureItem(items.at("empty"));
  // An empty array differs from no array at all: makeWritableForPackage, for one, returns early
  // when the record has none.
  EXPECT_TRUE(plain->hasExtendedAttributeArray());

  if (!items.aclSupported()) GTEST_SKIP() << "no access control lists here";
  auto acl = captureItem(items.at("acl"));
  ASSERT_TRUE(acl->acl());
  EXPECT_NE(acl->acl()->cString().find("user:54321:r--"), std::string::npos);
  // The access list travels apart, never as an attribute.
  EXPECT_FALSE(acl->extendedAttributeNamed(ExtendedAttribute::kAccessACLName));
  // A folder's default list is its attribute; its access list is only its mode.
  auto dir = captureItem(items.at("dir"));
  EXPECT_FALSE(dir->acl());
  EXPECT_TRUE(dir->extendedAttributeNamed("system.posix_acl_default"));
}

// The changes pile up on one file, but every round captures its own "before", so a record is
// compared only with the state just ahead of that round's change.
TEST(MetadataCapture, ChangesToTheItemAreSeen) {
  LiveItems items;
  const std::string path = items.at("mode0640");
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* described;  // the start of the change description, or null for none
  } changes[] = {
      {"mode", [&] { chmod(path.c_str(), 0600); }, "mode changed; was 640, now 600"},
      {"content date",
       [&] {
         // UTIME_OMIT leaves the access time alone, and the content date moves by 1000000
         // nanoseconds, one millisecond. The seconds stay equal, so the fraction alone has to
         // reveal the change.
         timespec times[2] = {{0, UTIME_OMIT}, {kItemTime.tv_sec, kItemTime.tv_nsec + 1000000}};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "content modification date changed"},
      {"attribute", [&] { setxattr(path.c_str(), "user.new", "v", 1, 0); }, "attribute modification date changed"},
      {"flags", [&] { writeFileFlags(path, kUFNoDump); }, nullptr},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    auto before = captureItem(path);
    usleep(2000);  // the status change time must move on
    change.make();
    auto after = captureItem(path);
    EXPECT_FALSE(after->probablyUnchangedFrom(before.get()));
    auto described = after->describeChangeFrom(before.get());
    if (change.described) {
      ASSERT_TRUE(described);
      // Searching backwards from position 0 can match only at the start, so this compares a prefix
      // and leaves the rest of the text free.
      EXPECT_EQ(described->rfind(change.described, 0), 0u) << *described;
    }
    // Clears the no-dump flag set by the last round, so that the ownership check below starts from
    // a file without flags.
    writeFileFlags(path, 0);
  }
  // Giving a file to another owner takes root, so other users leave this part out. The call sets
  // the group as well, but the description is expected to name the owner alone.
  if (isRoot()) {
    auto before = captureItem(path);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    auto after = captureItem(path);
    auto described = after->describeChangeFrom(before.get());
    ASSERT_TRUE(described);
    // These texts remain for an id the user database cannot name, and the description is expected
    // to use the same words.
    std::string was = "<unknown>", now = "<unknown>";
    UserDatabase::userNameForID(kOtherOwner, was);
    UserDatabase::userNameForID(0, now);
    EXPECT_EQ(*described, "owner changed; was 1(" + was + "), now 0(" + now + ")");
  }
}

// A date before 1904 is stored as the first date the record holds, and said so; it
// comes back as that date, never as a wrapped one centuries on.
TEST(MetadataCapture, DatesBefore1904TakeTheFirstDateTheRecordHolds) {
  LiveItems items;
  const std::string path = items.at("mode0640");
  // Starts as true so that the check after the call proves the function writes false for an
  // ordinary date, not merely that it leaves the variable alone.
  bool outOfRange = true;
  metadataWithFSObject(*WBFileInfo::infoForPath(path), path, &outOfRange);
  EXPECT_FALSE(outOfRange);

  // 2177452800 seconds are 25202 days, which counted back from 1970 gives 1 January 1901, three
  // years before the first date the record can hold.
  const timespec in1901[2] = {{0, UTIME_OMIT}, {-2177452800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), in1901, 0), 0);
  auto metadata = metadataWithFSObject(*WBFileInfo::infoForPath(path), path, &outOfRange);
  EXPECT_TRUE(outOfRange);
  EXPECT_EQ(metadata->contentModDateTime(), kEarliestUTCDateTime);
  // The earliest date lies 15259 nanoseconds after the start of the record's calendar, not on it,
  // which keeps it apart from the all-zero date that means none.
  EXPECT_EQ(metadata->contentModDate(), PlistDate(std::chrono::seconds(-kUTCDateTimeEpochOffset)) +
                                            std::chrono::nanoseconds(15259));

  // Moves the file to the present first, so that the date found at the end can only have come from
  // the restore.
  const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
  const int folder = open(items.folder().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(restoreAttributesAt(*metadata, folder, "mode0640", path, nullptr));
  close(folder);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only whole seconds are compared: the 15259 nanoseconds of the earliest date fall within the
  // same second.
  EXPECT_EQ(info.st_mtim.tv_sec, -kUTCDateTimeEpochOffset);
}

TEST(MetadataCapture, InodeFlagsAreRecordedButNeverTheCompressionBit) {
  LiveItems items;
  const std::string path = items.at("hundredk");
  // Setting the flag also serves as the probe for support. It is cleared again right after the
  // capture, since the record already holds its own copy.
  if (writeFileFlags(path, kUFNoDump) != 0) GTEST_SKIP() << "the file system keeps no inode flags";
  auto captured = captureItem(path);
  writeFileFlags(path, 0);
  EXPECT_EQ(captured->fileFlags(), kUFNoDump);
  EXPECT_FALSE(captured->hfsCompressed());
}

TEST(MetadataCapture, DisplayInformationFromTheServiceOrHistory) {
  LiveItems items;
  auto item = WBFileInfo::infoForPath(items.at("dir"));
  auto metadata = metadataWithFSObject(*item);
  // Nothing answered: nothing changes.
  captureDisplayInfoForObject(*metadata, *item, std::nullopt, 0, std::nullopt);
  EXPECT_FALSE(metadata->storedDisplayInfo());
  // A plain item shown by its own name stores nothing.
  captureDisplayInfoForObject(*metadata, *item, std::nullopt, kItemInfoIsPlainFile, std::nullopt);
  // The flags are not zero, so captureDisplayInfoForObject gets past its early return here; the
  // empty result is decided later, when the display information is made or set.
  EXPECT_FALSE(metadata->storedDisplayInfo());
  // With no shown name given, the item's own name takes its place; the container flag and the kind
  // are what make this worth storing.
  captureDisplayInfoForObject(*metadata, *item, std::nullopt, kItemInfoIsContainer, std::string("Folder"));
  ASSERT_TRUE(metadata->storedDisplayInfo());
  EXPECT_TRUE(metadata->displayInfo()->isContainer());
  EXPECT_EQ(metadata->documentKind(), "Folder");

  auto later = metadataWithFSObject(*item);
  captureDisplayInfoFromHistory(*later, nullptr);
  EXPECT_FALSE(later->storedDisplayInfo());
  captureDisplayInfoFromHistory(*later, metadata.get());
  EXPECT_TRUE(later->storedDisplayInfo()->isEqual(*metadata->storedDisplayInfo()));
  EXPECT_EQ(later->documentKind(), "Folder");
}

TEST(MetadataCapture, MissingItemRaises) {
  LiveItems items;
  // An information object can be had for a path that holds nothing; the failure appears only when
  // metadataWithFSObject asks it for attributes.
  auto item = WBFileInfo::infoForPath(items.at("gone"));
  try {
    metadataWithFSObject(*item);
    ADD_FAILURE() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "failed to get attributes");
  }
}

// ---- Moving large values out of the record ----

class ListContainer : public NewListContainer {
 public:
  // Reached only if a value's list of data records is written apart. The longest list in these
  // tests has three entries, for 70000 bytes, so a call is a failure whatever it returns.
  uint32_t writeListRecord(const std::vector<uint8_t>&, int, bool) override {
    ADD_FAILURE() << "lists this short stay inline";
    return 0;
  }
};

// The total is checked before a pass, not after each value, so a pass takes every value that
// reaches its threshold. With four values of 1800, storing two at 1024 would leave 3600, well
// within 6144, yet all four go. The first case adds up to 6100 and never starts a pass.
TEST(MetadataCapture, LargeAttributeValuesMoveIntoDataRecords) {
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
    std::vector<bool> stored;
    // A value is cut into pieces of at most 32768 bytes: 70000 gives 32768 + 32768 + 4464.
    std::vector<size_t> pieces;  // the data records written, in order
  } cases[] = {
      {"small values stay", {100, 2000, 4000}, {false, false, false}, {}},
      // 7200 bytes: nothing at 4096 or 2048, all four at 1024.
      {"four of 1800", {1800, 1800, 1800, 1800}, {true, true, true, true}, {1800, 1800, 1800, 1800}},
      {"one of 7000", {7000}, {true}, {7000}},
      {"one of 70000", {70000, 10}, {true, false}, {32768, 32768, 4464}},
      // 6000 + 300 + 300 = 6600: the large one leaves first and the rest fits.
      {"larger first", {300, 6000, 300}, {false, true, false}, {6000}},
      // Values under 256 bytes never leave, however many.
      {"many small", std::vector<size_t>(30, 255), std::vector<bool>(30, false), {}},
      // 25 x 300 = 7500: the pass at 256 takes them all.
      {"many at 300", std::vector<size_t>(25, 300), std::vector<bool>(25, true), std::vector<size_t>(25, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata metadata;
    Metadata::AttributeArray attributes;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      attributes.push_back(std::make_shared<ExtendedAttribute>("user.a" + std::to_string(i),
                                                               ExtendedAttribute::Value(c.lengths[i], uint8_t(i))));
    }
    metadata.setExtendedAttributes(attributes);
    ListContainer container;
    std::vector<size_t> pieces;
    uint32_t next = 100;
    // This writer keeps nothing: it notes each length, reports it as fully written and answers a
    // fresh number for each data record. The returned total must therefore equal the sum of the
    // pieces.
    uint64_t written = writeOverflowExtendedAttributesForPackage(
        metadata, &container, [&](const uint8_t*, size_t length, uint64_t* out) {
          pieces.push_back(length);
          *out = length;
          return next++;
        });
    EXPECT_EQ(pieces, c.pieces);
    uint64_t total = 0;
    for (size_t piece : pieces) total += piece;
    EXPECT_EQ(written, total);
    size_t storedCount = 0;
    for (size_t i = 0; i < attributes.size(); ++i) {
      // The local array points to the same attribute objects as the record, so the move into data
      // records shows here as well.
      EXPECT_EQ(!attributes[i]->inByteStream(), c.stored[i]) << i;
      storedCount += c.stored[i];
    }
    // The values are recounted before the threshold is tested for the end of the loop. That order
    // matters for "many at 300": all 25 leave in the last pass, at 256, and only the recount at
    // 128 sees them.
    EXPECT_EQ(metadata.overflowExtendedAttributesCount(), storedCount);
    // What is left fits the record, and the stored values stay readable in memory.
    EXPECT_NO_THROW(recordBytes(metadata));
    EXPECT_EQ(attributes[0]->length(), c.lengths[0]);
  }
}

TEST(MetadataCapture, WritableCopiesForANewRecord) {
  Metadata metadata;
  auto inline1 = std::make_shared<ExtendedAttribute>("user.x", ExtendedAttribute::Value{1, 2});
  metadata.setExtendedAttributes(Metadata::AttributeArray{inline1});
  ListContainer container;
  makeWritableForPackage(metadata, &container, 0);
  ASSERT_EQ(metadata.extendedAttributes().size(), 1u);
  EXPECT_EQ(metadata.extendedAttributes()[0], inline1);  // already writable: itself
  // A record without an array must stay without one; copying an empty list into it would turn "not
  // captured" into "captured, none found".
  Metadata none;
  makeWritableForPackage(none, &container, 0);
  EXPECT_FALSE(none.hasExtendedAttributeArray());
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

class MetadataArchiveTest : public testing::ArchiveFixture {};

// The values add up to 77100 bytes. The pass at 4096 takes the two large ones, and the 100 bytes
// left end the loop, hence a count of two.
TEST_F(MetadataArchiveTest, StoredValuesComeBackFromTheArchive) {
  auto package = openForCapture();
  Metadata metadata;
  metadata.setType(Metadata::kTypeRegular);
  const auto small = randomBlock(100, 1), big = randomBlock(7000, 2), huge = randomBlock(70000, 3);
  metadata.setExtendedAttributes(Metadata::AttributeArray{
      std::make_shared<ExtendedAttribute>("user.small", small),
      std::make_shared<ExtendedAttribute>("user.big", big),
      std::make_shared<ExtendedAttribute>("user.huge", huge),
  });
  ListContainer container;
  EXPECT_GT(writeOverflowExtendedAttributesForPackage(metadata, &container, *package), 0u);
  EXPECT_EQ(metadata.overflowExtendedAttributesCount(), 2u);

  const std::vector<uint8_t> bytes = recordBytes(metadata);
  EXPECT_LT(bytes.size(), 1000u);  // the large values left the record
  auto reread = readRecord(bytes);
  EXPECT_EQ(recordBytes(*reread), bytes);
  // A reread record knows the attribute but not its value, which stays null until
  // reassembleExtendedAttributes fetches it from the data records.
  EXPECT_FALSE(reread->extendedAttributeNamed("user.huge")->data());

  // Reads through the package's own store before finish() is called, so the stored values must be
  // readable while the package is still open.
  reassembleExtendedAttributes(*reread, package->packageStore()->packageSource());
  EXPECT_EQ(*reread->extendedAttributeNamed("user.small")->data(), small);
  EXPECT_EQ(*reread->extendedAttributeNamed("user.big")->data(), big);
  EXPECT_EQ(*reread->extendedAttributeNamed("user.huge")->data(), huge);
  package->finish();
  package->close();
}

}  // namespace
}  // namespace kavrell
