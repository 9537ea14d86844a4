/*
 * Checks both directions of the split view state on an axis that starts at 10 rather than 0, so a
 * forgotten offset would show up in the numbers.
 */
#include "desktop/shell/model/SplitViewState.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(SplitViewState, RecordsWhereEachSubviewEndsOrThatItIsCollapsed) {
  SplitAxis axis{10, 400, 1};
  // The first entry is (110 - 10) / 400 = 0.25; the last subview's end, 410, is not recorded
  // because no divider follows it.
  PlistValue state = splitViewState({{false, 110}, {true, 110}, {false, 410}}, axis);
  EXPECT_EQ(state, (PlistValue(PlistArray{0.25, PlistValue()})));
  EXPECT_EQ(splitViewState({{false, 0}}, axis), PlistValue(PlistArray{}));
  // An extent of 0 records 0.0 instead of dividing by zero.
  EXPECT_EQ(splitViewState({{false, 5}, {false, 9}}, SplitAxis{0, 0, 1}), PlistValue(PlistArray{0.0}));
}

TEST(SplitViewState, PlacesDividersFromFractionsAndCollapsesAtNull) {
  // On this axis 0.25 becomes 0.25 * 400 + 10 = 110, and 0.03125 becomes 22.5, which rounds to 23.
  SplitAxis axis{10, 400, 1};
  struct Case {
    const char* name;
    PlistValue state;
    size_t subviews;
    std::optional<std::vector<double>> positions;
  } cases[] = {
      {"two fractions", PlistArray{0.25, 0.5}, 3, std::vector<double>{110, 210}},
      {"first null collapses the first subview", PlistArray{PlistValue(), 0.5}, 3, std::vector<double>{10, 210}},
      {"second null follows the first divider", PlistArray{0.25, PlistValue()}, 3, std::vector<double>{110, 111}},
      {"halves round away from zero", PlistArray{0.03125}, 2, std::vector<double>{23}},
      {"a text keeps the position", PlistArray{"wide", 0.5}, 3, std::vector<double>{10, 210}},
      {"too few entries", PlistArray{0.5}, 3, std::nullopt},
      {"too many entries", PlistArray{0.2, 0.4, 0.6}, 3, std::nullopt},
      {"not an array", PlistDictionary{{"a", 1}}, 2, std::nullopt},
      {"no subviews", PlistArray{}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitViewDividerPositions(c.state, c.subviews, axis), c.positions) << c.name;
}

}  // namespace
}  // namespace kavrell
