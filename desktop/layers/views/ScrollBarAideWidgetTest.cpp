/*
 * Drives a real scroll bar through the adapter and reads the outcome from a target that keeps its
 * numbers in a map. The fixture's range of 100 with a page of 10 lets the offset run from 0 to 90,
 * which the bar shows as 0 to 9000; one bar step is therefore worth 0.01, the tolerance used where
 * a value passes through the bar.
 */
#include "desktop/layers/views/ScrollBarAide.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <map>

namespace kavrell {
namespace {

class Target : public AideTarget {
 public:
  // A key that was not set yet answers nullopt rather than 0.
  std::optional<double> numberForKey(const std::string& key) const override {
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<double>(found->second);
  }
  void setNumberForKey(const std::string& key, double value) override { values[key] = value; }
  std::map<std::string, double> values;
};

// The adapter is a child of the bar as well as a member. Declared after the bar, it is destroyed
// before it, so the bar doesn't delete it a second time.
struct AideFixture {
  AideFixture() {
    aide.setTarget(&target);
    aide.setProperty("offset");
    aide.setExcludePageFromRange(true);
    aide.setMax(100);
    aide.setPage(10);
    aide.setLine(1);
  }
  double offset() const { return target.values.at("offset"); }

  QScrollBar bar{Qt::Horizontal};
  ScrollBarAide adapter{bar};
  ScrollerAide& aide = adapter.aide();
  Target target;
};

TEST(ScrollBarAideWidgetTest, BarActionsStepTheValueWithinTheRange) {
  AideFixture f;
  EXPECT_TRUE(f.bar.isEnabled());
  EXPECT_EQ(f.bar.pageStep(), ScrollBarAide::kResolution / 10);
  struct Step {
    QAbstractSlider::SliderAction action;
    double expected;
  };
  // The last step asks for a page below 0 and must stay at 0.
  const std::vector<Step> steps = {
      {QAbstractSlider::SliderPageStepAdd, 10}, {QAbstractSlider::SliderSingleStepAdd, 11},
      {QAbstractSlider::SliderSingleStepSub, 10}, {QAbstractSlider::SliderPageStepSub, 0},
      {QAbstractSlider::SliderPageStepSub, 0},
  };
  for (const auto& step : steps) {
    f.bar.triggerAction(step.action);
    EXPECT_NEAR(f.offset(), step.expected, 1e-6) << step.action;
    EXPECT_NEAR(f.aide.value(), step.expected, 0.01);
  }
  // Twelve pages of 10 would come to 120.
  for (int i = 0; i < 12; ++i) f.bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_NEAR(f.offset(), 90, 1e-6) << "never beyond the range less the page";

  // The user's own move of the knob only tells the target.
  f.bar.setValue(f.bar.maximum() / 2);
  // Half of 9000 is 4500, position 0.5, and half of 90 is 45.
  EXPECT_NEAR(f.offset(), 45, 0.01);
}

TEST(ScrollBarAideWidgetTest, AnEmptyRangeDisablesTheBar) {
  AideFixture f;
  f.aide.setMax(0);
  f.aide.setPage(0);
  EXPECT_FALSE(f.bar.isEnabled());
  f.aide.setValue(30);
  EXPECT_DOUBLE_EQ(f.offset(), 0);
}

TEST(ScrollBarAideWidgetTest, AnimationsReachTheirEndUnlessAValueStopsThem) {
  AideFixture f;
  f.adapter.animateToValue(50, 100, QEasingCurve::Linear);
  EXPECT_TRUE(f.aide.animating());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.aide.animating(); }, 10000));
  EXPECT_DOUBLE_EQ(f.offset(), 50);

  // A minute is far longer than the test runs, so this animation can end only because of
  // setValue().
  f.adapter.animateToValue(0, 60000, QEasingCurve::Linear);
  f.aide.setValue(70);
  EXPECT_FALSE(f.aide.animating());
  // Three frame intervals give a leftover tick time to overwrite the 70.
  QTest::qWait(3 * ScrollBarAide::kFrameMs);
  EXPECT_DOUBLE_EQ(f.offset(), 70);
}

}  // namespace
}  // namespace kavrell
