// The browser's date and size formatters.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <chrono>

#include "desktop/browser/model/ItemSizeFormatter.h"
#include "desktop/browser/model/ResizableDateFormatter.h"

namespace kavrell {
namespace {

// US English and UTC for the duration of a test, so that texts are known.
class FormatterTest : public ::testing::Test {
 protected:
  // Both defaults are process-wide, so they are saved before being replaced; without the restore
  // in TearDown later tests would run in US English and UTC.
  void SetUp() override {
    savedLocale_ = icu::Locale::getDefault();
    savedZone_.reset(icu::TimeZone::createDefault());
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale::getUS(), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    // setDefault copies the zone, so savedZone_ stays the owner of its own; adoptDefault in SetUp
    // takes over the object it is given.
    icu::TimeZone::setDefault(*savedZone_);
  }

  // 2011-03-23 13:59:00 UTC, a Wednesday.
  static PlistDate sampleDate() { return PlistDate{std::chrono::seconds(1300888740)}; }
  // Has no word for any date, which keeps the formatter on its dated styles.
  static ResizableDateFormatter::RelativeDayWord noRelativeDays() {
    return [](PlistDate) { return std::optional<std::string>(); };
  }

 private:
  icu::Locale savedLocale_;
  std::unique_ptr<icu::TimeZone> savedZone_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(FormatterTest, DateStyleFollowsTheWidthAvailable) {
  struct Row {
    double width;
    int64_t dateStyle, timeStyle;
    std::vector<std::string> shown, notShown;
  };
  // Against the thresholds 240, 186, 172 and 132, the widths 240, 172 and 132 sit exactly on a
  // limit and show that limits are inclusive, while 200 falls between two and takes the narrower
  // style. At 131, one below the last limit, the short date stays and the time is dropped, and
  // width 0 gives the same.
  const Row table[] = {
      {240, 4, 1, {"Wednesday", "March 23, 2011", "1:59"}, {}},
      {200, 3, 1, {"March 23, 2011", "1:59"}, {"Wednesday"}},
      {172, 2, 1, {"Mar 23, 2011", "1:59"}, {"March"}},
      {132, 1, 1, {"3/23/11", "1:59"}, {"Mar "}},
      {131, 1, 0, {"3/23/11"}, {"1:59"}},
      {0, 1, 0, {"3/23/11"}, {"1:59"}},
  };
  ResizableDateFormatter formatter({240, 186, 172, 132}, noRelativeDays());
  for (const auto& row : table) {
    // Names the width in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(row.width);
    formatter.setWidth(row.width);
    EXPECT_EQ(formatter.dateStyle(), row.dateStyle);
    EXPECT_EQ(formatter.timeStyle(), row.timeStyle);
    std::string text = formatter.stringForDate(sampleDate());
    for (const auto& part : row.shown) EXPECT_TRUE(contains(text, part)) << text;
    for (const auto& part : row.notShown) EXPECT_FALSE(contains(text, part)) << text;
    // The copy is never given a width, so equal text shows that it took over the width and the
    // day-word function.
    auto copy = formatter.copy();
    EXPECT_EQ(copy->stringForDate(sampleDate()), text);
  }
}

TEST_F(FormatterTest, RelativeDaysShowTheWordAndTheTimeOnly) {
  ResizableDateFormatter formatter({240, 186, 172, 132}, [](PlistDate) { return std::optional<std::string>("Today"); });
  EXPECT_EQ(formatter.stringForDate(sampleDate()), "");  // no width yet: nothing built
  formatter.setWidth(240);
  std::string wide = formatter.stringForDate(sampleDate());
  EXPECT_TRUE(contains(wide, "Today 1:59")) << wide;
  EXPECT_FALSE(contains(wide, "2011")) << wide;
  formatter.setWidth(131);
  // No room for the time at 131, but the blank that follows the word remains.
  EXPECT_EQ(formatter.stringForDate(sampleDate()), "Today ");
}

TEST_F(FormatterTest, DateFormatterAnswersOtherValuesAndNeverParses) {
  ResizableDateFormatter formatter({240, 186, 172, 132}, noRelativeDays());
  // Even 0 counts as a width: it selects the short date without time expected below, where an
  // unset width would give an empty text.
  formatter.setWidth(0);
  EXPECT_EQ(formatter.stringForObjectValue(PlistValue()), std::nullopt);
  EXPECT_EQ(formatter.stringForObjectValue(PlistValue("text")), PlistValue("text").description());
  EXPECT_EQ(formatter.stringForObjectValue(PlistValue(sampleDate())), "3/23/11");
  std::string error;
  PlistValue value;
  EXPECT_FALSE(formatter.getObjectValue("3/23/11", &value, &error));
  EXPECT_EQ(error, "unimplemented");

  std::vector<double> seen;
  auto token = formatter.observe("width", [&](const KeyValueChange&) { seen.push_back(formatter.width()); });
  // The width is already 0, so this must not be announced; only the change to 150 reaches the
  // observer.
  formatter.setWidth(0);
  formatter.setWidth(150);
  EXPECT_EQ(seen, std::vector<double>{150});
}

TEST_F(FormatterTest, MeasuredWidthsGrowWithTheStyle) {
  auto widths = ResizableDateFormatter::widthsMeasuredBy(&ResizableDateFormatter::approximateTextWidth);
  EXPECT_GT(widths.fullWidth, widths.longWidth);
  EXPECT_GT(widths.longWidth, widths.mediumWidth);
  EXPECT_GT(widths.mediumWidth, widths.shortWidth);
  // "12/23/11, 1:59 PM" at 7 points a character, plus 6: the widest short text.
  EXPECT_EQ(widths.shortWidth, 7 * 17 + 6);
  // 10.2 plus the 6 points of margin is 16.2, so the expected 17 shows that fractions round up.
  // With every text equally wide, the four widths come out the same.
  auto flat = ResizableDateFormatter::widthsMeasuredBy([](const std::string&) { return 10.2; });
  EXPECT_EQ(flat, (ResizableDateWidths{17, 17, 17, 17}));
}

TEST_F(FormatterTest, SizesReadAsPeopleReadThem) {
  ItemSizeFormatter formatter;
  EXPECT_EQ(formatter.stringForObjectValue(-1), "undetermined");
  // Negative sizes other than -1 read as undetermined too.
  EXPECT_EQ(formatter.stringForObjectValue(int64_t(-7)), "undetermined");
  EXPECT_EQ(formatter.stringForObjectValue(0), "Zero KB");
  // Units are decimal: 1200000 / 1000000 is 1.2, whereas units of 1024 would give about 1.1.
  EXPECT_EQ(formatter.stringForObjectValue(1200000), "1.2 MB");
  EXPECT_EQ(formatter.stringForObjectValue(uint64_t(1200000)), "1.2 MB");
  EXPECT_EQ(formatter.stringForObjectValue(PlistValue()), std::nullopt);
  EXPECT_EQ(formatter.stringForObjectValue("big"), PlistValue("big").description());
  // Both out pointers are null here, so refusing to parse must not write through them unchecked.
  EXPECT_FALSE(formatter.getObjectValue("1 MB", nullptr, nullptr));
}

}  // namespace
}  // namespace kavrell
