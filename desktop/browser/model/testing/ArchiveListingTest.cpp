// The listing reader the oracle tests trust: rows with and without marks and sizes,
// names with spaces and letters beyond ASCII, empty folders, and text it must refuse.
#include "desktop/browser/model/testing/ArchiveListing.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavrell::testing {
namespace {

// What `kavrell list -F type,size,name -S sizeb --deleted --excluded` prints.
const char* const kMarkedListing =
    "1 items\n"
    "Type   Name\n"
    "owner  vm  \n"
    "\n"
    "vm\n"
    "1 items\n"
    "Type      Size  Name\n"
    "volume  270550  /\n"
    "\n"
    "vm:/\n"
    "4 items\n"
    "Type       Size     Name\n"
    "directory        -  skip\n"
    "directory     2  *  turn\n"
    "file         11     turn\n"
    "file          6     caf\u00e9 2 .txt   \n"
    "\n"
    "vm://skip\n"
    "0 items\n"
    "\n"
    "vm://turn\n"
    "1 items\n"
    "Type  Size     Name\n"
    "file     2  *  inner.txt\n";

TEST(ArchiveListingTest, ReadsKindsSizesMarksAndNamesOfEveryFolder) {
  const ArchiveListing listing = ArchiveListing::parse(kMarkedListing);
  ArchiveListing expected;
  expected.addFolder("", {{"owner", "vm", std::nullopt}});
  expected.addFolder("vm", {{"volume", "/", 270550}});
  expected.addFolder("vm:/", {{"directory", "skip", std::nullopt, false, true},
                              {"directory", "turn", 2, true, false},
                              {"file", "turn", 11},
                              {"file", "caf\u00e9 2 .txt", 6}});
  expected.addFolder("vm://skip", {});
  expected.addFolder("vm://turn", {{"file", "inner.txt", 2, true, false}});
  EXPECT_EQ(listing, expected) << ArchiveListing::difference(expected, listing);
}

TEST(ArchiveListingTest, RefusesTextThatIsNoListing) {
  const char* const cases[] = {
      "vm\nno count here\n",                        // a path without its count
      "2 items\nType  Name\nfile  a\n",             // fewer rows than counted
      "1 items\nType  Size\nfile  3\n",             // a heading without names
      "1 items\nType  Size  Name\nfile  big  a\n",  // a size that is no number
      "vm\n0 items\n\nvm\n0 items\n",               // one folder twice
  };
  for (const char* text : cases) EXPECT_THROW(ArchiveListing::parse(text), std::runtime_error) << text;
}

TEST(ArchiveListingTest, WithoutDropsItemsAndEverythingBelowThem) {
  const ArchiveListing listing = ArchiveListing::parse(kMarkedListing);
  const ArchiveListing visible = listing.without([](const ListedItem& item) { return item.deleted || item.excluded; });
  ArchiveListing expected;
  expected.addFolder("", {{"owner", "vm", std::nullopt}});
  expected.addFolder("vm", {{"volume", "/", 270550}});
  expected.addFolder("vm:/", {{"file", "turn", 11}, {"file", "caf\u00e9 2 .txt", 6}});
  EXPECT_EQ(visible, expected) << ArchiveListing::difference(expected, visible);
}

TEST(ArchiveListingTest, DifferenceNamesMissingAndUnexpectedItems) {
  ArchiveListing expected, actual;
  expected.addFolder("a", {{"file", "x", 1}, {"file", "y", 2}});
  actual.addFolder("a", {{"file", "x", 1}, {"file", "y", 3}});
  actual.addFolder("b", {});
  const std::string text = ArchiveListing::difference(expected, actual);
  EXPECT_NE(text.find("'a' lacks file 'y' 2"), std::string::npos) << text;
  EXPECT_NE(text.find("'a' has unexpected file 'y' 3"), std::string::npos) << text;
  EXPECT_NE(text.find("unexpected folder 'b'"), std::string::npos) << text;
  EXPECT_EQ(text.find("'x'"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell::testing
