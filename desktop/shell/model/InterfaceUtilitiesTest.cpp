// The small shared rules of the views, as tables of cases.
#include "desktop/shell/model/InterfaceUtilities.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrell {
namespace {

// The cases sit on both sides of each limit. 16.5 points stay in slot 0 and 17 move to slot 1,
// while 16 points at scale 1.5 are 24 pixels and so land in slot 1.
TEST(InterfaceUtilitiesTest, IconSizeSlotFollowsThePixelsDrawn) {
  const struct {
    std::optional<double> scale;
    double points;
    unsigned slot;
  } cases[] = {
      {2.0, 32, 2},  {2.0, 33, 3},  {1.0, 16.5, 0}, {1.0, 17, 1},   {1.0, 32.9, 1}, {1.0, 33, 2},
      {1.0, 64, 2},  {1.0, 65, 3},  {1.0, 512, 3},  {std::nullopt, 16, 0}, {std::nullopt, 64, 2}, {1.5, 16, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IconSizeIndexForView(c.scale, c.points), c.slot) << c.points << " at " << c.scale.value_or(0);
}

// The text "abc" and the number 7 are not empty or zero, yet give 0 because they are neither
// arrays nor dictionaries.
TEST(InterfaceUtilitiesTest, CountIsNonZero) {
  const struct {
    PlistValue value;
    int64_t result;
  } cases[] = {
      {PlistArray{}, 0},   {PlistArray{PlistValue(1)}, 1}, {PlistDictionary{}, 0}, {PlistDictionary{{"a", 1}}, 1},
      {PlistValue("abc"), 0}, {PlistValue(7), 0},           {PlistValue(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountIsNonZero(c.value).intValue(), c.result);
}

TEST(InterfaceUtilitiesTest, DegenerateLayoutsAreSkipped) {
  // One short side is enough to fail; exactly 10 by 10 passes.
  EXPECT_FALSE(LayoutIsSane(8, 100));
  EXPECT_FALSE(LayoutIsSane(100, 9.9));
  EXPECT_TRUE(LayoutIsSane(10, 10));
}

TEST(InterfaceUtilitiesTest, MirroredFramesKeepXAndSize) {
  const std::vector<ViewFrame> frames{{5, 0, 20, 10}, {0, 30, 40, 70}};
  const auto mirrored = MirroredSubviewFrames(100, frames);
  // The first frame ends at 10 and moves to 90; the second ends at 100 and moves to 0.
  EXPECT_EQ(mirrored, (std::vector<ViewFrame>{{5, 90, 20, 10}, {0, 0, 40, 70}}));
  EXPECT_EQ(MirroredSubviewFrames(100, mirrored), frames);
}

TEST(InterfaceUtilitiesTest, SemanticColorFallsBackInOrderThenToGray) {
  // Leaves out the first name of both lists tried below, so each lookup has to move on to its
  // second.
  const std::set<std::string> known{"selectedTextBackgroundColor", "darkGrayColor"};
  auto isKnown = [&](const std::string& name) { return known.count(name) > 0; };
  EXPECT_EQ(BestSemanticColorName(SelectedBackgroundColorNames(), isKnown), "selectedTextBackgroundColor");
  EXPECT_EQ(BestSemanticColorName(ProgressBorderColorNames(), isKnown), "darkGrayColor");
  EXPECT_EQ(BestSemanticColorName({"noSuchColor", "norThis"}, isKnown), "grayColor");
  EXPECT_EQ(BestSemanticColorName({}, isKnown), "grayColor");
}

}  // namespace
}  // namespace kavrell
