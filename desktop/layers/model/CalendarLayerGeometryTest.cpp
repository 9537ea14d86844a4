/*
 * Checks the geometry against real layouts built for a named zone, locale and anchor time. Each
 * fixture's size also selects the mode: the tests count on widths of 200 and 640 giving the
 * calendar and 80 giving the timeline. The geometry refers to the fixture's layout, so the fixture
 * is declared first and outlives it. Expected cells come from dayHolding, which searches the
 * layout by time and so doesn't depend on the code under test.
 */
#include "desktop/layers/model/CalendarLayerGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/layers/model/CalendarTestSupport.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

struct Fixture {
  Fixture(const char* zone, const char* locale, double anchor, double width, double height)
      : layout(environmentAt(zone, locale, anchor)) {
    layout.setAnchorDate(anchor);
    layout.layoutCalendar(width, height);
  }
  CalendarTimeLayout layout;
};

// The reference points into the layout's rows and holds until they are laid out again. A date in
// no cell throws, which fails the test at once.
const CalendarDay& dayHolding(const CalendarTimeLayout& layout, double date) {
  for (const CalendarRow& row : layout.rows())
    for (const CalendarDay& day : row.days)
      if (day.inMonth && day.span.contains(date)) return day;
  throw std::runtime_error("no day");
}

TEST(CalendarLayerGeometryTest, RestingShadesAndUnknownDatesAnswerTheViewEdges) {
  Fixture f("Europe/Berlin", "de_DE", localTime("Europe/Berlin", 2026, 12, 18, 9), 200, 400);
  CalendarLayerGeometry geometry(f.layout, 6);
  EXPECT_EQ(geometry.pointForDate(std::nullopt, true), (PlanePoint{0, 400}));
  EXPECT_EQ(geometry.pointForDate(std::nullopt, false), (PlanePoint{0, 0}));
  // Half a year after the anchor, so no row holds it and the view's edges are expected, as for a
  // missing date.
  const double future = localTime("Europe/Berlin", 2027, 6, 1);
  EXPECT_EQ(geometry.pointForDate(future, true), (PlanePoint{0, 400}));
  EXPECT_EQ(geometry.pointForDate(std::nan(""), false), (PlanePoint{0, 0}));
  // One height lies below the lowest row and the other above the highest, so rowAtHeight fails at
  // both ends.
  EXPECT_FALSE(geometry.dateForPoint({10, -5}));
  EXPECT_FALSE(geometry.dateForPoint({10, 1e9}));
  EXPECT_FALSE(geometry.dragInfoRect(future));
}

// A date's point and the point's date agree within a cell (times of day, clock changes).
TEST(CalendarLayerGeometryTest, PointAndDateRoundTripInTheCalendar) {
  // Each date falls on a clock change, so its day lasts 25 hours in autumn or 23 in spring; 1:00
  // on 1 November even occurs twice in New York. All four are Sundays, the last weekday for de_DE
  // and the first for en_US, so both ends of a row are covered.
  struct Case {
    const char* zone;
    const char* locale;
    int month, day, hour;
  } cases[] = {{"Europe/Berlin", "de_DE", 10, 25, 14},   {"America/New_York", "en_US", 11, 1, 1},
               {"America/New_York", "de_DE", 3, 8, 20},  {"Europe/Berlin", "en_US", 3, 29, 6}};
  for (const Case& c : cases) {
    const double date = localTime(c.zone, 2026, c.month, c.day, c.hour);
    Fixture f(c.zone, c.locale, localTime(c.zone, 2026, c.month, c.day, 23), 640, 600);
    CalendarLayerGeometry geometry(f.layout, 24);
    const PlanePoint point = geometry.pointForDate(date, false);
    const CalendarDay& day = dayHolding(f.layout, date);
    EXPECT_EQ(point.x, day.frame.x);
    // One unit to the right puts the point inside the cell instead of on its left border.
    const auto back = geometry.dateForPoint({point.x + 1, point.y});
    ASSERT_TRUE(back) << c.zone;
    // pointForDate rounds the height down, so the date may come back later by up to the time one
    // unit of height covers: 90000 / 100 = 900 seconds for a 25-hour day in a cell 100 high.
    EXPECT_NEAR(*back, date, day.span.length / day.frame.height) << c.zone << " " << c.month;
  }
}

TEST(CalendarLayerGeometryTest, TitleBandAndMarginsAnswerTheRowEnds) {
  Fixture f("Europe/Berlin", "en_US", localTime("Europe/Berlin", 2026, 12, 10, 9), 200, 600);
  CalendarLayerGeometry geometry(f.layout, 6);
  // If several rows draw a title, the last one is used.
  const CalendarRow* title = nullptr;
  for (const CalendarRow& row : f.layout.rows())
    if (row.drawsMonthTitle()) title = &row;
  ASSERT_TRUE(title);
  const CalendarDay& first = *title->firstIncludedDay();
  // The three points lie in the band above the first day, left of that day, and at the row's right
  // end past its days.
  EXPECT_EQ(*geometry.dateForPoint({100, first.frame.maxY() + 5}), title->span.start);
  EXPECT_EQ(*geometry.dateForPoint({1, first.frame.y + 2}), title->span.start);
  EXPECT_EQ(*geometry.dateForPoint({title->frame.maxX() - 1, first.frame.y + 2}), title->span.end());
}

