// File-system event bookmarks: both record versions byte for byte, names that are not
// UTF-8, the dependent-date rule, damaged records, path coverage and combination.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "catalog/layer/FileSystemEventsBookmark.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using namespace std::chrono;

// 978307200 is the start of 2001 in UTC, counted from 1970. The half second makes the fraction
// field of the stored date non-zero.
const PlistDate kMade = PlistDate(seconds(978307200)) + milliseconds(500);
const PlistDate kFullScan = PlistDate(seconds(978307200 - 86400));
// A stored date is 48 bits of seconds since 1904 and 16 bits of fraction. 0xB6757900 is
// 3061152000, which is 978307200 plus the 2082844800 seconds from 1904 to 1970, and 0x8000 is half
// of 65536.
#define MADE_BYTES 0x00, 0x00, 0xB6, 0x75, 0x79, 0x00, 0x80, 0x00
// 86400 seconds less than the date above, with no fraction.
#define FULL_SCAN_BYTES 0x00, 0x00, 0xB6, 0x74, 0x27, 0x80, 0x00, 0x00
#define UUID_BYTES 0x00, 0x06, 'U', 'U', 'I', 'D', '-', '1'
#define EVENT_BYTES 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08
// An array starts with a two-byte count, here 2, and each string with a two-byte length, here 6
// and 4.
#define PATH_BYTES 0x00, 0x02, 0x00, 0x06, 'U', 's', 'e', 'r', 's', '/', 0x00, 0x04, 'o', 'p', 't', '/'

