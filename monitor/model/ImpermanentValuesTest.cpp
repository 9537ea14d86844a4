/*
 * Checks how records age, using a clock that the tests move by hand. Values are written at one
 * moment, the clock jumps by days, and the stored timestamps and the write count show whether a
 * read, a write or a cull touched the record.
 */
#include "monitor/model/ImpermanentValues.h"

#include <gtest/gtest.h>

#include "monitor/model/testing/MonitorValuesFixture.h"

namespace kavrell {
namespace {

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// The store's clock reads now_ on every call, so assigning now_ is enough to let time pass.
// values_ has to be declared before store_, which is built from it.
class ImpermanentValuesTest : public ::testing::Test {
 protected:
  testing::MonitorValuesFixture values_;
  PlistDate now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  ImpermanentValues store_{values_.values(), [this] { return now_; }};

  PlistValue timestampOf(const std::string& identifier) {
    return values_.values()->valueForKey("KLImpermanent")[identifier]["_timestamp"];
  }
};

// All three records start at day 0 and the cull runs at day 200 with a limit of 182 days. The
// record read at day 20 was too young to be refreshed, so its age is 200 and it goes, like the one
// never read. The one read at day 100 was refreshed, so its age is 100 and it stays.
TEST_F(ImpermanentValuesTest, RecordsInUseSurviveAndForgottenOnesGo) {
  const PlistDate start = now_;
  store_.setImpermanentValue(PlistValue("bars"), "sizeMode", "archive-old");
  store_.setImpermanentValue(PlistValue(true), "actionDetails", "action-used");
  store_.setImpermanentValue(PlistValue(1), "statusDetails", "archive-recent");

  const struct {
    const char* label;
    int64_t readAfterDays;  // -1: not read
    const char* identifier;
    const char* key;
    bool refreshed;
  } reads[] = {{"read at 20 days: not refreshed", 20, "archive-recent", "statusDetails", false},
               {"read at 100 days: refreshed", 100, "action-used", "actionDetails", true}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.label);
    now_ = start + Days(read.readAfterDays);
    EXPECT_FALSE(store_.impermanentValueForKey(read.key, read.identifier).isNone());
    EXPECT_EQ(timestampOf(read.identifier), PlistValue(read.refreshed ? now_ : start));
  }
  now_ = start + Days(200);
  store_.cullOrphanedImpermanentValuesInNameSpace();
  EXPECT_TRUE(store_.impermanentValueForKey("sizeMode", "archive-old").isNone());
  EXPECT_TRUE(store_.impermanentValueForKey("statusDetails", "archive-recent").isNone());
  EXPECT_EQ(store_.impermanentValueForKey("actionDetails", "action-used"), PlistValue(true));
}

// Neither an equal value nor the removal of an absent key may write, so the timestamp stays at day
// 0. Removing the stored key is a change and moves it to day 1.
TEST_F(ImpermanentValuesTest, AnUnchangedValueWritesNothingAndNoneRemovesTheKey) {
  const PlistDate start = now_;
  store_.setImpermanentValue(PlistValue("bars"), "sizeMode", "archive");
  const int writes = values_.preferences().writes;
  now_ = start + Days(1);
  store_.setImpermanentValue(PlistValue("bars"), "sizeMode", "archive");
  store_.setImpermanentValue(PlistValue(), "absent", "archive");
  EXPECT_EQ(values_.preferences().writes, writes);
  EXPECT_EQ(timestampOf("archive"), PlistValue(start));
  store_.setImpermanentValue(PlistValue(), "sizeMode", "archive");
  EXPECT_TRUE(store_.impermanentValueForKey("sizeMode", "archive").isNone());
  EXPECT_EQ(timestampOf("archive"), PlistValue(now_));
}

TEST_F(ImpermanentValuesTest, ValuesOfTheWrongShapeReadAsNoneAndRecordsWithoutTimestampStay) {
  values_.values()->setValue(PlistValue(PlistDictionary{{"bad", PlistValue("text")},
                                                        {"untimed", PlistValue(PlistDictionary{{"k", PlistValue(1)}})}}),
                             "KLImpermanent");
  EXPECT_TRUE(store_.impermanentValueForKey("k", "bad").isNone());
  // Far beyond the cull limit, yet the record without a timestamp has no age to measure and must
  // survive.
  now_ += Days(1000);
  store_.cullOrphanedImpermanentValuesInNameSpace();
  EXPECT_EQ(store_.impermanentValueForKey("k", "untimed"), PlistValue(1));
  values_.values()->setValue(PlistValue("junk"), "Other");
  EXPECT_TRUE(store_.impermanentValueForKey("k", "untimed", "Other").isNone());
  // Writing into a name space that holds plain text replaces the text with a new dictionary of
  // records.
  store_.setImpermanentValue(PlistValue(2), "k", "fresh", "Other");
  EXPECT_EQ(store_.impermanentValueForKey("k", "fresh", "Other"), PlistValue(2));
}

}  // namespace
}  // namespace kavrell