TEST(CalendarLayerGeometryTest, TimelinePointsBelowTheOriginAreLater) {
  const double anchor = localTime("Europe/Berlin", 2026, 12, 18, 9);
  Fixture f("Europe/Berlin", "de_DE", anchor, 80, 400);
  CalendarLayerGeometry geometry(f.layout, 8);
  const auto below = geometry.dateForPoint({10, -20});
  ASSERT_TRUE(below);
  EXPECT_GT(*below, *f.layout.timelineOriginDate());
  // Three days back still fits in the view, so the height must equal the layout's own value,
  // without clamping.
  EXPECT_EQ(geometry.pointForDate(anchor - 86400 * 3, true).y, f.layout.timelineYForDate(anchor - 86400 * 3));
  EXPECT_EQ(geometry.pointForDate(anchor - 86400 * 3000, true).y, 400);  // clamped to the bounds
  EXPECT_TRUE(geometry.canTransposeDate(1, 2));
  EXPECT_TRUE(geometry.canTransposeDate(std::nullopt, std::nullopt));
  EXPECT_FALSE(geometry.canTransposeDate(1, std::nullopt));
  const auto edge = geometry.edgeForDate(anchor, {0, 50}, true, false);
  EXPECT_FALSE(edge.restTab);
  // The top shade's edge sits ceil(8 / 2) = 4 below the point, so 50 becomes 46.
  EXPECT_EQ(edge.y, 46);
  EXPECT_TRUE(geometry.edgeForDate(std::nullopt, {0, 50}, true, false).restTab);
  EXPECT_EQ(geometry.dragInfoRect(anchor)->height, 8);
}

// The edge runs from the right border, steps at the date's day and leaves on the left.
TEST(CalendarLayerGeometryTest, CalendarEdgesStepThroughTheDatesDay) {
  const char* zone = "America/New_York";
  Fixture f(zone, "en_US", localTime(zone, 2026, 12, 18, 9), 200, 400);
  CalendarLayerGeometry calendar(f.layout, 6);
  EXPECT_FALSE(calendar.canTransposeDate(1, 2));
  // In December 2026 the 16th is a Wednesday, the 12th a Saturday and the 13th a Sunday. With
  // en_US weeks starting on Sunday, these are a middle, a last and a first column, so each way of
  // starting and ending the path is taken.
  struct Case {
    int day;
    bool lastOfRow, firstOfRow;
  } cases[] = {{16, false, false}, {12, true, false}, {13, false, true}};
  for (const Case& c : cases) {
    const double date = localTime(zone, 2026, 12, c.day, 12);
    const CalendarDay& day = dayHolding(f.layout, date);
    const PlanePoint point = calendar.pointForDate(date, false);
    const ShadeEdge edge = calendar.edgeForDate(date, {point.x + 1, point.y}, false, false);
    ASSERT_TRUE(edge.path.isFinite());
    const auto& operations = edge.path.operations();
    const auto* start = std::get_if<VectorPath::MoveTo>(&operations.front());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->to.x, 200);
    // The 3 is half the mark diameter of 6, positive because this is a bottom shade that isn't
    // being dragged.
    const double y1 = day.yForDate(date, 3);
    EXPECT_EQ(start->to.y, c.lastOfRow ? y1 : day.frame.maxY()) << c.day;
    const PlanePoint end = *edge.path.currentPoint();
    EXPECT_EQ(end.x, 0);
    EXPECT_EQ(end.y, c.firstOfRow ? y1 : day.frame.y) << c.day;
    // Neither the offset nor the rounded corners may carry the path out of the day's cell.
    const auto bounds = edge.path.bounds();
    EXPECT_GE(bounds->y, day.frame.y);
    EXPECT_LE(bounds->maxY(), day.frame.maxY());
  }
}

TEST(CalendarLayerGeometryTest, RoundedStepsByHeight) {
  // The heights are 0, 3, 5 and 30: no step, two plain lines, and twice line, curve, line, curve.
  // Five is the smallest height that gets corners, and the last case runs downward to check the
  // sign of the radius.
  struct Case {
    double a, b;
    size_t operations;
  } cases[] = {{10, 10, 0}, {10, 13, 2}, {10, 15, 4}, {40, 10, 4}};
  for (const Case& c : cases) {
    VectorPath path;
    path.moveTo({50, c.a});
    CalendarLayerGeometry::appendRoundedStep(path, 20, c.a, c.b);
    // The extra operation is the moveTo made before the step.
    EXPECT_EQ(path.operations().size(), c.operations + 1) << c.a << " " << c.b;
    if (c.operations) {
      EXPECT_EQ(path.currentPoint()->y, c.b);
    }
  }
}

}  // namespace
}  // namespace kavrell
