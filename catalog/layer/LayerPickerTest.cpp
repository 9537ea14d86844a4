/*
 * Checks the picker kinds by handing them small lists of numbered layers and comparing the picked
 * ranges, written as text such as "(7,3)", with expected ones. The helpers build layers from dates
 * or day counts, and pick() fixes the clock before it sets the layers, because setting them picks
 * at once. Time-based cases hang on one fixed noon from which layer dates are counted back. The
 * last parts check the index set, round trips through keyed archives, and forged or cut archives
 * that decoding must refuse.
 */
#include <gtest/gtest.h>

#include <unicode/calendar.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/KeyedArchiver.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::raised;
using Ranges = std::vector<LayerRange>;

// Holds just the number and date that the LayerPicking interface asks for; without a date it plays
// an incomplete layer.
class TestLayer : public LayerPicking {
 public:
  TestLayer(uint32_t number, std::optional<PlistDate> date) : number_(number), date_(date) {}
  uint32_t sessionNumber() const override { return number_; }
  std::optional<PlistDate> sessionDate() const override { return date_; }

 private:
  uint32_t number_;
  std::optional<PlistDate> date_;
};

// A fixed "now": noon of a Wednesday in June, local time.
PlistDate fixedNow() {
  // Going through the start of the local day gives noon in whatever time zone the tests run, so
  // the one or two hours some layers add stay within the same day.
  static const PlistDate now = dateWithHour(
      startOfDay(PlistDate(std::chrono::seconds(1781697600))), 12, 0);  // 2026-06-17 around noon UTC
  return now;
}

PlistDate daysBefore(PlistDate date, long days) { return dateOffsetBy(date, days, true, kScaleDay); }

// Layers oldest first, one per date (nullopt: a layer without a date).
std::vector<LayerPickingRef> layersAt(const std::vector<std::optional<PlistDate>>& dates) {
  std::vector<LayerPickingRef> layers;
  // The size is read before the push, so numbers run from 1 and a layer's number is its index plus
  // one.
  for (const auto& date : dates) layers.push_back(std::make_shared<TestLayer>(uint32_t(layers.size() + 1), date));
  return layers;
}

// Layers dated the given numbers of days before the fixed now (at its time of day), oldest first.
std::vector<LayerPickingRef> layersDaysAgo(const std::vector<long>& days) {
  std::vector<std::optional<PlistDate>> dates;
  for (long d : days) dates.push_back(daysBefore(fixedNow(), d));
  return layersAt(dates);
}

std::vector<LayerPickingRef> undatedLayers(size_t count) {
  return layersAt(std::vector<std::optional<PlistDate>>(count, std::nullopt));
}

Ranges rangesOf(LayerPicker& picker) {
  Ranges ranges;
  // Read through layerRange(), which sorts, so the result is in order of location and not of
  // addition.
  for (uint64_t i = 0; i < picker.count(); ++i) ranges.push_back(picker.layerRange(i));
  return ranges;
}

Ranges pick(LayerPicker& picker, std::vector<LayerPickingRef> layers) {
  // The clock has to come first, since setLayers() picks at once and date-based kinds ask for the
  // time then.
  picker.setClock(fixedNow);
  picker.setLayers(std::move(layers));
  return rangesOf(picker);
}

std::string text(const Ranges& ranges) {
  std::string out;
  for (const auto& r : ranges) out += "(" + std::to_string(r.location) + "," + std::to_string(r.length) + ")";
  return out;
}

// ---- Numbered pickers ----

TEST(NumberedLayerPicker, PicksByLayerNumbersAndKeepsTheTranslatedNumbers) {
  struct Case {
    int64_t start, end;
    size_t layers;
    Ranges expected;
    int64_t storedStart, storedEnd;
  };
  // A negative number counts back from the newest layer, which is -1. Of 10 layers, -3 becomes 10
  // - 3 + 1 = 8 and -1 becomes 10; layers 8 through 10 are the range at index 7 of length 10 - 8 +
  // 1 = 3. INT64_MIN has no positive counterpart, so negating it would overflow.
  const Case cases[] = {
      {1, -1, 10, {{0, 10}}, 1, 10},   // all layers
      {-3, -1, 10, {{7, 3}}, 8, 10},   // the three newest
      {5, 2, 10, {{1, 4}}, 2, 5},      // given backwards
      {0, 4, 10, {}, 0, 4},            // 0 is none
      {-10, 3, 10, {{0, 3}}, 1, 3},    // -N is the oldest
      {-99, -1, 10, {{0, 10}}, 1, 10}, // below -N is the oldest too
      {8, 40, 10, {{7, 3}}, 8, 10},    // past the newest is the newest
      {-1, -1, 1, {{0, 1}}, 1, 1},
      {1, -1, 0, {}, 0, 0},            // no layers
      {INT64_MIN, INT64_MAX, 4, {{0, 4}}, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " through " + std::to_string(c.end) + " of " + std::to_string(c.layers));
    auto picker = NumberedLayerPicker::layerPickerWithLayerNumber(c.start, c.end);
    EXPECT_EQ(text(pick(*picker, undatedLayers(c.layers))), text(c.expected));
    // Translation needs the layer count, so the stored numbers can be checked only after the pick.
    EXPECT_EQ(picker->startLayer(), c.storedStart);
    EXPECT_EQ(picker->endLayer(), c.storedEnd);
  }
}

