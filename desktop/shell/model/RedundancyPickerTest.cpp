/*
 * Checks the picker's figures at chosen levels, the shape of its table, the limits on setting a
 * level, and how the new-archive settings carry one, against expected numbers written out rather
 * than computed.
 */
#include "desktop/shell/model/RedundancyPicker.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/NewRepositorySettings.h"

namespace kavrell {
namespace {

struct LevelCase {
  uint64_t level;
  unsigned size;
  unsigned speed;
  const char* label;
  SpeedIndicatorMarks marks;
};

TEST(RedundancyPickerTest, EachLevelShowsItsRatioCostAndSpeedMarks) {
  // The rows sit around the places where results change: speed 75 at level 3 is the lowest that
  // stays plain, 51 at level 9 is still a warning, 46 at level 11 is critical, and sizes such as
  // 109 (300 / 32 = 9) show the rounding down.
  const LevelCase cases[] = {
      {0, 100, 100, "none", {100, 100}}, {1, 103, 90, "1:32", {100, 100}}, {3, 109, 75, "3:32", {100, 100}},
      {5, 115, 65, "5:32", {0, 100}},    {7, 121, 57, "7:32", {0, 100}},   {8, 125, 97, "1:4", {100, 100}},
      {9, 128, 51, "9:32", {0, 100}},    {11, 134, 46, "11:32", {0, 1}},   {12, 137, 78, "3:8", {100, 100}},
      {16, 150, 73, "1:2", {0, 100}},    {24, 175, 63, "3:4", {0, 100}},   {31, 196, 23, "31:32", {0, 1}},
      {32, 200, 54, "1:1", {0, 100}},
  };
  RedundancyPicker picker;
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.level);
    picker.setConfigurationIndex(c.level);
    EXPECT_EQ(picker.configurationIndex(), c.level);
    EXPECT_EQ(picker.amountLabel(), c.label);
    EXPECT_EQ(picker.sizeLevel(), c.size);
    EXPECT_EQ(picker.performanceLevel(), c.speed);
    EXPECT_EQ(picker.performanceMarks(), c.marks);
  }
}

TEST(RedundancyPickerTest, TableCoversEveryLevelWithSizesGrowingToDouble) {
  const auto& table = RedundancyPicker::levelTable();
  for (unsigned level = 0; level < table.size(); ++level) {
    EXPECT_EQ(table[level].level, level);
    if (level > 0) {
      // Strict growth holds despite the rounding, because each level adds 100 / 32, a little over
      // 3, before the fraction is dropped.
      EXPECT_GT(table[level].sizePercent, table[level - 1].sizePercent) << level;
    }
  }
  EXPECT_EQ(table.back().sizePercent, 200u);
  // Level 0's tick is the slider's end; only 2, 4 and 8 are drawn over.
  EXPECT_EQ(RedundancyPicker::highlightedTicks(), (std::vector<unsigned>{2, 4, 8}));
}

TEST(RedundancyPickerTest, LevelIsBoundedAndZeroUnderAnotherScheme) {
  RedundancyPicker picker;
  int announcements = 0;
  auto token = picker.observe("configurationIndex", [&](const KeyValueChange&) { ++announcements; });
  picker.setConfigurationIndex(40);
  EXPECT_EQ(picker.configurationIndex(), 32u);
  picker.setVersion(1);
  EXPECT_EQ(picker.version(), 0u);
  // Level 12 is in range, so the 0 that follows comes from the stored scheme alone.
  picker.setConfigurationIndex(12);
  EXPECT_EQ(picker.configurationIndex(), 0u);
  // One for each setConfigurationIndex call; setVersion announces nothing.
  EXPECT_EQ(announcements, 2);
}

TEST(RedundancyPickerTest, SettingsHoldTheLevelOnlyWhenThereIsOne) {
  NewRepositorySettings settings{"/tmp/a.varnia", 0, false};
  // Level 0 yields no dictionary at all, rather than one holding 0.
  EXPECT_FALSE(settings.settings().has_value());
  for (uint64_t level : {1u, 12u, 32u}) {
    settings.correctionCodeLevel = level;
    auto dictionary = settings.settings();
    ASSERT_TRUE(dictionary.has_value());
    ASSERT_EQ(dictionary->size(), 1u);
    EXPECT_EQ(dictionary->at("CorrectionCodeLevel").intValue(), int64_t(level));
  }
}

}  // namespace
}  // namespace kavrell
