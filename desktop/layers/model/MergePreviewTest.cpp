/*
 * Tests the tier editing object and the mark generator behind the merge preview. The editing test
 * drives one picker through typed setters and key paths, then checks that a copy is independent.
 * The mark tests share a fixture with a fixed time zone and a seeded jitter table, so each run
 * sees the same dates, and compare counts, bounds and order instead of exact times. The last test
 * works through the sizing rules by number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "desktop/layers/model/MergePreviewMarks.h"
#include "desktop/layers/model/RollingLayerPickerEditing.h"

namespace kavrell {
namespace {

using std::chrono::hours;

TEST(RollingLayerPickerEditingTest, SwitchingATierOffAndOnRestoresTheTypedCount) {
  auto picker = std::make_shared<RollingLayerPicker>();
  picker->setLayerCount(4, RollingLayerPicker::kWeekTier);
  RollingLayerPickerEditing editing(picker);
  EXPECT_TRUE(editing.isSettableEnableForTier(RollingLayerPicker::kWeekTier));
  EXPECT_FALSE(editing.isSettableEnableForTier(RollingLayerPicker::kMonthTier));

  std::vector<std::string> notices;
  auto token = editing.observe("weekTierLayerCount", [&](const KeyValueChange& c) { notices.push_back(c.keyPath); });
  ASSERT_TRUE(editing.setValueForKeyPath(PlistValue("9"), "weekTierLayerCount"));  // the field's text
  EXPECT_EQ(picker->layerCountForTier(RollingLayerPicker::kWeekTier), 9u);
  // One change gives one notice, although the setter calls both a will and a did notification.
  EXPECT_EQ(notices.size(), 1u);

  ASSERT_TRUE(editing.setValueForKeyPath(PlistValue(false), "weekTierEnabled"));
  EXPECT_EQ(picker->layerCountForTier(RollingLayerPicker::kWeekTier), 0u);
  // Switching off writes 0 to the picker but leaves the typed count, which the key still reads.
  EXPECT_EQ(editing.valueForKeyPath("weekTierLayerCount").intValue(), 9);
  // Setting a count does not look at the enabled flag, so the picker takes 11 at once while the
  // flag stays false.
  editing.setEditableCount(11, RollingLayerPicker::kWeekTier);  // typed while off: still set
  EXPECT_EQ(picker->layerCountForTier(RollingLayerPicker::kWeekTier), 11u);
  editing.setSettableEnabled(false, RollingLayerPicker::kWeekTier);
  editing.setSettableEnabled(true, RollingLayerPicker::kWeekTier);
  EXPECT_EQ(picker->layerCountForTier(RollingLayerPicker::kWeekTier), 11u);

  // The preview edits a copy; the editor's picker stays.
  auto copy = editing.copy();
  // copy() clones the picker as well as the typed values, so this write must not reach the
  // original.
  copy->setValueForKeyPath(PlistValue(int64_t(2)), "weekTierLayerCount");
  EXPECT_EQ(picker->layerCountForTier(RollingLayerPicker::kWeekTier), 11u);
  EXPECT_EQ(copy->picker()->layerCountForTier(RollingLayerPicker::kWeekTier), 2u);
  EXPECT_FALSE(editing.setValueForKeyPath(PlistValue("x"), "noSuchTier"));
  EXPECT_EQ(RollingLayerPickerEditing::tierOfName("keep"), -1);
  EXPECT_EQ(RollingLayerPickerEditing::tierOfName("fortnight"), 2);
  EXPECT_FALSE(RollingLayerPickerEditing::tierOfName("decade"));
}

class MergePreviewMarksTest : public testing::Test {
 protected:
  void SetUp() override {
    // The zone must be set before any day start is computed, since startOfDay() follows the
    // process's calendar.
    ASSERT_TRUE(setCalendarTimeZone("Europe/Berlin"));
    setCalendarLocale("de_DE");
    // A Wednesday morning; the keep period is the three days before it.
    today = startOfDay(PlistDate(std::chrono::seconds(1797580800)));
    input.anchorDate = today + hours(10);
    input.keepInterval = DateInterval(dayBefore(today, 3), today);
    input.tierIntervals.assign(6, {});
    input.width = 300;  // two marks a day
  }
  void TearDown() override { setCalendarTimeZone(previousZone); }
  // Snaps to the day's start after the calendar step, so the result is a midnight even across a
  // clock change.
  static PlistDate dayBefore(PlistDate day, long count) { return startOfDay(dateOffsetBy(day, -count, kScaleDay)); }

  // Read while the fixture is constructed, before SetUp() changes the zone, so TearDown() can
  // restore it.
  std::string previousZone = calendarTimeZoneName();
  PlistDate today;
  MergePreviewInput input;
  std::mt19937 random{12345};
  // The constructor draws all 25 values at once, so `random` must be declared, and thereby
  // initialised, before this member.
  MergePreviewJitter jitter{[this] { return uint32_t(random()); }};
};

TEST_F(MergePreviewMarksTest, KeepTierShowsItsDensityInsideItsPeriodAndNothingMoves) {
  input.highlightTier = -1;
  const MergePreviewMarkSet set = makeMergePreviewMarks(input, jitter);
  // The run ends at the anchor, 10:00 today, so it holds four day starts with two marks each.
  ASSERT_EQ(set.marks.size(), 8u) << "two a day over three days and the morning of today";
  for (size_t k = 0; k < set.marks.size(); ++k) {
    EXPECT_TRUE(set.marks[k].highlighted);
    EXPECT_GE(set.marks[k].date, input.keepInterval->startDate());
    // Today's second mark, at 16:00 before jitter, lies past the anchor, so the bound is the end
    // of the day.
    EXPECT_LT(set.marks[k].date, today + hours(24));
    if (k > 0) {
      EXPECT_LE(set.marks[k - 1].date, set.marks[k].date);
    }
  }
  EXPECT_TRUE(set.animatedGroups.empty());
  input.highlightTier = -2;
  EXPECT_TRUE(makeMergePreviewMarks(input, jitter).marks.empty());
}

TEST_F(MergePreviewMarksTest, WeekPeriodsFilledAsTheDayTierLeavesThemMergeIntoOne) {
  const PlistDate weekEnd = dayBefore(today, 5);
  for (long d = 3; d < 5; ++d) input.tierIntervals[0].push_back(DateInterval(dayBefore(today, d + 1), dayBefore(today, d)));
  // The newer week is listed first; the groups must still come out with the older one first.
  input.tierIntervals[1] = {DateInterval(dayBefore(weekEnd, 7), weekEnd),
                            DateInterval(dayBefore(weekEnd, 14), dayBefore(weekEnd, 7))};
  input.highlightTier = 1;
  input.hasTier = [](int tier) { return tier <= 1; };
  const MergePreviewMarkSet set = makeMergePreviewMarks(input, jitter);
  ASSERT_EQ(set.animatedGroups.size(), 2u);
  for (const auto& group : set.animatedGroups) {
    // The end of an interval is exclusive: seven day starts, not eight, each with one mark.
    EXPECT_EQ(group.size(), 7u) << "one mark a day, as the day tier leaves a week";
    for (size_t k = 1; k < group.size(); ++k) EXPECT_LT(set.marks[group[k - 1]].date, set.marks[group[k]].date);
  }
  EXPECT_LT(set.marks[set.animatedGroups[0].front()].date, set.marks[set.animatedGroups[1].front()].date);
  size_t grey = 0;
  for (const auto& mark : set.marks) grey += mark.highlighted ? 0 : 1;
  // The keep tier gives 4 days of two marks, and each of the two one-day intervals gives one.
  EXPECT_EQ(grey, 8u + 2u) << "the keep tier's and the day tier's own marks";

  // With the day tier off, the weeks take the keep tier's density instead.
  input.hasTier = [](int tier) { return tier == 1; };
  const MergePreviewMarkSet dense = makeMergePreviewMarks(input, jitter);
  ASSERT_EQ(dense.animatedGroups.size(), 2u);
  // The last tier that is on before the week is now keep, so each week gets 7 days of two marks.
  EXPECT_EQ(dense.animatedGroups[0].size(), 14u);
}

TEST(MergePreviewRulesTest, WidthsPaceAndResizing) {
  EXPECT_DOUBLE_EQ(mergePreviewScaledWidth(130, 8, 16, 2), 8);
  EXPECT_DOUBLE_EQ(mergePreviewScaledWidth(640, 8, 16, 2), 16);
  EXPECT_DOUBLE_EQ(mergePreviewScaledWidth(385, 1, 3, 2), 2);
  EXPECT_DOUBLE_EQ(mergePreviewAppearanceInterval(1), 0.2);
  EXPECT_DOUBLE_EQ(mergePreviewAppearanceInterval(8), 0.1);
  // 0.8 / 1000 is 0.0008, raised to the lower limit.
  EXPECT_DOUBLE_EQ(mergePreviewAppearanceInterval(1000), 0.025);
  EXPECT_DOUBLE_EQ(mergePreviewWidth(300, 280, 400), 400);
  // 330 is within 225 to 375 and 300 does not exceed 320, so the width holds.
  EXPECT_DOUBLE_EQ(mergePreviewWidth(300, 320, 330), 300);
  EXPECT_DOUBLE_EQ(mergePreviewWidth(300, 290, 200), 200);
  // 640 is within the band around 700 and is taken only because of the rule for that value.
  EXPECT_DOUBLE_EQ(mergePreviewWidth(700, 700, 640), 640);
  EXPECT_DOUBLE_EQ(mergePreviewWidth(300, 200, 310), 310) << "wider than the whole span needs";
}

}  // namespace
}  // namespace kavrell
