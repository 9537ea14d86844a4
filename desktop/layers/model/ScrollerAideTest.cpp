/*
 * Checks the aide against two in-memory fakes: a scroller that stores what it is told and a target
 * that keeps values in a map and counts the sets. The tests set up a range first, then drive the
 * aide through setValue(), scroll() or animation steps and read the result back from the fakes or
 * from value(). No view or timer takes part, so a test plays the control by writing part and
 * position_ itself.
 */
#include "desktop/layers/model/ScrollerAide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace kavrell {
namespace {

struct FakeScroller : AideScroller {
  double position() const override { return position_; }
  void setPosition(double position) override { position_ = position; }
  void setKnobProportion(double proportion) override { knob = proportion; }
  void setEnabled(bool on) override { enabled = on; }
  Part hitPart() const override { return part; }
  double position_ = 0;
  // Starts outside the 0 to 1 proportions the aide sends, so a test can tell that a proportion
  // arrived.
  double knob = -1;
  bool enabled = true;
  Part part = Part::None;
};

struct FakeTarget : AideTarget {
  std::optional<double> numberForKey(const std::string& key) const override {
    auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<double>(found->second);
  }
  void setNumberForKey(const std::string& key, double value) override {
    values[key] = value;
    ++sets;
  }
  std::map<std::string, double> values;
  int sets = 0;
};

TEST(ScrollerAideTest, AnEmptyRangeDisablesAndClampsToMin) {
  FakeScroller scroller;
  ScrollerAide aide;
  aide.setScroller(&scroller);
  aide.setMin(5);
  aide.setMax(5);
  // The page is cut to the empty range, and the knob then takes the fixed proportion 1 instead of
  // 0 / 0.
  aide.setPage(10);
  EXPECT_FALSE(scroller.enabled);
  EXPECT_EQ(scroller.knob, 1);
  aide.setValue(100);
  EXPECT_EQ(aide.value(), 5);
  EXPECT_EQ(aide.clampedValue(-1), 5);
  EXPECT_EQ(aide.clampedValue(std::nan("")), 5);
}

TEST(ScrollerAideTest, PagesAndLinesStayInsideTheRange) {
  FakeScroller scroller;
  FakeTarget target;
  ScrollerAide aide;
  aide.setScroller(&scroller);
  aide.setTarget(&target);
  aide.setProperty("offset");
  aide.setMin(0);
  aide.setMax(100);
  aide.setPage(30);
  aide.setLine(5);
  EXPECT_TRUE(scroller.enabled);
  EXPECT_DOUBLE_EQ(scroller.knob, 0.3);
  // The span is now 100 - 30 = 70, so the third page step asks for 90 and stops at 70, and the
  // last one asks for -20 and stops at 0.
  aide.setExcludePageFromRange(true);
  using Part = AideScroller::Part;
  struct Step {
    Part part;
    double expected;
  } steps[] = {{Part::IncrementPage, 30}, {Part::IncrementPage, 60}, {Part::IncrementPage, 70},
               {Part::DecrementLine, 65}, {Part::IncrementLine, 70}, {Part::DecrementPage, 40},
               {Part::DecrementPage, 10}, {Part::DecrementPage, 0},  {Part::None, 0}};
  for (const Step& step : steps) {
    scroller.part = step.part;
    aide.scroll();
    EXPECT_DOUBLE_EQ(aide.value(), step.expected);
    EXPECT_DOUBLE_EQ(target.values["offset"], step.expected);
  }
  // A knob drag tells the target where the scroller went, unclamped.
  scroller.position_ = 0.5;
  scroller.part = Part::Knob;
  aide.scroll();
  EXPECT_DOUBLE_EQ(target.values["offset"], 35);
  // Equal values are not set again.
  const int sets = target.sets;
  aide.updateTarget();
  EXPECT_EQ(target.sets, sets);
  // With the page as large as the range the value stays at min.
  aide.setPage(100);
  aide.setValue(50);
  EXPECT_EQ(scroller.position_, 0);
  EXPECT_EQ(aide.value(), 0);
}

TEST(ScrollerAideTest, AnimationStepsMoveAndASetValueStopsThem) {
  FakeScroller scroller;
  ScrollerAide aide;
  aide.setScroller(&scroller);
  aide.setMax(200);
  aide.startAnimationFromValue(0, 100);
  aide.animationSetProgress(0.5);
  EXPECT_TRUE(aide.animating());
  EXPECT_DOUBLE_EQ(aide.value(), 50);
  aide.animationSetProgress(2);  // an overshooting curve is clamped
  EXPECT_DOUBLE_EQ(aide.value(), 200);
  aide.setValue(10);
  EXPECT_FALSE(aide.animating());
  // setValue() dropped the animation, so this late step returns early and the value stays at 10.
  aide.animationSetProgress(1);
  EXPECT_DOUBLE_EQ(aide.value(), 10);
  aide.startAnimationToValue(20);
  aide.animationDidEnd();
  EXPECT_FALSE(aide.animating());
}

}  // namespace
}  // namespace kavrell
