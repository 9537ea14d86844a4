#include "desktop/layers/model/TimelineLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "desktop/layers/model/TimelineHistoryLine.h"

namespace kavrell {
namespace {

TimelinePlacement item(const char* id, PlaneRect raw) { return {id, TimelineLayout::insetItemRect(raw), {}, 0}; }

const PlaneRect kHistory{100, 0, 300, 200};

TEST(TimelineLayout, OneTimelineRunsUnderItsItemOrOneSpacingIn) {
  auto left = TimelineLayout::layout({item("a", {10, 50, 100, 20})}, kHistory);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_DOUBLE_EQ(left[0].historyCoord, 115);          // H.x + s
  EXPECT_DOUBLE_EQ(left[0].dotPoint.x, 104.5);          // clamped into the item
  EXPECT_DOUBLE_EQ(left[0].dotPoint.y, 60);
  auto right = TimelineLayout::layout({item("b", {200, 50, 100, 20})}, kHistory);
  EXPECT_DOUBLE_EQ(right[0].historyCoord, 250);
  EXPECT_TRUE(TimelineLayout::layout({}, kHistory).empty());
}

TEST(TimelineLayout, OneColumnIsCentredOneSpacingApartInYOrder) {
  auto placed = TimelineLayout::layout(
      {item("c", {200, 90, 100, 20}), item("a", {200, 50, 100, 20}), item("b", {200, 70, 100, 20})}, kHistory);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].identifier, "a");
  EXPECT_DOUBLE_EQ(placed[0].historyCoord, 235);
  EXPECT_DOUBLE_EQ(placed[1].historyCoord, 250);
  EXPECT_DOUBLE_EQ(placed[2].historyCoord, 265);
}

TEST(TimelineLayout, ACrowdedLinePushesTheEarlierOnesBack) {
  auto placed = TimelineLayout::layout({item("a", {200, 50, 100, 20}), item("b", {210, 80, 100, 20})}, kHistory);
  EXPECT_DOUBLE_EQ(placed[0].historyCoord, 242.5);
  EXPECT_DOUBLE_EQ(placed[1].historyCoord, 257.5);
  // The push moves the line only, not the dot.
  EXPECT_DOUBLE_EQ(placed[0].dotPoint.x, 250);
}

TEST(TimelineLayout, SpacingShrinksWithCountWithoutALowerBound) {
  EXPECT_DOUBLE_EQ(TimelineLayout::spacing(300, 1), 15);
  EXPECT_DOUBLE_EQ(TimelineLayout::spacing(100, 20), 4);
  EXPECT_LE(TimelineLayout::spacing(10, 3), 0);
  std::vector<TimelinePlacement> many;
  for (int i = 0; i < 200; ++i) many.push_back(item(std::to_string(i).c_str(), {double(i % 7) * 30, double(i) * 3, 40, 20}));
  for (const auto& t : TimelineLayout::layout(many, {0, 0, 20, 100})) {
    EXPECT_TRUE(std::isfinite(t.historyCoord));
    EXPECT_TRUE(std::isfinite(t.dotPoint.x));
  }
}

TEST(TimelineHistoryRows, TakesTheRowAboveAndTheFirstTwoAlways) {
  auto rectOfRow = [](int64_t row) { return PlaneRect{0, double(row) * 20, 100, 20}; };
  auto layerOfRow = [](int64_t row) { return row * 2; };
  auto same = [](PlaneRect r) { return r; };
  // Rows 5-9 in view (y 100-200): row 4 is taken as well, being one of the first two.
  auto rows = TimelineHistoryRows::build({{0, 100, 100, 100}, 5, 5}, rectOfRow, layerOfRow, same);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front().row, 4);
  EXPECT_EQ(rows.front().layer, 8);
  EXPECT_EQ(rows.back().row, 9);
  // From the top: no row above.
  EXPECT_EQ(TimelineHistoryRows::build({{0, 0, 100, 100}, 0, 5}, rectOfRow, layerOfRow, same).size(), 5u);
}

TEST(TimelineHistoryLine, SolidWhereTheItemExistsDashedWhereNot) {
  // Layers 0-3 in rows at y 0-80 (middles 10, 30, 50, 70); history area 0-80.
  std::vector<TimelineHistoryRow> rows;
  for (int64_t i = 0; i < 4; ++i) rows.push_back({i, i, {0, double(i) * 20, 100, 20}});
  auto noMember = [](int64_t) { return false; };
  // Exists everywhere: one solid line up to the top of the history area.
  auto everywhere = TimelineHistoryLine::draw(rows, 0, 80, 3, [](int64_t l) { return l >= 0 && l <= 3; }, noMember, 0);
  EXPECT_FALSE(everywhere.connectorDashed);
  EXPECT_EQ(everywhere.segments, (std::vector<TimelineSegment>{{80, 10, false}}));
  // Deleted in layer 3: dashed connector, dashed from the bottom to row 2, solid above.
  std::set<int64_t> existing{0, 1, 2};
  auto deleted = TimelineHistoryLine::draw(rows, 0, 80, 3, [&](int64_t l) { return existing.count(l) > 0; },
                                           noMember, 0);
  EXPECT_TRUE(deleted.connectorDashed);
  EXPECT_EQ(deleted.segments, (std::vector<TimelineSegment>{{80, 50, true}, {50, 10, false}}));
  // It ends in layer 2: a half disc on the newer side there.
  EXPECT_EQ(deleted.markers, (std::vector<TimelineMarker>{{50, TimelineMarker::Shape::HalfDiscTowardNewer}}));
  // No rows: the connector only.
  auto none = TimelineHistoryLine::draw({}, 0, 80, 3, [](int64_t) { return true; }, noMember, 0);
  EXPECT_FALSE(none.drawsDot);
  EXPECT_TRUE(none.segments.empty());
}

TEST(TimelineHistoryLine, CapturesGetMarkers) {
  std::vector<TimelineHistoryRow> rows;
  for (int64_t i = 0; i < 3; ++i) rows.push_back({i, i, {0, double(i) * 20, 100, 20}});
  auto drawing = TimelineHistoryLine::draw(
      rows, 0, 60, 2, [](int64_t l) { return l >= 1 && l <= 2; }, [](int64_t l) { return l == 1 || l == 2; }, 1);
  // Layer 2 (newest, existed before): circle; layer 1 (first appearance): half disc toward older.
  EXPECT_EQ(drawing.markers, (std::vector<TimelineMarker>{{50, TimelineMarker::Shape::Circle},
                                                          {30, TimelineMarker::Shape::HalfDiscTowardOlder}}));
}

}  // namespace
}  // namespace kavrell