TEST(NumberedLayerPicker, PreflightWantsTwoDifferentNumbers) {
  // No layers are set: preflight judges the parameters alone. 3 through 3 is one layer and 0 is
  // none, which leaves nothing to merge.
  EXPECT_TRUE(NumberedLayerPicker::layerPickerWithAllLayers()->preflightIsGo());
  EXPECT_FALSE(NumberedLayerPicker::layerPickerWithLayerNumber(3, 3)->preflightIsGo());
  EXPECT_FALSE(NumberedLayerPicker::layerPickerWithLayerNumber(0, 5)->preflightIsGo());
  EXPECT_FALSE(NumberedLayerPicker::layerPickerWithLayerNumber(4, 0)->preflightIsGo());
}

// ---- The ranges of every picker ----

TEST(LayerPicker, RangesSortOnReadAndStayInsideTheLayers) {
  LayerPicker picker;
  // Layers come first, because addRange() cuts to the current count and would drop everything on
  // an empty list. The base picks nothing, so every range here is added by hand.
  picker.setLayers(undatedLayers(10));
  picker.addRange({6, 2});
  picker.addRange({8, 5});   // cut at the newest layer
  picker.addRange({0, 2});
  picker.addRange({10, 1});  // past the layers: dropped
  picker.addRange({3, 0});   // empty: dropped
  picker.addRange({UINT64_MAX, 2});
  // (8,5) is cut to 10 - 8 = 2. The neighbours (6,2) and (8,2) stay two ranges here and become one
  // run in pickedLayers().
  EXPECT_EQ(text(rangesOf(picker)), "(0,2)(6,2)(8,2)");
  EXPECT_FALSE(picker.isSingleRange());
  EXPECT_EQ(picker.pickedLayers(), (IndexSet{0, 1, 6, 7, 8, 9}));
  EXPECT_EQ(raised([&] { picker.layerRange(3); }).name(), KLException::Bug);

  // A second addition after reading sorts again; setLayers starts over.
  picker.addRange({4, 1});
  EXPECT_EQ(picker.layerRange(1), (LayerRange{4, 1}));
  picker.setLayers(undatedLayers(3));
  EXPECT_EQ(picker.count(), 0u);
  EXPECT_EQ(raised([&] { picker.singleRange(); }).name(), KLException::Bug);
}

TEST(LayerPicker, CopiesAreOfTheSameKindAndIndependent) {
  auto picker = NumberedLayerPicker::layerPickerWithLayerNumber(2, 4);
  const auto layers = undatedLayers(6);
  picker->setLayers(layers);
  LayerPickerRef copy = picker->copy();
  auto numbered = std::dynamic_pointer_cast<NumberedLayerPicker>(copy);
  ASSERT_NE(numbered, nullptr);
  // Checked before the copy is given layers again: it carries the layers and ranges over without
  // picking.
  EXPECT_EQ(numbered->layers(), layers);
  EXPECT_EQ(text(rangesOf(*numbered)), "(1,3)");
  // A new end takes effect at the next setLayers(); -1 over 6 layers is 6, so 2 through 6 is
  // (1,5). The first picker must keep both its ranges and its end.
  numbered->setEndLayer(-1);
  numbered->setLayers(layers);
  EXPECT_EQ(text(rangesOf(*numbered)), "(1,5)");
  EXPECT_EQ(text(rangesOf(*picker)), "(1,3)");
  EXPECT_EQ(picker->endLayer(), 4);
}

// ---- Relative pickers ----

