/*
 * Checks the readable texts and byte sizes against fixed expectations, mostly at the values where
 * the wording changes. Most number, size and time-span cases expect English words and separators,
 * so they rely on the default locale. The date cases are built from the start of the current day,
 * and compare whole texts only where no locale wording enters. The last test switches the
 * process-wide calendar locale and puts it back.
 */
#include "foundation/HumanReadableString.h"

#include <gtest/gtest.h>

#include "foundation/CalendarDate.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

TEST(HumanReadableStringTest, ClockDurations) {
  // 3599 and 3600 stand on either side of the point where the hour field appears, and 90061 shows
  // that hours run on past 24.
  const std::pair<long long, const char*> cases[] = {
      {0, "00:00"}, {75, "01:15"}, {3599, "59:59"}, {3600, "1:00:00"}, {-5, "-00:05"}, {90061, "25:01:01"}, {-3661, "-1:01:01"}};
  for (auto& [seconds, expected] : cases) EXPECT_EQ(stringWithReadableDuration(seconds), expected) << seconds;
}

TEST(HumanReadableStringTest, ScaledDurations) {
  EXPECT_EQ(stringWithReadableDuration(-3, 2), "3 days ago");
  EXPECT_EQ(stringWithReadableDuration(1, 1), "1 hour");
  EXPECT_EQ(stringWithReadableDuration(-1, 0), "1 minute ago");
  EXPECT_EQ(stringWithReadableDuration(0, 5), "0 years");
  EXPECT_EQ(stringWithReadableDuration(2, 3), "2 weeks");
}

TEST(HumanReadableStringTest, RemainingTime) {
  // The pairs 9 and 12, 12 and 16, and 59 and 60 each cross from one phrase to the next; 7205
  // shows that a zero part (the minutes) is skipped, not printed.
  const struct {
    uint64_t seconds;
    bool precise;
    const char* expected;
  } cases[] = {
      {0, true, ""},
      {90061, true, "1 day 1 hour 1 minute 1 second"},
      {90061, false, "1 day"},
      {7205, false, "2 hours"},
      {7205, true, "2 hours 5 seconds"},
      {12, false, "about 10 seconds"},
      {9, false, "less than 10 seconds"},
      {16, false, "less than a minute"},
      {59, false, "less than a minute"},
      {60, false, "1 minute"},
      {45, true, "45 seconds"},
      {2 * 86400 + 120, true, "2 days 2 minutes"},
  };
  for (auto& c : cases) EXPECT_EQ(stringWithReadableRemainingTime(c.seconds, c.precise), c.expected) << c.seconds;
}

TEST(HumanReadableStringTest, BuildVersions) {
  // 198407 is 0x30707 in decimal, so both must read alike. 0xFFFFF is the largest value that still
  // unpacks, and 0x100000 the first that does not.
  const std::pair<uint32_t, const char*> cases[] = {{0x30700, "3.0.7"},      {0x30707, "3.0.7(7)"},
                                                     {198407, "3.0.7(7)"},    {0x100000, "invalid(100000)"},
                                                     {0x199999, "unknown"},   {0xFFFFFFFF, "invalid(FFFFFFFF)"},
                                                     {0xFFFFF, "15.15.15(255)"}};
  for (auto& [packed, expected] : cases) EXPECT_EQ(stringWithReadableBuildVersion(packed), expected) << packed;
}

