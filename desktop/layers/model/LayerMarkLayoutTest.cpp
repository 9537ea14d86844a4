/*
 * Checks the size, position and sideways shift of marks, with zone, locale and time fixed by each
 * test. laidOut builds the layouts given to LayerMarkLayout::make, while the scattering and shape
 * tests call the static helpers directly on hand-made rectangles. Offsets and line widths are
 * compared exactly, which works because values such as 2.25 and 4.5 have exact doubles.
 */
#include "desktop/layers/model/LayerMarkLayout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/layers/model/CalendarTestSupport.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

constexpr const char* kBerlin = "Europe/Berlin";

CalendarTimeLayout laidOut(const char* zone, const char* locale, double anchor, double width, double height,
                           std::optional<double> epoch = std::nullopt) {
  // The same instant serves as the environment's time and as the anchor; anchor and epoch are set
  // before layoutCalendar so that it works from them.
  CalendarTimeLayout layout(environmentAt(zone, locale, anchor));
  layout.setAnchorDate(anchor);
  layout.setEpochDate(epoch);
  layout.layoutCalendar(width, height);
  return layout;
}

TEST(LayerMarkLayoutTest, NoMarksNothingPlaced) {
  auto layout = laidOut(kBerlin, "de_DE", localTime(kBerlin, 2026, 12, 18, 9), 130, 300);
  // With no dates, make returns before either pass, and a lookup finds nothing even for date 0.
  auto marks = LayerMarkLayout::make(layout, {});
  EXPECT_TRUE(marks.marks().empty());
  EXPECT_FALSE(marks.rectOfMarkWithDate(0));
}

TEST(LayerMarkLayoutTest, TwoLayersAMinuteApartSpreadOnASmallDay) {
  for (const char* zone : {kBerlin, "America/New_York"}) {
    const double anchor = localTime(zone, 2026, 12, 18, 9);
    auto layout = laidOut(zone, "en_US", anchor, 130, 300);
    const double first = localTime(zone, 2026, 12, 16, 12);
    // One minute moves a mark by a tiny part of the cell's height, far less than the 6 units of
    // its frame, so the two overlap and form a run.
    auto marks = LayerMarkLayout::make(layout, {first, first + 60});
    EXPECT_EQ(marks.markDiameter(), 6);
    ASSERT_EQ(marks.marks().size(), 2u);
    for (const LayerMark& mark : marks.marks()) {
      EXPECT_TRUE(mark.placed);
      // Cells 17 wide give a = 0: diameter 6, line width floor(3) / 2 = 1.5, and so a ring
      // diameter of 4.5.
      EXPECT_EQ(mark.lineWidth, 1.5);
      EXPECT_EQ(mark.frame.height, 6);
      EXPECT_EQ(mark.frame.width, 17);
      EXPECT_DOUBLE_EQ(mark.diameter(), 4.5);
    }
    EXPECT_EQ(marks.marks()[0].centerOffset + marks.marks()[1].centerOffset, 0);
    // Two rings of 4.5 stand at -2.25 and 2.25, so their centres are exactly one ring apart.
    EXPECT_EQ(std::fabs(marks.marks()[0].centerOffset), 2.25);
    // Noon lies half-way down the cell.
    const CalendarDay* day = nullptr;
    for (const CalendarRow& row : layout.rows())
      for (const CalendarDay& candidate : row.days)
        if (candidate.inMonth && candidate.span.contains(first)) day = &candidate;
    ASSERT_TRUE(day);
    // Half the day has passed, so the centre is at mid-cell; half the diameter, 3, is taken off
    // before rounding down.
    EXPECT_EQ(marks.marks()[0].frame.y, std::floor(day->frame.y + day->frame.height / 2 - 3));
  }
}

TEST(LayerMarkLayoutTest, ScatterGroupsRunsByWhatALineHolds) {
  // D = 4.5, W = 17, l = 1.5: three marks a line.
  struct Case {
    size_t count;
    // Offsets in run order, line after line. Seven marks take a line of three; four are then left,
    // one more than a line holds, so they split into two and two.
    std::vector<double> offsets;
  } cases[] = {{1, {0}},
               {3, {-4.5, 0, 4.5}},
               {4, {-2.25, 2.25, -2.25, 2.25}},
               {5, {-4.5, 0, 4.5, -2.25, 2.25}},
               {7, {-4.5, 0, 4.5, -2.25, 2.25, -2.25, 2.25}}};
  for (const Case& c : cases) {
    // The starting offset of 99 proves that scatterCenters writes each mark, including the 0 of a
    // lone one.
    std::vector<LayerMark> marks(c.count, LayerMark{0, {0, 0, 17, 6}, 1.5, 99, true});
    std::vector<LayerMark*> run;
    for (LayerMark& mark : marks) run.push_back(&mark);
    LayerMarkLayout::scatterCenters(run);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(marks[i].centerOffset, c.offsets[i]) << c.count << " " << i;
  }
}