struct RelativeEnds {
  // Each end is an offset, the scale it counts in and the reference it starts from. In the tables
  // below, scale 0 counts layers, 2 days and 3 weeks; reference 1 is the oldest layer, 4 the
  // newest, 2 the from end and 3 the through end, while 5 and 6 are points in time.
  int32_t fromOffset;
  uint32_t fromScale, fromWhat;
  int32_t throughOffset;
  uint32_t throughScale, throughWhat;
};

std::shared_ptr<RelativeLayerPicker> relative(const RelativeEnds& ends) {
  auto picker = std::make_shared<RelativeLayerPicker>();
  picker->setFromOffset(ends.fromOffset);
  picker->setFromScale(ends.fromScale);
  picker->setFromWhat(ends.fromWhat);
  picker->setThroughOffset(ends.throughOffset);
  picker->setThroughScale(ends.throughScale);
  picker->setThroughWhat(ends.throughWhat);
  return picker;
}

TEST(RelativeLayerPicker, CountsLayersFromEachReference) {
  struct Case {
    const char* name;
    RelativeEnds ends;
    std::string expected;
  };
  // Positive offsets go forward from the oldest layer and the from end, back from the newest layer
  // and the through end. In the third row the through end is 9 - 1 = 8 and the from end 8 - 2 = 6,
  // so three layers from index 6. In the last, from 8 lies after through 9 - 5 = 4.
  const Case cases[] = {
      {"newest - 2 through newest", {2, 0, 4, 0, 0, 4}, "(7,3)"},
      {"oldest + 2 through from + 3", {2, 0, 1, 3, 0, 2}, "(2,4)"},
      {"through - 2 through newest - 1", {2, 0, 3, 1, 0, 4}, "(6,3)"},
      {"offsets past the layers are clamped", {-5, 0, 1, -30, 0, 4}, "(0,10)"},
      {"ends the wrong way round pick nothing", {8, 0, 1, 5, 0, 4}, ""},
  };
  auto defaults = std::make_shared<RelativeLayerPicker>();
  EXPECT_EQ(text(pick(*defaults, undatedLayers(10))), "(0,10)");
  EXPECT_TRUE(defaults->preflightIsGo());
  // Both ends name the same layer, one before the newest, so there is nothing to merge.
  EXPECT_FALSE(relative({1, 0, 4, 1, 0, 4})->preflightIsGo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picker = relative(c.ends);
    EXPECT_EQ(text(pick(*picker, undatedLayers(10))), c.expected);
  }
}

TEST(RelativeLayerPicker, WithoutLayersPicksNothing) {
  for (const RelativeEnds& ends : {RelativeEnds{0, 0, 1, 0, 0, 4}, RelativeEnds{3, 2, 1, 1, 2, 4},
                                   RelativeEnds{7, 2, 6, 0, 0, 4}, RelativeEnds{1, 0, 4, 2, 3, 2}}) {
    auto picker = relative(ends);
    EXPECT_EQ(text(pick(*picker, {})), "");
  }
}

