/*
 * These tests check how capture preferences are stored, read back, described and applied. The
 * storage tests make a temporary item, write through the class, then inspect the raw attribute
 * bytes or plant their own, so that writing and reading are checked separately. They first probe
 * the file system and skip where user attributes are refused. The parsing, description and date
 * tests work in memory from property dictionaries or directly set fields.
 */
#include "processing/FileCapturePreferences.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/CalendarDate.h"
#include "foundation/HumanReadableString.h"
#include "foundation/testing/TestSupport.h"
#include "platform/ExtendedAttributes.h"
#include "platform/PropertyList.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
using Prefs = FileCapturePreferences;

// The call's result is dropped, so callers take empty bytes to mean that no attribute is there.
PlistData attributeOf(const std::string& path) {
  PlistData value;
  getExtendedAttribute(path, Prefs::kAttributeName, value);
  return value;
}

// The item must exist already. The probe stays on it under its own name, so it does not count as
// stored preferences.
bool attributesSupported(const std::string& path) {
  return setExtendedAttribute(path, "user.kavrell.probe", {1}) == 0;
}

TEST(FileCapturePreferences, AttributeRoundTripAndClearing) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"item"});
  if (!attributesSupported(folder.at("item"))) GTEST_SKIP() << "no user attributes on this file system";
  auto path = WBPath::pathWithPath(folder.at("item"));
  EXPECT_FALSE(Prefs::capturePreferencesForPath(*path));

  Prefs prefs;
  prefs.option = Prefs::kExcludeContents;
  prefs.allArchives = true;
  prefs.excludeFilterDefs = PatternFilterDef::filterDefsFromStrings({"//*.o/+", "build"}, std::nullopt);
  prefs.setPreferencesAtPath(*path);
  PlistValue stored = propertyListFromData(attributeOf(path->cPath()));
  // One option becomes two keys: excluding contents is "capture" = "exclude" plus "contents" =
  // true. The first pattern gains ":glob" when written out, while "build" stays as given.
  EXPECT_EQ(stored, PlistValue(PlistDictionary{{"all", true},
                                               {"capture", "exclude"},
                                               {"contents", true},
                                               {"patterns", PlistArray{"//*.o/+:glob", "build"}}}));
  auto read = Prefs::capturePreferencesForPath(*path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->properties(), prefs.properties());
  EXPECT_EQ(read->localizedDescription(), "exclude contents from all captures, excluding //*.o/+:glob, build");

  Prefs().setPreferencesAtPath(*path);  // nothing to keep: the attribute goes
  EXPECT_TRUE(attributeOf(path->cPath()).empty());
  EXPECT_NO_THROW(Prefs().setPreferencesAtPath(*path));  // and again: nothing happens
}

// The attribute is read only up to 1024 bytes, so writing more is refused: a long
// pattern list must not be stored and then silently ignored.
TEST(FileCapturePreferences, RefusesToWriteWhatCannotBeReadBack) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"folder/"});
  if (!attributesSupported(folder.at("folder"))) GTEST_SKIP() << "no user attributes on this file system";
  auto path = WBPath::pathWithPath(folder.at("folder"));
  Prefs small;
  // A small list is stored first so that the refused write has something it could damage.
  small.excludeFilterDefs = PatternFilterDef::filterDefsFromStrings({"//*.tmp"}, std::nullopt);
  small.setPreferencesAtPath(*path);
  Prefs large;
  std::vector<std::string> patterns;
  // The patterns alone come to 1990 characters (10 of 19 and 90 of 20), well past the limit before
  // any property list overhead.
  for (int i = 0; i < 100; ++i) patterns.push_back("//pattern-number-" + std::to_string(i) + "*");
  large.excludeFilterDefs = PatternFilterDef::filterDefsFromStrings(patterns, std::nullopt);
  KLException refused = testing::raised([&] { large.setPreferencesAtPath(*path); });
  EXPECT_EQ(refused.reason(), "Cannot set capture preferences");
  EXPECT_EQ(testing::posixErr(refused), E2BIG);
  // What was there stays, and reads back.
  auto kept = Prefs::capturePreferencesForPath(*path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->excludeFiltersAsStrings(), std::vector<std::string>{"//*.tmp"});
  // An attribute written by something else beyond the limit is read as none.
  PlistData big = dataFromPropertyList(large.properties());
  // Without this check the last expectation could pass or fail for a reason other than size. The
  // attribute is then set directly, because the class itself refuses to write it.
  ASSERT_GT(big.size(), Prefs::kAttributeLimit);
  ASSERT_EQ(setExtendedAttribute(path->cPath(), Prefs::kAttributeName, big), 0);
  EXPECT_FALSE(Prefs::capturePreferencesForPath(*path));
}