// Decodes one whole record. The bytes are handed over with a shared owner, and the check on the
// remainder catches a field that the reader leaves behind.
FileSystemEventsBookmark read(const Bytes& bytes) {
  auto holder = std::make_shared<const Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  FileSystemEventsBookmark bookmark(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return bookmark;
}

FileSystemEventsBookmark dependentBookmark() {
  FileSystemEventsBookmark bookmark("UUID-1", 0x0102030405060708, {"Users/", "opt/"}, kMade);
  bookmark.setDependentDate(kFullScan);
  return bookmark;
}

TEST(FileSystemEventsBookmarkTest, BothVersionsHaveTheirStoredFormAndReadBack) {
  struct Case {
    const char* name;
    Strings ignored;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"version 0", {}, {UUID_BYTES, EVENT_BYTES, MADE_BYTES, FULL_SCAN_BYTES, PATH_BYTES}},
      {"version 1",
       {"opt/"},
       {0x00, 0x01, 'A', UUID_BYTES, EVENT_BYTES, MADE_BYTES, FULL_SCAN_BYTES, PATH_BYTES, 0x00, 0x01, 0x00, 0x04, 'o',
        'p', 't', '/'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSystemEventsBookmark made = dependentBookmark();
    made.setIgnoredPaths(c.ignored);
    EXPECT_EQ(made.byteStreamVersion(), c.ignored.empty() ? 0 : 1);
    EXPECT_EQ(testing::assembled(made), c.bytes);
    // Reading starts from the literal bytes rather than from the writer's output, so an error made
    // alike by writer and reader would still show.
    FileSystemEventsBookmark back = read(c.bytes);
    EXPECT_EQ(back.volumeUUID(), "UUID-1");
    EXPECT_EQ(back.lastEvent(), 0x0102030405060708u);
    EXPECT_EQ(back.timestamp(), kMade);
    EXPECT_EQ(back.dependentDate(), kFullScan);
    EXPECT_EQ(back.paths(), (Strings{"Users/", "opt/"}));
    EXPECT_EQ(back.ignoredPaths(), c.ignored);
    EXPECT_EQ(testing::assembled(back), c.bytes);
  }
}

TEST(FileSystemEventsBookmarkTest, PathsThatAreNotUTF8RoundTripExactly) {
  // The six bytes are "caf", 0xE9, "/" and 0xFF. 0xE9 would need continuation bytes after it and
  // 0xFF never occurs in UTF-8, so a conversion that replaced bad bytes would change the path.
  const std::string odd = std::string("caf\xE9/\xFF", 6) + "/";
  FileSystemEventsBookmark made("UUID-1", 7, {odd, "ok/"}, kMade);
  made.setIgnoredPaths({odd});
  FileSystemEventsBookmark back = read(testing::assembled(made));
  EXPECT_EQ(back.paths(), (Strings{odd, "ok/"}));
  EXPECT_EQ(back.ignoredPaths(), Strings{odd});
}

TEST(FileSystemEventsBookmarkTest, DependsOnAnEarlierLayerWhenTheDatesDiffer) {
  // No time is given, so the default argument is evaluated once and the same instant serves as
  // both dates.
  FileSystemEventsBookmark own("UUID-1", 1, {"/"});
  EXPECT_FALSE(own.isDependent());
  EXPECT_EQ(own.dependentDate(), own.timestamp());
  EXPECT_TRUE(dependentBookmark().isDependent());
  FileSystemEventsBookmark undated = own;
  undated.setDependentDate(std::nullopt);
  // A missing date differs from a present one, so removing only the dependent date makes the
  // bookmark dependent.
  EXPECT_TRUE(undated.isDependent());
  // Neither date stored: equal, so not dependent.
  const FileSystemEventsBookmark none = read({UUID_BYTES, EVENT_BYTES, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Of the eighteen 0xFF bytes, sixteen are the two missing dates and the last two stand for a
  // missing array, which reads as no path list rather than an empty one.
  EXPECT_FALSE(none.timestamp());
  EXPECT_FALSE(none.isDependent());
  EXPECT_FALSE(none.pathList());
}

TEST(FileSystemEventsBookmarkTest, DamagedRecordsAreDataFailures) {
  FileSystemEventsBookmark made = dependentBookmark();
  made.setIgnoredPaths({"opt/"});
  const Bytes bytes = testing::assembled(made);
  // The third record declares a path of 0x2001, that is 8193, bytes and then ends.
  std::vector<Bytes> damaged = {
      {0xFF, 0xFF, EVENT_BYTES, MADE_BYTES, MADE_BYTES, PATH_BYTES},               // no volume UUID
      {0x00, 0x01, 'A', 0xFF, 0xFF, EVENT_BYTES, MADE_BYTES, MADE_BYTES, PATH_BYTES},  // none after the marker
      {UUID_BYTES, EVENT_BYTES, MADE_BYTES, MADE_BYTES, 0x00, 0x01, 0x20, 0x01},  // an over-long path
  };
  // Adds every proper prefix of the 59-byte record, from 0 to 58 bytes. As it is version 1, the
  // longer cuts fall in the ignored paths, which the marker makes compulsory.
  for (size_t length = 0; length < bytes.size(); ++length) damaged.emplace_back(bytes.begin(), bytes.begin() + long(length));
  for (const auto& record : damaged) {
    try {
      // The constructor is expected to throw, so the check for leftover bytes inside read is not
      // reached. A record that is accepted is reported and the loop goes on.
      read(record);
      ADD_FAILURE() << "no exception for " << record.size() << " bytes";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data);
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.reason();
    }
  }
}

TEST(FileSystemEventsBookmarkTest, PathCoverage) {
  struct Case {
    Strings within;
    Strings paths;
    bool covered;
  };
  // The table holds the edges of the rule: no paths to cover is true even with nothing watched,
  // the empty string is a prefix of everything, a path covers itself, and a child does not cover
  // its parent. In the last row one uncovered path is enough to fail the list.
  const Case cases[] = {
      {{"/"}, {"Users/me/", "opt/"}, true},
      {{}, {}, true},
      {{"Users/"}, {}, true},
      {{}, {"Users/"}, false},
      {{""}, {"anything/"}, true},
      {{"Users/"}, {"Users/me/", "Users/"}, true},
      {{"Users/me/"}, {"Users/"}, false},
      {{"Users/", "opt/"}, {"opt/local/", "Users/me/"}, true},
      {{"Users/", "opt/"}, {"opt/local/", "var/"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSystemEventsBookmark::pathsContainsPaths(c.within, c.paths), c.covered)
        << ::testing::PrintToString(c.within) << " " << ::testing::PrintToString(c.paths);
    // The same row goes through the member function, with `within` as the watched paths, so both
    // entry points must agree.
    EXPECT_EQ(FileSystemEventsBookmark("U", 1, c.within, kMade).containsAllPaths(c.paths), c.covered);
  }

  FileSystemEventsBookmark withIgnored("U", 1, {"Users/", "opt/"}, kMade);
  withIgnored.setIgnoredPaths({"Users/me/Caches/"});
  EXPECT_TRUE(withIgnored.containsIgnoredPath("Users/me/"));
  EXPECT_TRUE(withIgnored.containsIgnoredPath("opt/local/"));
  EXPECT_FALSE(withIgnored.containsIgnoredPath("Users/me/Caches/"));
  EXPECT_FALSE(withIgnored.containsIgnoredPath("Users/me/Caches/deeper/"));
  EXPECT_FALSE(withIgnored.containsIgnoredPath("var/"));
  // Ignoring "/" rules out every path, including those that are watched.
  withIgnored.setIgnoredPaths({"/"});
  EXPECT_FALSE(withIgnored.containsIgnoredPath("opt/"));
}

TEST(FileSystemEventsBookmarkTest, CombinationForMergedLayers) {
  using Ref = FileSystemEventsBookmark::ConstRef;
  const PlistDate older = kMade - hours(2);
  // The dependent date is set before the conversion to Ref, because a Ref points to a const
  // bookmark.
  auto make = [](Strings paths, uint64_t event, PlistDate made, std::optional<PlistDate> dependent) {
    auto bookmark = std::make_shared<FileSystemEventsBookmark>("UUID-1", event, std::move(paths), made);
    bookmark->setDependentDate(dependent);
    return Ref(bookmark);
  };

  // Neither covers the other: both paths, the older one's event and timestamp, the
  // earlier dependent date (whichever side holds it), no ignored paths.
  const Ref a = make({"A/"}, 10, older, kFullScan);
  // Built by hand because it needs another UUID and ignored paths. "A/x/" lies within the other
  // bookmark's "A/", so only "B/" may be added to the combined list.
  auto bWithIgnored = std::make_shared<FileSystemEventsBookmark>("UUID-2", 20, Strings{"B/", "A/x/"}, kMade);
  bWithIgnored->setDependentDate(kFullScan - hours(1));
  bWithIgnored->setIgnoredPaths({"B/c/"});
  const Ref b = bWithIgnored;
  // Both argument orders must give the same result except for the volume UUID, which follows the
  // receiver.
  for (const auto& [receiver, other] : {std::pair{b, a}, std::pair{a, b}}) {
    Ref combined = FileSystemEventsBookmark::bookmarkCombinedWithBookmark(receiver, other);
    EXPECT_EQ(combined->paths(), (Strings{"A/", "B/"}));
    EXPECT_EQ(combined->lastEvent(), 10u);
    EXPECT_EQ(combined->timestamp(), older);
    EXPECT_EQ(combined->dependentDate(), kFullScan - hours(1));
    EXPECT_EQ(combined->volumeUUID(), receiver->volumeUUID());
    EXPECT_TRUE(combined->ignoredPaths().empty());
  }
  // The newer side has no dependent date here. The missing date must not win as the earlier one,
  // so the older side's date stays.
  EXPECT_EQ(FileSystemEventsBookmark::bookmarkCombinedWithBookmark(a, make({"B/"}, 20, kMade, std::nullopt))
                ->dependentDate(),
            kFullScan);

  // Coverage picks one of the two as it stands.
  const Ref wide = make({"/"}, 10, older, older);
  const Ref narrow = make({"A/"}, 20, kMade, kMade);
  const Ref wideNewer = make({"/"}, 30, kMade, kMade);
  EXPECT_EQ(FileSystemEventsBookmark::bookmarkCombinedWithBookmark(narrow, wide), wide);        // only O covers N
  EXPECT_EQ(FileSystemEventsBookmark::bookmarkCombinedWithBookmark(wide, wideNewer), wideNewer);  // both cover
  EXPECT_EQ(FileSystemEventsBookmark::bookmarkCombinedWithBookmark(make({"A/b/"}, 5, older, older), wideNewer),
            wideNewer);  // only N covers O
}

}  // namespace
}  // namespace kavrell