TEST(RelativeLayerPicker, BadReferencesRaiseBugs) {
  struct Case {
    RelativeEnds ends;
    const char* reason;
    int64_t type;  // -1: no detail
  };
  // The first three rows are circular, the third by way of the other end: from asks through, which
  // asks from. References 5 and 6 are points in time, so counting layers from them is refused. The
  // last row meets an unknown reference on the date path, whose text starts with a capital.
  const Case cases[] = {
      {{0, 0, 2, 0, 0, 4}, "Circular layer reference", -1},
      {{0, 0, 1, 0, 0, 3}, "Circular layer reference", -1},
      {{0, 0, 3, 0, 2, 2}, "Circular layer reference", -1},
      {{0, 0, 7, 0, 0, 4}, "invalid layer reference", 7},
      {{0, 0, 0, 0, 0, 4}, "invalid layer reference", 0},
      {{0, 0, 5, 0, 0, 4}, "invalid layer count reference", 5},
      {{0, 0, 1, 0, 0, 6}, "invalid layer count reference", 6},
      {{1, 2, 9, 0, 0, 4}, "Invalid layer reference", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto picker = relative(c.ends);
    KLException e = raised([&] { pick(*picker, undatedLayers(4)); });
    EXPECT_EQ(e.name(), KLException::Bug);
    EXPECT_EQ(e.reason(), c.reason);
    if (c.type >= 0) {
      EXPECT_EQ(e.details().at("type").intValue(), c.type);
    }
  }
  // Asked directly, a reference to an end that refers back to itself ends in the same
  // exception, not in endless recursion.
  auto picker = relative({0, 0, 1, 0, 0, 4});
  // The layers are set while both references are still valid, because setLayers() would raise on
  // circular ones. The setters below do not pick, so the picker is left circular for the direct
  // calls.
  picker->setLayers(undatedLayers(4));
  picker->setFromWhat(RelativeLayerPicker::kFromLayer);
  picker->setThroughWhat(RelativeLayerPicker::kThroughLayer);
  EXPECT_EQ(raised([&] { picker->layerIndexWithOffset(0, 0, 2); }).reason(), "Circular layer reference");
  EXPECT_EQ(raised([&] { picker->layerIndexWithOffset(1, 2, 3); }).reason(), "Circular layer reference");
}

TEST(RelativeLayerPicker, SearchesByDate) {
  // Days before now, oldest first: indexes 0..6.
  const auto layers = layersDaysAgo({20, 10, 8, 6, 3, 1, 0});
  struct Case {
    const char* name;
    RelativeEnds ends;
    std::string expected;
  };
  // A date counted back from the newest layer lands on the first layer at or after it, one counted
  // from the oldest on the last layer at or before it. In the last row, two days before the newest
  // falls between index 4 (3 days) and 5 (1 day); 5 is taken, and two layers before it is 3,
  // giving (3,3).
  const Case cases[] = {
      {"last seven days through the newest", {7, 2, 6, 0, 0, 4}, "(3,4)"},
      {"since the start of today", {0, 2, 5, 0, 0, 4}, "(6,1)"},
      {"oldest through ten days after it (a layer on the day counts)", {0, 0, 1, 10, 2, 1}, "(0,2)"},
      {"through a day before the oldest", {0, 0, 1, -1, 2, 1}, ""},
      {"from two days after the from end", {1, 0, 1, 2, 2, 2}, "(1,2)"},
      {"newest back one week through the newest", {1, 3, 4, 0, 0, 4}, "(3,4)"},
      {"two layers before the through end, newest back two days", {2, 0, 3, 2, 2, 4}, "(3,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picker = relative(c.ends);
    EXPECT_EQ(text(pick(*picker, layers)), c.expected);
  }

  // No layer in the last seven days: the search lands past the newest layer and nothing is picked.
  auto lastWeek = relative({7, 2, 6, 0, 0, 4});
  const auto old = layersDaysAgo({30, 20, 10});
  lastWeek->setClock(fixedNow);
  lastWeek->setLayers(old);
  // Date searches are not clamped as layer counts are: 3 is one past the last index, 2, and -1
  // below is one before the first. Either leaves the range empty.
  EXPECT_EQ(lastWeek->layerIndexWithOffset(7, 2, 6), 3);
  EXPECT_EQ(lastWeek->count(), 0u);
  EXPECT_EQ(lastWeek->layerIndexWithOffset(-1, 2, 1), -1);
}

TEST(RelativeLayerPicker, LayersWithoutDates) {
  // The capture has to be in place before the picks that log.
  testing::SharedCaptureLogr capture;
  // An undated layer inside the layers is neither earlier nor later than any date.
  auto picker = relative({7, 2, 6, 0, 0, 4});
  // The search starts after the last layer known to be too old. Index 0 is nine days old, so index
  // 1 begins the range though it has no date.
  EXPECT_EQ(text(pick(*picker, layersAt({daysBefore(fixedNow(), 9), std::nullopt, daysBefore(fixedNow(), 2),
                                          std::nullopt}))),
            "(1,3)");

  // An undated reference layer stands for itself, with a note in the log.
  auto fromNewest = relative({2, 2, 4, 0, 0, 4});
  // Two days before the newest layer cannot be worked out without its date, so the from end stays
  // at index 2.
  EXPECT_EQ(text(pick(*fromNewest, layersAt({daysBefore(fixedNow(), 9), daysBefore(fixedNow(), 1), std::nullopt}))),
            "(2,1)");
  std::string log;
  for (const std::string& line : capture.logger()->flushed()) log += line;
  EXPECT_NE(log.find("Could not calculate a date relative to layer 3; it has no date"), std::string::npos) << log;
  EXPECT_NE(log.find("Used layer 3 as target of merge"), std::string::npos) << log;
  EXPECT_NE(log.find("To fix this, merge the incomplete layer with a subsequent layer so it has a capture date"),
            std::string::npos)
      << log;
}

// ---- Rolling pickers ----

TEST(RollingLayerPicker, DayTierThinsEachDayThenEverythingOlder) {
  RollingLayerPicker picker;
  // The kept week is days 1 to 7 before today, so three day periods cover days 8, 9 and 10.
  picker.setLayerCount(3, RollingLayerPicker::kDayTier);
  // Indexes: 0-2 older than the tiers, 3-5 ten days ago, 6 nine days ago, 7-8 eight days
  // ago, 9-10 in the kept week, 11-12 today.
  const auto layers = layersAt({daysBefore(fixedNow(), 30), daysBefore(fixedNow(), 20), daysBefore(fixedNow(), 15),
                                daysBefore(fixedNow(), 10), dateOffsetBy(daysBefore(fixedNow(), 10), 1, kScaleHour),
                                dateOffsetBy(daysBefore(fixedNow(), 10), 2, kScaleHour), daysBefore(fixedNow(), 9),
                                daysBefore(fixedNow(), 8), dateOffsetBy(daysBefore(fixedNow(), 8), 1, kScaleHour),
                                daysBefore(fixedNow(), 7), daysBefore(fixedNow(), 2),
                                startOfDay(fixedNow()), fixedNow()});
  // Day 10 gives (3,3) and day 8 (7,2); day 9 has one layer, which leaves nothing to merge. The
  // three layers before day 10 form the last period, (0,3).
  EXPECT_EQ(text(pick(picker, layers)), "(0,3)(3,3)(7,2)");

  // The keep interval is the week before today.
  const DateInterval keep = picker.keepIntervalForDate(fixedNow());
  EXPECT_EQ(keep.endDate(), startOfDay(fixedNow()));
  EXPECT_EQ(keep.startDate(), daysBefore(startOfDay(fixedNow()), 7));

  // Every tier off: everything before the keep interval is one period.
  RollingLayerPicker noTiers;
  EXPECT_EQ(text(pick(noTiers, layers)), "(0,9)");
  noTiers.setKeepCount(2);
  noTiers.setKeepScale(kScaleWeek);
  EXPECT_EQ(text(pick(noTiers, layers)), "(0,3)");
}

TEST(RollingLayerPicker, UndatedLayersArePassedOverBeforeARunAndCountedInside) {
  RollingLayerPicker picker;  // keeps the last week: picks nothing of these
  EXPECT_EQ(text(pick(picker, layersAt({std::nullopt, daysBefore(fixedNow(), 3), std::nullopt,
                                        daysBefore(fixedNow(), 1)}))),
            "");
  // Appends to the ranges the pick left, here none. The run begins at the first dated layer inside
  // the interval, index 1, and takes in the undated index 2.
  picker.addLayersFrom(daysBefore(fixedNow(), 5), fixedNow());
  EXPECT_EQ(text(rangesOf(picker)), "(1,3)");
  picker.addLayersFrom(daysBefore(fixedNow(), 2), fixedNow());  // one layer: left alone
  EXPECT_EQ(picker.count(), 1u);
  KLException e = raised([&] { picker.addLayersFrom(fixedNow(), fixedNow()); });
  EXPECT_EQ(e.name(), KLException::Bug);

  RollingLayerPicker undated;
  EXPECT_EQ(text(pick(undated, undatedLayers(5))), "");
}

// The first day of the calendar week of date, in the calendar the pickers use.
bool isFirstWeekday(PlistDate date) {
  // The default calendar carries the locale's first weekday, so the check holds where weeks start
  // on Sunday and where they start on Monday.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  calendar->setTime(UDate(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count()), status);
  return calendar->get(UCAL_DAY_OF_WEEK, status) == int32_t(calendar->getFirstDayOfWeek());
}

TEST(RollingLayerPicker, WeekAndFortnightPeriodsStartOnTheFirstWeekday) {
  RollingLayerPicker weeks;
  weeks.setKeepCount(0);
  weeks.setLayerCount(2, RollingLayerPicker::kWeekTier);
  RollingLayerPicker fortnights;
  fortnights.setKeepCount(0);
  fortnights.setLayerCount(1, RollingLayerPicker::kFortnightTier);
  int withoutPartial = 0;
  std::set<int64_t> fortnightStarts;
  // Fourteen days in a row meet every weekday twice, whatever weekday the fixed now is.
  for (long day = 0; day < 14; ++day) {
    const PlistDate now = daysBefore(fixedNow(), day);
    SCOPED_TRACE(day);
    const auto lists = weeks.tierIntervalsForDate(now);
    // One list for each of the five tiers and a last one for what is older than all of them.
    ASSERT_EQ(lists.size(), 6u);
    const auto& week = lists[RollingLayerPicker::kWeekTier];
    EXPECT_TRUE(lists[RollingLayerPicker::kDayTier].empty());
    ASSERT_GE(week.size(), 2u);
    EXPECT_EQ(week.front().endDate(), startOfDay(now));
    // Two whole weeks are asked for. A third, partial period stands in front unless today is
    // itself a first weekday.
    if (week.size() == 2) ++withoutPartial;
    // Newest first and contiguous; whole weeks from a first weekday.
    for (size_t i = 1; i < week.size(); ++i) EXPECT_EQ(week[i].endDate(), week[i - 1].startDate());
    // The last two are the whole weeks; starting here steps over the partial one.
    for (size_t i = week.size() - 2; i < week.size(); ++i) {
      EXPECT_TRUE(isFirstWeekday(week[i].startDate()));
      EXPECT_EQ(week[i].startDate(), dateOffsetBy(week[i].endDate(), 1, true, kScaleWeek));
    }
    EXPECT_EQ(lists[5].front().endDate(), week.back().startDate());

    const auto fortnight = fortnights.tierIntervalsForDate(now)[RollingLayerPicker::kFortnightTier];
    // The one whole fortnight comes last, so its end is the aligned date whether or not a partial
    // period precedes it.
    const PlistDate aligned = fortnight.back().endDate();
    EXPECT_TRUE(isFirstWeekday(aligned));
    EXPECT_EQ(fortnight.back().startDate(), dateOffsetBy(aligned, 2, true, kScaleWeek));
    fortnightStarts.insert(std::chrono::duration_cast<std::chrono::hours>(aligned.time_since_epoch()).count() / 24);
  }
  // One day of each week needs no partial period; 14 days see at most two fortnight
  // starts, a fortnight apart (one week apart would mean weeks, not fortnights).
  EXPECT_EQ(withoutPartial, 2);
  ASSERT_LE(fortnightStarts.size(), 2u);
  if (fortnightStarts.size() == 2) {
    EXPECT_EQ(*fortnightStarts.rbegin() - *fortnightStarts.begin(), 14);
  }
}

TEST(RollingLayerPicker, MonthAndYearPeriodsAlignToTheirStart) {
  RollingLayerPicker picker;
  picker.setKeepCount(0);
  picker.setLayerCount(2, RollingLayerPicker::kMonthTier);
  picker.setLayerCount(1, RollingLayerPicker::kYearTier);
  const PlistDate today = startOfDay(fixedNow());
  // With 17 June as today, the months are 1 to 17 June, May and April. The year tier goes on from
  // 1 April: a partial year back to 1 January, then the whole year before, and the last list takes
  // what is older.
  const auto lists = picker.tierIntervalsForDate(fixedNow());
  const auto& months = lists[RollingLayerPicker::kMonthTier];
  ASSERT_EQ(months.size(), 3u);  // partial (the 1st of this month to today) and two whole months
  EXPECT_EQ(months[0].startDate(), startOfMonth(today));
  EXPECT_EQ(months[0].endDate(), today);
  EXPECT_EQ(months[1].startDate(), dateOffsetBy(startOfMonth(today), 1, true, kScaleMonth));
  EXPECT_EQ(months[2].startDate(), dateOffsetBy(startOfMonth(today), 2, true, kScaleMonth));
  const auto& years = lists[RollingLayerPicker::kYearTier];
  ASSERT_EQ(years.size(), 2u);
  EXPECT_EQ(years[0].startDate(), startOfYear(months[2].startDate()));
  EXPECT_EQ(years[1].startDate(), dateOffsetBy(years[0].startDate(), 1, true, kScaleYear));
  EXPECT_EQ(lists[5].front().endDate(), years[1].startDate());
}

TEST(RollingLayerPicker, HugeTierCountsEndAtTheOldestLayer) {
  // Two layers in May 2025, three in March 2026, one kept.
  const auto layers = layersDaysAgo({400, 399, 100, 99, 98, 3});
  RollingLayerPicker years;
  // Periods have to stop at the oldest layer, or some four billion of them would be built. The
  // three layers of 2026 fall in the partial year and the two of 2025 in the whole one before it.
  years.setLayerCount(UINT32_MAX, RollingLayerPicker::kYearTier);
  EXPECT_EQ(text(pick(years, layers)), "(0,2)(2,3)");
  // Every tier on: the day tier reaches back to the oldest layer, one layer a day.
  RollingLayerPicker picker;
  for (uint32_t tier = 0; tier < RollingLayerPicker::kTierCount; ++tier) picker.setLayerCount(UINT32_MAX, tier);
  EXPECT_EQ(text(pick(picker, layers)), "");
  EXPECT_EQ(raised([&] { picker.setLayerCount(1, 5); }).name(), KLException::Bug);
  EXPECT_EQ(raised([&] { picker.hasTier(7); }).name(), KLException::Bug);
}

// ---- Arbitrary pickers ----

TEST(ArbitraryLayerPicker, PicksEachRunOfTheSet) {
  ArbitraryLayerPicker picker(IndexSet{7, 3, 1, 2});
  EXPECT_EQ(text(pick(picker, undatedLayers(10))), "(1,3)(7,1)");
  // Over three layers the run (1,3) is cut to 3 - 1 = 2.
  EXPECT_EQ(text(pick(picker, undatedLayers(3))), "(1,2)");  // indexes past the layers are dropped
}

TEST(IndexSet, KeepsDisjointSortedRuns) {
  IndexSet set;
  set.addRange({10, 5});
  set.addRange({2, 2});
  set.addRange({4, 6});  // joins both neighbours
  set.addRange({30, 1});
  set.addRange({UINT64_MAX - 1, 10});
  // (2,2), (4,6) and (10,5) cover 2 through 14 without a gap, 13 indexes. The last range is cut to
  // length 1 because its end, one past the last index, must still fit in 64 bits.
  EXPECT_EQ(set.ranges(), (std::vector<IndexRange>{{2, 13}, {30, 1}, {UINT64_MAX - 1, 1}}));
  EXPECT_TRUE(set.containsIndex(14));
  EXPECT_FALSE(set.containsIndex(15));
  EXPECT_EQ(set.count(), 15u);
}

// ---- Keyed coding ----

void expectSamePicks(const LayerPickerRef& original, const LayerPickerRef& decoded) {
  // Both get the same clock and layers, so ranges that differ can come only from parameters lost
  // or changed in coding.
  const auto layers = layersDaysAgo({400, 120, 60, 59, 30, 20, 19, 12, 11, 10, 9, 3, 1, 0});
  original->setClock(fixedNow);
  decoded->setClock(fixedNow);
  original->setLayers(layers);
  decoded->setLayers(layers);
  EXPECT_EQ(text(rangesOf(*decoded)), text(rangesOf(*original)));
}

TEST(LayerPickerCoding, EveryKindRoundTrips) {
  registerLayerCatalog();
  auto numbered = NumberedLayerPicker::layerPickerWithLayerNumber(-4, 2);
  auto rolling = std::make_shared<RollingLayerPicker>();
  rolling->setKeepCount(5);
  rolling->setKeepScale(kScaleDay);
  // Each tier gets a count of its own, 1 to 5, so tiers swapped in coding would show.
  for (uint32_t tier = 0; tier < RollingLayerPicker::kTierCount; ++tier) rolling->setLayerCount(tier + 1, tier);
  auto relativePicker = relative({-3, 2, 6, 1, 0, 4});
  // An index set stores one run as location and length and several as range data, so both forms
  // and the empty set are tried.
  auto arbitrary = std::make_shared<ArbitraryLayerPicker>(IndexSet{0, 2, 3, 4, 9, 12});
  auto single = std::make_shared<ArbitraryLayerPicker>(IndexSet{5});
  auto empty = std::make_shared<ArbitraryLayerPicker>();

  for (const LayerPickerRef& original : std::vector<LayerPickerRef>{numbered, rolling, relativePicker, arbitrary,
                                                                    single, empty, std::make_shared<LayerPicker>()}) {
    SCOPED_TRACE(original->className());
    LayerPickerRef decoded = LayerPicker::unarchived(LayerPicker::archivedData(original));
    ASSERT_EQ(decoded->className(), original->className());
    EXPECT_EQ(decoded->description(), original->description());
    EXPECT_TRUE(decoded->layers().empty());
    expectSamePicks(original, decoded);
  }
  auto decodedSet = std::dynamic_pointer_cast<ArbitraryLayerPicker>(LayerPicker::unarchived(LayerPicker::archivedData(arbitrary)));
  ASSERT_NE(decodedSet, nullptr);
  EXPECT_EQ(decodedSet->layerSet(), arbitrary->layerSet());
  auto decodedRelative =
      std::dynamic_pointer_cast<RelativeLayerPicker>(LayerPicker::unarchived(LayerPicker::archivedData(relativePicker)));
  ASSERT_NE(decodedRelative, nullptr);
  EXPECT_EQ(decodedRelative->fromOffset(), -3);
  EXPECT_EQ(decodedRelative->fromWhat(), 6u);
  EXPECT_EQ(decodedRelative->throughWhat(), 4u);
}

TEST(LayerPickerCoding, KeepScalesBelowADayReadAsMonths) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 4}, {1, 4}, {2, 2}, {3, 3}, {5, 5}};
  for (const auto& [stored, read] : cases) {
    auto picker = std::make_shared<RollingLayerPicker>();
    picker->setKeepScale(stored);
    auto decoded = std::dynamic_pointer_cast<RollingLayerPicker>(LayerPicker::unarchived(LayerPicker::archivedData(picker)));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->keepScale(), read) << stored;
  }
}

