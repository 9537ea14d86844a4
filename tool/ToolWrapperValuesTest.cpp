/*
 * Checks how the tool turns argument text into values: key and flag lists, durations, keywords,
 * dates, objects picked by title or identifier, and typed settings. The fixture gives each test
 * its own prepared ToolWrapper. Refused input ends the process with status 1, so those cases run
 * under EXPECT_EXIT, which makes the call in a child process and matches its standard error. The
 * free scanning functions report failure by an empty result instead.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tool/ToolWrapper.h"
#include "tool/testing/ToolTestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The failure tests spell out this verb and syntax text in their patterns, so a change here must
// be made there too.
const ToolVerbProfile kProfile{"run", "<action> ... [ --at <time> ]", "ToolWrapper", std::nullopt};

// Counts from the system clock's epoch in UTC, so the expected dates do not depend on the zone of
// the machine.
PlistDate utc(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
  return PlistDate(sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
                   seconds(second));
}

class ToolValuesTest : public testing::ToolTest {
 protected:
  // The base fixture is set up first, and prepare() runs before a test can reach the wrapper.
  void SetUp() override {
    ToolTest::SetUp();
    wrapper_ = std::make_unique<ToolWrapper>(kProfile);
    wrapper_->prepare();
  }
  ToolWrapper& wrapper() { return *wrapper_; }

 private:
  std::unique_ptr<ToolWrapper> wrapper_;
};

TEST_F(ToolValuesTest, DictionaryArguments) {
  const std::vector<std::string> known = {"a", "b", "Mixed"};
  using Map = std::map<std::string, std::string>;
  // Whitespace goes everywhere, even inside a value: "two words" arrives as "twowords".
  EXPECT_EQ(wrapper().parseDictionaryArgument(" a = 1 ,\tb=two words", known), (Map{{"a", "1"}, {"b", "twowords"}}));
  // A repeated key keeps its last value, and a key followed by a bare "=" gets an empty one.
  EXPECT_EQ(wrapper().parseDictionaryArgument("a=1,a=2,Mixed=", known), (Map{{"a", "2"}, {"Mixed", ""}}));
  struct Bad {
    std::string argument, message;
  };
  // A message quotes the whole argument, then the piece that failed. Keys are compared with case,
  // so "mixed" does not match the known "Mixed".
  const Bad bad[] = {
      {"a=b=c", "Invalid argument 'a=b=c': expected key=value,... encountered 'a=b=c'"},
      {"a=1,,b=2", "Invalid argument 'a=1,,b=2': expected key=value,... encountered ''"},
      {"a", "Invalid argument 'a': expected key=value,... encountered 'a'"},
      {"mixed=1", "Invalid argument 'mixed=1': unrecognized key 'mixed'"},
  };
  // The message goes into the pattern unescaped, so its dots match any character. The anchors
  // demand that the two lines are all that is printed.
  for (const auto& c : bad)
    EXPECT_EXIT(wrapper().parseDictionaryArgument(c.argument, known), ::testing::ExitedWithCode(1),
                "^\\* " + c.message + "\n\\* Syntax: run <action> \\.\\.\\. \\[ --at <time> \\]\n$");
}

TEST_F(ToolValuesTest, FlagArguments) {
  const std::vector<std::string> known = {"verify", "deep", "Quick"};
  using Map = std::map<std::string, bool>;
  // "-" clears a flag; "+" or no sign sets it. Case is ignored, and the result carries the known
  // spelling: "+Deep" becomes "deep".
  EXPECT_EQ(wrapper().parseFlagsArgument("-verify, +Deep", {"verify", "deep"}),
            (Map{{"verify", false}, {"deep", true}}));
  // The later mention of a flag wins.
  EXPECT_EQ(wrapper().parseFlagsArgument("deep,-deep", {"deep"}), (Map{{"deep", false}}));
  const std::pair<std::string, std::string> bad[] = {
      {"verify,,deep", "unrecognized flag ''"},
      {"+", "unrecognized flag '\\+'"},
      {"-Bogus", "unrecognized flag '-Bogus'"},
  };
  // The valid flags are listed in order without regard to case; a plain byte order would put
  // "Quick" before "deep".
  for (const auto& [argument, message] : bad)
    EXPECT_EXIT(wrapper().parseFlagsArgument(argument, known), ::testing::ExitedWithCode(1),
                message + "\\. Valid flags are deep,Quick,verify\\.\n");
}

TEST_F(ToolValuesTest, DurationScanning) {
  struct Case {
    std::string text;
    // The window of units on offer: where it starts and how many it holds. Starting at 0, "m" is
    // found as the minute; starting at 2 it can only be the month.
    int first, count;
    // Fixed lengths: a month counts as 30.6 days (2643840 s) and a year as 365.25 days (31557600
    // s). None when the text is no duration or the product overflows.
    std::optional<int64_t> seconds;
    // Count and scale. Fortnights have no scale of their own: "3f" becomes 6 at scale 3, the scale
    // of "w". The largest 64-bit count still fits here with "y", though its seconds overflow.
    std::optional<CalendarDuration> calendar;
    size_t location;  // where the scanner stands after a calendar duration
  };
  const Case cases[] = {
      {"10m", 0, 8, 600, CalendarDuration{10, 0}, 3},
      {"3f", 0, 8, 3 * 1209600, CalendarDuration{6, 3}, 2},
      {"2m", 2, 6, 2 * 2643840, CalendarDuration{2, 4}, 2},  // past the minute: month
      {"5y", 0, 8, 5 * 31557600, CalendarDuration{5, 5}, 2},
      {" -2 d rest", 0, 8, -2 * 86400, CalendarDuration{-2, 2}, 5},
      {"4s", 0, 8, 4, CalendarDuration{4, 0}, 2},
      {"0w", 0, 8, 0, CalendarDuration{0, 3}, 2},
      {"5dd", 0, 8, std::nullopt, std::nullopt, 0},      // two letters
      {"5y", 0, 6, std::nullopt, std::nullopt, 0},       // letter not offered
      {"d5", 0, 8, std::nullopt, std::nullopt, 0},       // no count
      {"5", 0, 8, std::nullopt, std::nullopt, 0},        // no unit
      {"99999999999999999999s", 0, 8, std::nullopt, std::nullopt, 0},
      {"9223372036854775807y", 0, 8, std::nullopt, CalendarDuration{9223372036854775807, 5}, 20},
  };
  for (const auto& c : cases) {
    TextScanner interval(c.text);
    std::optional<int64_t> seconds = scanTimeInterval(interval, c.first, c.count);
    EXPECT_EQ(seconds, c.seconds) << c.text;
    // A second scanner, since a successful scan moves the first one on.
    TextScanner calendar(c.text);
    std::optional<CalendarDuration> duration = scanCalendarDuration(calendar, c.first, c.count);
    // Must be an ASSERT: the lines below read c.calendar, which may be empty if the two disagree.
    ASSERT_EQ(duration.has_value(), c.calendar.has_value()) << c.text;
    if (duration) {
      EXPECT_EQ(duration->count, c.calendar->count) << c.text;
      EXPECT_EQ(duration->scale, c.calendar->scale) << c.text;
      EXPECT_EQ(calendar.location, c.location) << c.text;
    } else {
      EXPECT_EQ(calendar.location, 0u) << c.text;
    }
    // A failed scan leaves the scanner where it stood, so a caller can try another form on the
    // same text.
    if (!seconds) {
      EXPECT_EQ(interval.location, 0u) << c.text;
    }
  }
}

TEST_F(ToolValuesTest, KeywordsAndWhitespace) {
  TextScanner scanner("  HOLD until");
  // Leading blanks are skipped and case is ignored; the scanner stops at 2 blanks + 4 letters = 6.
  EXPECT_EQ(scanKeywordIndex(scanner, {"resume", "hold"}), 1u);
  EXPECT_EQ(scanner.location, 6u);
  // On a miss not even the blank before "until" is consumed.
  EXPECT_EQ(scanKeywordIndex(scanner, {"resume"}), std::nullopt);
  EXPECT_EQ(scanner.location, 6u);
  // The no-break space (C2 A0) and the line separator (E2 80 A8) count as whitespace, while the
  // accented letter's bytes stay. The literal is split because "e" and "f" would otherwise be read
  // as further hex digits.
  EXPECT_EQ(removeAllWhitespace(" a b\tc\nd\xC2\xA0" "e\xE2\x80\xA8" "f\xC3\xA9 "), "abcdef\xC3\xA9");
}

TEST_F(ToolValuesTest, RelativeAndFixedDates) {
  // The parser reads the clock itself, a little after the test does, hence the tolerance of two
  // seconds either way.
  auto near = [](PlistDate date, PlistDate expected) {
    return date > expected - 2s && date < expected + 2s;
  };
  auto now = system_clock::now();
  EXPECT_TRUE(near(wrapper().parseDateArg("10m"), now + 10min + 31s));
  // Relative times get 31 seconds on top, even a zero one; the fixed dates below are taken
  // exactly.
  EXPECT_TRUE(near(wrapper().parseDateArg("0s"), now + 31s));
  EXPECT_TRUE(near(wrapper().parseDateArg("2w"), now + 14 * 24h + 31s));
  EXPECT_TRUE(near(wrapper().parseDateArg("-5m"), now - 5min + 31s));  // relative times may lie in the past
  EXPECT_EQ(wrapper().parseDateArg("2030-01-02T03:04Z"), utc(2030, 1, 2, 3, 4));
  EXPECT_EQ(wrapper().parseDateArg("2030-01-02T03:04:05Z"), utc(2030, 1, 2, 3, 4, 5));
  // The zone forms follow the literal Z.
  EXPECT_EQ(parseAbsoluteDate("2030-01-02T03:04Z+0100"), utc(2030, 1, 2, 2, 4));
  // A zone behind UTC is added back: 03:04:05 at -02:30 is 05:34:05 UTC.
  EXPECT_EQ(parseAbsoluteDate("2030-01-02T03:04:05Z-02:30"), utc(2030, 1, 2, 5, 34, 5));
  EXPECT_EQ(parseAbsoluteDate(""), std::nullopt);
}

TEST_F(ToolValuesTest, LocalizedDates) {
  // createDefault() hands over a copy that the test owns until adoptDefault() takes it back at the
  // end.
  icu::TimeZone* savedZone = icu::TimeZone::createDefault();
  icu::Locale savedLocale = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  EXPECT_EQ(parseAbsoluteDate("January 02, 2030 at 3:04:05 PM"), utc(2030, 1, 2, 15, 4, 5));
  // The en_US order puts the month first: January 2, not February 1.
  EXPECT_EQ(parseAbsoluteDate("01/02/2030, 17:45"), utc(2030, 1, 2, 17, 45));
  // Without its Z the fixed form is not taken, nor is it a date of this locale.
  EXPECT_EQ(parseAbsoluteDate("2030-01-02T03:04"), std::nullopt);
  EXPECT_EQ(parseAbsoluteDate("not a date"), std::nullopt);
  EXPECT_EQ(parseAbsoluteDate("January 02, 2830 at 3:04:05"), std::nullopt);  // beyond the clock
  // Nanoseconds in 64 bits reach about 292 years either side of 1970, roughly 1678 to 2262, so
  // 1600 falls outside as 2830 does.
  EXPECT_EQ(parseAbsoluteDate("January 02, 1600 at 3:04:05"), std::nullopt);
  // Both defaults belong to the whole process and would leak into later tests. The checks above
  // are EXPECTs, so a failed one still gets here.
  icu::TimeZone::adoptDefault(savedZone);
  icu::Locale::setDefault(savedLocale, status);
}

TEST_F(ToolValuesTest, DateFailures) {
  const std::string understands =
      "run understands: <n>\\[s\\|m\\|h\\|d\\|w\\] \\| \\[yyyy-\\]mm-ddThh:mm\\[:ss\\]Z\\[zzzz\\] \\(UTC, or the zone after "
      "the Z\\) \\| most localized dates";
  // An absolute date in the past is refused, unlike a relative one. 400000 weeks are some 7,600
  // years: a well-formed duration, but too long for the clock.
  const std::pair<std::string, std::string> bad[] = {
      {"2001-01-01T00:00Z", "time is in the past"},
      {"10y", understands},   // years are not offered
      {"10mm", understands},  // two unit letters
      {"soon", understands},
      {"9223372036854775807s", "time is out of range"},  // the clock holds about 292 years
      {"400000w", "time is out of range"},
      {"-400000w", "time is out of range"},
      {"2830-01-02T03:04Z", understands},  // beyond what the clock holds
  };
  // The arguments enter the pattern unescaped, so a new case must not contain regular expression
  // characters.
  for (const auto& [argument, message] : bad)
    EXPECT_EXIT(wrapper().parseDateArg(argument), ::testing::ExitedWithCode(1),
                "^\\* Invalid argument '" + argument + "': " + message + "\n\\* Syntax: run");
}

TEST_F(ToolValuesTest, PrettyDate) {
  std::string text = ToolWrapper::prettyDate(utc(2024, 5, 1, 17, 0));
  // rfind() from position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("2024-05-01 17:00:00 +0000 (", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
  // Requires some text between the parentheses without fixing what it says.
  EXPECT_GT(text.size(), std::string("2024-05-01 17:00:00 +0000 ()").size());
}

TEST_F(ToolValuesTest, ChoosingByNameOrIdentifier) {
  auto object = [](const std::string& title, const std::string& uuid) {
    return std::make_shared<IdentifiableDictionary>(
        PlistDictionary{{"title", PlistValue(title)}, {"uuid", PlistValue(uuid)}});
  };
  std::vector<std::shared_ptr<IdentifableObject>> two = {object("Daily Capture", "AAAA-1111"),
                                                        object("Weekly", "BBBB-2222")};
  std::vector<std::shared_ptr<IdentifableObject>> one = {object("Only", "CCCC-3333")};
  struct Case {
    const std::vector<std::shared_ptr<IdentifableObject>>* list;
    std::string pattern;
    int chosen;  // index in the list, -1 none
  };
  // A title matches by its beginning and a uuid as a whole, both without case; "_" and text
  // matches the end of a uuid. A lone "_" picks the object only when the list has just one, and a
  // single letter is too short even where one title fits.
  const Case cases[] = {
      {&two, "da", 0},         {&two, "WEEK", 1},       {&two, "bbbb-2222", 1},
      {&two, "_2222", 1},      {&two, "_1111", 0},      {&two, "_", -1},
      {&one, "_", 0},          {&two, "d", -1},         {&two, "Daily Capture and more", -1},
      {&two, "", -1},          {&two, "zz", -1},        {&two, "2222", -1},
  };
  for (const auto& c : cases) {
    auto chosen = ToolWrapper::findIdentifiableObjectIn(*c.list, c.pattern);
    // Compares pointers: the result must be the list's own element, not an equal copy.
    EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : (*c.list)[size_t(c.chosen)]) << c.pattern;
  }
}

TEST_F(ToolValuesTest, TypedSettings) {
  // Text becomes a number only when all of it reads as a decimal one, so "v2" and "0x10" stay
  // strings. An exponent makes a real: "1e3" is 1000.0, not an integer.
  PlistDictionary typed = typedSettingsDictionary({{"a", "YES"},
                                                   {"b", "false"},
                                                   {"c", "42"},
                                                   {"d", "-7"},
                                                   {"e", "3.5"},
                                                   {"f", "1e3"},
                                                   {"g", "v2"},
                                                   {"h", "0x10"},
                                                   {"i", "plain"},
                                                   {"j", "+5"},
                                                   {"k", "99999999999999999999"}});
  EXPECT_EQ(typed.at("a"), PlistValue(true));
  EXPECT_EQ(typed.at("b"), PlistValue(false));
  EXPECT_EQ(typed.at("c"), PlistValue(int64_t(42)));
  EXPECT_EQ(typed.at("d"), PlistValue(int64_t(-7)));
  EXPECT_EQ(typed.at("e"), PlistValue(3.5));
  EXPECT_EQ(typed.at("f"), PlistValue(1000.0));
  EXPECT_EQ(typed.at("g"), PlistValue(std::string("v2")));
  EXPECT_EQ(typed.at("h"), PlistValue(std::string("0x10")));
  EXPECT_EQ(typed.at("i"), PlistValue(std::string("plain")));
  EXPECT_EQ(typed.at("j"), PlistValue(int64_t(5)));
  EXPECT_EQ(typed.at("k"), PlistValue(1e20));  // too large for an integer
}

}  // namespace
}  // namespace kavrell
