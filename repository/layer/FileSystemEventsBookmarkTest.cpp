// File-system event bookmarks: both record versions byte for byte, names that are not
// UTF-8, the dependent-date rule and damaged records.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/layer/FileSystemEventsBookmark.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using namespace std::chrono;

// 978307200 is the start of 2001 in UTC, counted in seconds from 1970. The half second gives the
// stored date a fraction that is not zero.
const PlistDate kMade = PlistDate(seconds(978307200)) + milliseconds(500);
const PlistDate kFullScan = PlistDate(seconds(978307200 - 86400));
// Six bytes of whole seconds since the start of 1904, then two bytes of 1/65536 seconds:
// 0xB6757900 is 3061152000, that is 978307200 + 2082844800, and 0x8000 is the half second.
#define MADE_BYTES 0x00, 0x00, 0xB6, 0x75, 0x79, 0x00, 0x80, 0x00
#define FULL_SCAN_BYTES 0x00, 0x00, 0xB6, 0x74, 0x27, 0x80, 0x00, 0x00
#define UUID_BYTES 0x00, 0x06, 'U', 'U', 'I', 'D', '-', '1'
// Eight different bytes, so that a wrong byte order would show.
#define EVENT_BYTES 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08
// A two-byte count of 2, then each path behind its own two-byte length.
#define PATH_BYTES 0x00, 0x02, 0x00, 0x06, 'U', 's', 'e', 'r', 's', '/', 0x00, 0x04, 'o', 'p', 't', '/'

FileSystemEventsBookmark read(const Bytes& bytes) {
  auto holder = std::make_shared<const Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  FileSystemEventsBookmark bookmark(reader);
  // The record must be used up to its last byte; a remainder would mean that the reader and the
  // stored form disagree about the fields.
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
    // Nothing sets the version directly: a non-empty ignored list is what turns the same bookmark
    // into version 1.
    EXPECT_EQ(made.byteStreamVersion(), c.ignored.empty() ? 0 : 1);
    EXPECT_EQ(testing::assembled(made), c.bytes);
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
  // In UTF-8, 0xE9 would need continuation bytes after it, which '/' is not, and 0xFF cannot occur
  // at all. Any conversion on the way would change these names.
  const std::string odd = std::string("caf\xE9/\xFF", 6) + "/";
  FileSystemEventsBookmark made("UUID-1", 7, {odd, "ok/"}, kMade);
  made.setIgnoredPaths({odd});
  FileSystemEventsBookmark back = read(testing::assembled(made));
  EXPECT_EQ(back.paths(), (Strings{odd, "ok/"}));
  EXPECT_EQ(back.ignoredPaths(), Strings{odd});
}

TEST(FileSystemEventsBookmarkTest, DependsOnAnEarlierLayerWhenTheDatesDiffer) {
  // No timestamp is passed, yet the dates agree, because the constructor copies whatever timestamp
  // it gets into the dependent date.
  FileSystemEventsBookmark own("UUID-1", 1, {"/"});
  EXPECT_FALSE(own.isDependent());
  EXPECT_EQ(own.dependentDate(), own.timestamp());
  EXPECT_TRUE(dependentBookmark().isDependent());
  FileSystemEventsBookmark undated = own;
  // A missing date is unequal to a present one, so this counts as dependent.
  undated.setDependentDate(std::nullopt);
  EXPECT_TRUE(undated.isDependent());
  // Neither date stored: equal, so not dependent.
  const FileSystemEventsBookmark none = read({UUID_BYTES, EVENT_BYTES, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(none.timestamp());
  EXPECT_FALSE(none.isDependent());
  // The last two 0xFF bytes stand where the path count would be and mean an absent list, which is
  // kept apart from an empty one.
  EXPECT_FALSE(none.pathList());
}

TEST(FileSystemEventsBookmarkTest, DamagedRecordsAreDataFailures) {
  FileSystemEventsBookmark made = dependentBookmark();
  made.setIgnoredPaths({"opt/"});
  const Bytes bytes = testing::assembled(made);
  // The last of these records announces one path of 0x2001, or 8193, bytes and ends there.
  std::vector<Bytes> damaged = {
      {0xFF, 0xFF, EVENT_BYTES, MADE_BYTES, MADE_BYTES, PATH_BYTES},               // no volume UUID
      {0x00, 0x01, 'A', 0xFF, 0xFF, EVENT_BYTES, MADE_BYTES, MADE_BYTES, PATH_BYTES},  // none after the marker
      {UUID_BYTES, EVENT_BYTES, MADE_BYTES, MADE_BYTES, 0x00, 0x01, 0x20, 0x01},  // an over-long path
  };
  // Every proper prefix of the 59-byte version 1 record is added, from 0 to 58 bytes. The cut at
  // 51 bytes ends cleanly after the path list and must still fail, since the marker promises a
  // list of ignored paths.
  for (size_t length = 0; length < bytes.size(); ++length) damaged.emplace_back(bytes.begin(), bytes.begin() + long(length));
  for (const auto& record : damaged) {
    try {
      read(record);
      ADD_FAILURE() << "no exception for " << record.size() << " bytes";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data);
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.reason();
    }
  }
}

}  // namespace
}  // namespace kavrell