// Objects archived as the real classes never write them.
PlistValue forgedObject(const std::string& className, PlistDictionary fields) {
  // Writes any fields under the name of a real class, so that the real decoder meets them.
  return PlistValue(PlistObjectRef(std::make_shared<testing::ArchivedAs>(className, std::move(fields))));
}

PlistData forged(const std::string& className, PlistDictionary fields) {
  return KeyedArchiver::archivedData(forgedObject(className, std::move(fields)));
}

TEST(LayerPickerCoding, DamagedArchivesAreBadData) {
  registerLayerCatalog();
  PlistData good = LayerPicker::archivedData(std::make_shared<ArbitraryLayerPicker>(IndexSet{1, 5}));
  struct Case {
    const char* name;
    PlistData data;
  };
  PlistData truncated(good.begin(), good.begin() + long(good.size() / 2));
  // The intact archive of another class is refused because that class is not on the allowed list
  // of unarchived(). A location of -2 read as unsigned is two below 2^64, so a length of 5 runs
  // past the top; IndexSet::addRange() cuts such a range, decoding refuses it.
  const Case cases[] = {
      {"truncated", truncated},
      {"not an archive", PlistData{1, 2, 3, 4}},
      {"another class", ClientIdentifier::archivedData(ClientIdentifier::make("owner", 7))},
      {"set is a text", forged(ArbitraryLayerPicker::kClassName, {{"set", PlistValue("1-3")}})},
      {"range data ends early",
       forged(ArbitraryLayerPicker::kClassName,
              {{"set", forgedObject(IndexSet::kClassName, {{"NSRangeCount", PlistValue(int64_t(2))},
                                                            {"NSRangeData", PlistValue(PlistData{1, 2, 0x85})}})}})},
      {"range past the largest index",
       forged(ArbitraryLayerPicker::kClassName,
              {{"set", forgedObject(IndexSet::kClassName, {{"NSRangeCount", PlistValue(int64_t(1))},
                                                            {"NSLocation", PlistValue(int64_t(-2))},
                                                            {"NSLength", PlistValue(int64_t(5))}})}})},
      {"negative range count",
       forged(ArbitraryLayerPicker::kClassName,
              {{"set", forgedObject(IndexSet::kClassName, {{"NSRangeCount", PlistValue(int64_t(-1))}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expectDataBad([&] { LayerPicker::unarchived(c.data); });
  }
  // Unsorted, overlapping runs in the range data still make a proper set.
  auto picker = LayerPicker::unarchived(forged(
      ArbitraryLayerPicker::kClassName,
      {{"set", forgedObject(IndexSet::kClassName, {{"NSRangeCount", PlistValue(int64_t(3))},
                                                    {"NSRangeData", PlistValue(PlistData{8, 2, 1, 3, 3, 2})}})}}));
  // Three ranges are declared and two runs come out, 1 to 4 and 8 to 9, so decoding sorts and
  // joins them.
  EXPECT_EQ(std::dynamic_pointer_cast<ArbitraryLayerPicker>(picker)->layerSet(), (IndexSet{1, 2, 3, 4, 8, 9}));
  // Absent fields of a relative picker keep their defaults, which pick every layer.
  auto sparse = LayerPicker::unarchived(forged(RelativeLayerPicker::kClassName, {}));
  EXPECT_EQ(text(pick(*sparse, undatedLayers(4))), "(0,4)");
}

}  // namespace
}  // namespace kavrell