TEST(FileCapturePreferences, LinksCarryNoPreferencesAndMalformedOnesAreIgnored) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"target"});
  if (!attributesSupported(folder.at("target"))) GTEST_SKIP() << "no user attributes on this file system";
  // The link points to an existing file that does carry preferences, so following it by mistake
  // would find some.
  ASSERT_EQ(::symlink("target", folder.at("link").c_str()), 0);
  Prefs exclude;
  exclude.option = Prefs::kExclude;
  exclude.setPreferencesAtPath(*WBPath::pathWithPath(folder.at("target")));
  auto link = WBPath::pathWithPath(folder.at("link"));
  EXPECT_FALSE(Prefs::capturePreferencesForPath(*link));  // the target's are not the link's
  KLException refused = testing::raised([&] { exclude.setPreferencesAtPath(*link); });
  EXPECT_EQ(refused.reason(), "Cannot set capture preferences");

  // In order: bytes that are no property list, a list that is not a dictionary, a "capture" of the
  // wrong type, and one non-string among the patterns, which discards the good pattern with it.
  const std::vector<PlistData> malformed = {
      {'n', 'o', 't'},
      dataFromPropertyList(PlistArray{"a"}),
      dataFromPropertyList(PlistDictionary{{"capture", 3}}),
      dataFromPropertyList(PlistDictionary{{"patterns", PlistArray{"//*.o", 5}}}),
  };
  for (const auto& data : malformed) EXPECT_FALSE(Prefs::fromAttributeData(data, "/x"));
}

TEST(FileCapturePreferences, ReadsEachOptionAsWritten) {
  struct Case {
    PlistDictionary properties;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{}, "normal"},
      {{{"capture", "exclude"}}, "excluded"},
      {{{"capture", "exclude"}, {"contents", true}}, "exclude contents"},
      {{{"capture", "ignore"}}, "ignore changes "},
      {{{"capture", "scrape"}}, "scrape"},
      {{{"capture", "scrape"}, {"duration", 31}, {"scale", 2}, {"contents", true}},
       "scrape contents 31 days after being captured"},
      {{{"capture", "bogus"}, {"patterns", PlistArray{"/abs", "//*.o"}}}, "normal, excluding //*.o"},
  };
  for (const auto& c : cases) {
    Prefs prefs(c.properties);
    EXPECT_EQ(prefs.localizedDescription(), c.description);
  }
  Prefs invalid;
  // An option outside the known ones is written as "invalid", which reads back as normal, so this
  // value does not survive a round trip.
  invalid.option = 9;
  EXPECT_EQ(invalid.properties(), (PlistDictionary{{"capture", "invalid"}}));
  EXPECT_EQ(invalid.localizedDescription(), "unrecognized capture preferences");
  EXPECT_EQ(Prefs(invalid.properties()).option, Prefs::kNormal);
  Prefs ignore;
  ignore.option = Prefs::kIgnoreChanges;
  ignore.ignoreBetween = true;
  // The expected times go through the same formatter as the description, so the test does not fix
  // how a time of day is spelled.
  std::string window = "between " + stringWithReadableTime(todayWithHour(9, 0), 1) + " and " +
                       stringWithReadableTime(todayWithHour(17, 0), 1);
  EXPECT_EQ(ignore.localizedDescription(), "ignore changes for 23 hours after last capture and " + window);
}

TEST(FileCapturePreferences, DecidesIgnoringAndScrapingByDateAndWindow) {
  using std::chrono::hours;
  // A fixed hour keeps the window checks independent of when the test runs.
  PlistDate tenAM = todayWithHour(10, 0);
  Prefs ignore;
  ignore.option = Prefs::kIgnoreChanges;  // 23 hours
  EXPECT_TRUE(ignore.ignoreChangesSince(tenAM - hours(22), tenAM));
  EXPECT_FALSE(ignore.ignoreChangesSince(tenAM - hours(25), tenAM));
  EXPECT_FALSE(ignore.ignoreChangesSince(std::nullopt, tenAM));
  // At 25 hours the 23-hour period is over, but 10:00 lies inside the window, so changes are still
  // ignored. At 48 hours the window no longer helps.
  ignore.ignoreBetween = true;  // 09:00 to 17:00
  EXPECT_TRUE(ignore.ignoreChangesSince(tenAM - hours(25), tenAM));
  EXPECT_FALSE(ignore.ignoreChangesSince(tenAM - hours(48), tenAM));
  // The minutes count from midnight (22 * 60 and 6 * 60), and a start later than the end makes the
  // window cross midnight. 10:00 is now outside it.
  ignore.ignoreFromMinute = 1320;  // 22:00 to 06:00
  ignore.ignoreToMinute = 360;
  EXPECT_FALSE(ignore.ignoreChangesSince(tenAM - hours(25), tenAM));
  // This is 23:30 today against a capture at 22:30 yesterday: again 25 hours, but inside the night
  // window.
  EXPECT_TRUE(ignore.ignoreChangesSince(tenAM - hours(25) + hours(13) + std::chrono::minutes(30),
                                        tenAM + hours(13) + std::chrono::minutes(30)));

  Prefs scrape(PlistDictionary{{"capture", "scrape"}, {"duration", 31}, {"scale", 2}});
  PlistDate now = std::chrono::system_clock::now();
  // 30 and 32 days lie on either side of the 31-day limit. A plain scrape does not answer for
  // scraping contents, even when its time has come.
  EXPECT_FALSE(scrape.scrapeOption(Prefs::kScrape, now - hours(24 * 30), now));
  EXPECT_TRUE(scrape.scrapeOption(Prefs::kScrape, now - hours(24 * 32), now));
  EXPECT_FALSE(scrape.scrapeOption(Prefs::kScrapeContents, now - hours(24 * 32), now));
  // With no duration given, scraping is due at once and needs no capture date.
  Prefs immediately(PlistDictionary{{"capture", "scrape"}});
  EXPECT_TRUE(immediately.scrapeImmediately);
  EXPECT_TRUE(immediately.scrapeItemCaptured(std::nullopt));
}

}  // namespace
}  // namespace kavrell