TEST(HumanReadableStringTest, OrdinalFallbackSuffixes) {
  const std::pair<long, const char*> cases[] = {{1, "1st"},     {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                 {11, "11th"},  {12, "12th"}, {13, "13th"}, {22, "22nd"},
                                                 {111, "111st"}, {0, "0th"},  {-1, "-1st"}, {-12, "-12th"}};
  for (auto& [n, expected] : cases) EXPECT_EQ(ordinalFallback(n), expected) << n;
  // Asks only for some text, since the wording comes from ICU's rules for the default locale.
  EXPECT_FALSE(stringWithOrdinalInteger(3).empty());
}

TEST(HumanReadableStringTest, NumbersAndSizes) {
  EXPECT_EQ(stringWithReadableInt(0), "0");
  EXPECT_EQ(stringWithReadableLongLong(-1234567), "-1,234,567");
  EXPECT_EQ(stringWithReadableInteger(999), "999");
  EXPECT_EQ(stringWithReadableSize(0), "Zero KB");
  EXPECT_EQ(stringWithReadableSize(500), "500 bytes");
  EXPECT_EQ(stringWithReadableSize(1234567), "1.2 MB");
  EXPECT_EQ(stringWithReadableSizeDetail(1234567), "1.2 MB (1,234,567 bytes)");
  // The largest count is about 18.4467 * 10^18 bytes, which two fraction digits round to 18.45.
  EXPECT_EQ(stringWithReadableSize(UINT64_MAX), "18.45 EB");
}

TEST(HumanReadableStringTest, RelativeDayWords) {
  PlistDate today = startOfToday();
  PlistDate noon = dateWithHour(today, 12, 0);
  EXPECT_EQ(relativeDayWord(noon), "Today");
  EXPECT_EQ(relativeDayWord(dateOffsetBy(noon, 1, kScaleDay)), "Tomorrow");
  EXPECT_EQ(relativeDayWord(dateOffsetBy(noon, 1, true, kScaleDay)), "Yesterday");
  // The first instant after tomorrow, and below it one second before yesterday began: the nearest
  // whole-second dates on each side that get no word.
  EXPECT_EQ(relativeDayWord(dateOffsetBy(today, 2, kScaleDay)), std::nullopt);
  EXPECT_EQ(relativeDayWord(dateOffsetBy(today, 1, true, kScaleDay) - 1s), std::nullopt);

  EXPECT_EQ(stringWithReadableDate(noon, 2), "Today");
  EXPECT_EQ(stringWithReadableDate(noon, 2 | kNoRelativeDateStyle).find("Today"), std::string::npos);
  EXPECT_EQ(stringWithReadableDateTime(noon, 3 | kNoRelativeDateStyle, 1).find("Today"), std::string::npos);
  EXPECT_EQ(stringWithReadableDurableDateTime(noon).find("Today"), std::string::npos);
  // rfind from position 0 tests only the beginning, because the time that follows depends on the
  // locale.
  EXPECT_EQ(stringWithReadableFullDateTime(noon).rfind("Today ", 0), 0u);
  EXPECT_EQ(stringWithReadableDateTime(std::nullopt, 2, 2), "");
  EXPECT_EQ(stringWithReadableDateTime(noon, 0, 1), stringWithReadableShortTime(noon));
  EXPECT_FALSE(stringWithReadableShortTime(noon).empty());
}

TEST(HumanReadableStringTest, TimeBetweenDates) {
  PlistDate base = startOfToday();
  EXPECT_EQ(stringWithReadableTimeFrom(base + 500ms, base), "now");
  // The default resolution of 2 drops the 7 seconds; the next case passes 0 and keeps them.
  EXPECT_EQ(stringWithReadableTimeFrom(base, base + 2h + 5min + 7s), "2 hours, 5 minutes ago");
  EXPECT_EQ(stringWithReadableTimeFrom(base + 2h + 5min + 7s, base, 0, true), "2 hours, 5 minutes, 7 seconds after");
  EXPECT_EQ(stringWithReadableTimeFrom(base + 3s, base, 1, false), "3 seconds");
}

TEST(HumanReadableStringTest, ByteStreamSizes) {
  EXPECT_EQ(UTF8Length(""), 0u);
  // Four characters, but valid UTF-8, so the five bytes are counted.
  EXPECT_EQ(UTF8Length("caf\xC3\xA9"), 5u);
  EXPECT_EQ(UTF8Length("\xF0\x9F\x98\x80"), 4u);
  // An unpaired surrogate has no UTF-8 form: one UTF-16 unit, big-endian, plus 2.
  EXPECT_EQ(UTF8Length("a\xED\xA0\x80"), 2 * 2 + 2u);
  // Stray bytes are each replaced by one unit.
  EXPECT_EQ(UTF8Length("\xFF\xFE"), 2 * 2 + 2u);
  EXPECT_EQ(StringValueSizeEstimate("abc"), 5u);
  EXPECT_EQ(CStringValueSizeEstimate(nullptr), 2u);
  EXPECT_EQ(CStringValueSizeEstimate("abcd"), 6u);
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

TEST(HumanReadableNamesTest, FollowTheCalendarLocale) {
  // The saved locale is put back before the first ASSERT, because a failed ASSERT leaves the test
  // at once and the changed locale would reach the tests after it. Each list is fetched while its
  // own locale is in force.
  std::string saved = calendarLocaleName();
  setCalendarLocale("de_DE");
  std::vector<std::string> german = standaloneMonthNames();
  setCalendarLocale("en_US");
  std::vector<std::string> weekdays = standaloneWeekdayNames();
  std::vector<std::string> months = standaloneMonthNames();
  setCalendarLocale(saved);
  ASSERT_EQ(weekdays.size(), 7u);
  EXPECT_EQ(weekdays.front(), "Sunday");
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months.back(), "December");
  ASSERT_EQ(german.size(), 12u);
  EXPECT_EQ(german[2], "M\u00e4rz");
}

}  // namespace
}  // namespace kavrell
