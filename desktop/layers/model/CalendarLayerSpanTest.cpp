/*
 * Table-driven checks of both span functions: each case carries its inputs and the expected
 * answer, and one loop runs them all. The inputs are bare numbers, so no calendar or time zone
 * takes part.
 */
#include "desktop/layers/model/CalendarLayerSpan.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(CalendarLayerSpanTest, ItemsInASpanIncludeUndatedRowsInsideTheRun) {
  // Positions 1 and 4 have no date. The span 10 to 35 takes in both, since dated rows lie on
  // either side; 15 to 30 drops 4, because its last dated row is 3.
  const std::vector<std::optional<double>> dates = {10, std::nullopt, 20, 20, std::nullopt, 30, 40};
  using Positions = std::vector<size_t>;
  struct Case {
    std::optional<double> after, before;
    Positions expected;
  } cases[] = {{std::nullopt, std::nullopt, {0, 2, 3, 5, 6}},
               {std::nullopt, 15, {0, 2, 3, 5, 6}},
               {10, 35, {0, 1, 2, 3, 4, 5}},
               {15, 30, {2, 3}},
               {20, 21, {2, 3}},
               {21, 30, {}},
               {50, std::nullopt, {}},
               {0, std::nullopt, {0, 1, 2, 3, 4, 5, 6}}};
  for (const Case& c : cases)
    EXPECT_EQ(CalendarLayerSpan::itemsAfter(dates, c.after, c.before), c.expected)
        << c.after.value_or(-1) << " " << c.before.value_or(-1);
  EXPECT_TRUE(CalendarLayerSpan::itemsAfter({}, 1, 2).empty());
}

TEST(CalendarLayerSpanTest, ScrollTargetsKeepTheSelectionInView) {
  const PlaneRect bounds{0, 0, 200, 2000};
  // The view covers y 500 to 800. The fourth case spans 90 to 1516 once padded, which cannot fit
  // in 300 points, so its low edge wins.
  const PlaneRect visible{0, 500, 200, 300};
  struct Case {
    PlaneRect r1, r2;
    std::optional<double> expected;
  } cases[] = {
      {{10, 600, 17, 6}, {10, 600, 17, 6}, std::nullopt},  // in view
      {{10, 900, 17, 6}, {10, 900, 17, 6}, 616},           // above: its top at the top
      {{10, 300, 17, 6}, {10, 300, 17, 6}, 290},           // below: its bottom at the bottom
      {{10, 100, 17, 6}, {10, 1500, 17, 6}, 90},           // wider than the view: the newer end
      {{0, 0, 0, 0}, {10, 1500, 17, 6}, std::nullopt},     // a mark that is not shown
  };
  for (const Case& c : cases) EXPECT_EQ(CalendarLayerSpan::scrollTarget(c.r1, c.r2, bounds, visible), c.expected);
}

}  // namespace
}  // namespace kavrell