TEST(LayerMarkLayoutTest, OutOfMonthDaysSendMarksToTheOtherRowOfTheWeek) {
  // 1 December 2026 is a Tuesday: its week is shown twice in a Sunday-first calendar.
  const double anchor = localTime(kBerlin, 2026, 12, 10, 9);
  auto layout = laidOut(kBerlin, "en_US", anchor, 200, 600);
  // 30 November and 1 December fall in the same week, but each is in month in only one of its two
  // rows, so each mark must land in a different row.
  const double november = localTime(kBerlin, 2026, 11, 30, 18);
  const double december = localTime(kBerlin, 2026, 12, 1, 6);
  const double future = localTime(kBerlin, 2027, 1, 5, 6);
  auto marks = LayerMarkLayout::make(layout, {november, december, future});
  ASSERT_TRUE(marks.marks()[0].placed);
  ASSERT_TRUE(marks.marks()[1].placed);
  // No in-month day shown here holds the January date, so its mark keeps the zero frame.
  EXPECT_FALSE(marks.marks()[2].placed);
  EXPECT_EQ(marks.marks()[2].frame, PlaneRect{});
  // November's mark sits in the row above the month title row.
  EXPECT_GT(marks.marks()[0].frame.y, marks.marks()[1].frame.y + 20);
  EXPECT_EQ(*marks.rectOfMarkWithDate(december), marks.marks()[1].frame);
}

TEST(LayerMarkLayoutTest, TimelineMarksAllGetFramesInTheRightPart) {
  const double anchor = localTime("America/New_York", 2026, 12, 18, 9);
  auto layout = laidOut("America/New_York", "en_US", anchor, 40, 300);
  std::vector<double> dates;
  // The dates are built newest first with the oldest added last, so they must be sorted before
  // make, which expects the oldest first.
  for (int i = 0; i < 6; ++i) dates.push_back(anchor - 3600.0 * i);
  dates.push_back(localTime("America/New_York", 1904, 1, 1));
  std::sort(dates.begin(), dates.end());
  auto marks = LayerMarkLayout::make(layout, dates);
  EXPECT_EQ(marks.markDiameter(), 6);
  for (const LayerMark& mark : marks.marks()) {
    EXPECT_TRUE(mark.placed);
    // At width 40 the mark area starts at floor(0.4 * 40) = 16, which leaves a width of 24.
    EXPECT_EQ(mark.frame.x, 16);
    EXPECT_EQ(mark.frame.width, 24);
    EXPECT_EQ(mark.lineWidth, 1.5);
    EXPECT_TRUE(mark.path().isFinite());
  }
  // The six marks hours apart overlap and spread; the 1904 one stands alone, far up.
  EXPECT_NE(marks.marks()[1].centerOffset, marks.marks()[2].centerOffset);
  EXPECT_EQ(marks.marks()[0].centerOffset, 0);
  EXPECT_GT(marks.marks()[0].frame.y, 10000);
}

TEST(LayerMarkLayoutTest, ManyLayersOnOneDayStayFinite) {
  const double anchor = localTime(kBerlin, 2026, 10, 25, 23);  // a 25-hour day
  auto layout = laidOut(kBerlin, "de_DE", anchor, 640, 800);
  // Equal dates give equal frames, so all 10000 marks form one run, split into many lines that
  // reuse the same offsets.
  std::vector<double> dates(10000, localTime(kBerlin, 2026, 10, 25, 2));
  auto marks = LayerMarkLayout::make(layout, dates);
  for (const LayerMark& mark : marks.marks()) {
    ASSERT_TRUE(mark.placed);
    ASSERT_TRUE(std::isfinite(mark.centerOffset));
  }
}

TEST(LayerMarkLayoutTest, MarkShapeIsARingOnAWire) {
  // The inset by half the line gives {11, 21, 28, 6}, which is what the bounds show; the shift of
  // 3 moves the ring but not the ends of the wire.
  const VectorPath path = LayerMarkLayout::pathInRect({10, 20, 30, 8}, 2, 3);
  const auto bounds = path.bounds();
  ASSERT_TRUE(bounds);
  EXPECT_NEAR(bounds->x, 11, 1e-9);
  EXPECT_NEAR(bounds->maxX(), 39, 1e-9);
  EXPECT_NEAR(bounds->y, 21, 1e-9);
  EXPECT_NEAR(bounds->maxY(), 27, 1e-9);
  // Taking the line width from a zero height leaves -3, so no path is drawn.
  EXPECT_TRUE(LayerMarkLayout::pathInRect({0, 0, 0, 0}, 3, 0).isEmpty());
  // 50.3 less half of 6 is 47.3, which rounds down to 47.
  const PlaneRect frame = LayerMarkLayout::frameInRect({0, 0, 17, 100}, 50.3, 6);
  EXPECT_EQ(frame, (PlaneRect{0, 47, 17, 6}));
}

}  // namespace
}  // namespace kavrell
