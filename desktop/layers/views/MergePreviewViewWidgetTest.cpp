/*
 * Checks the state that displayTier and shutdownAnimation leave behind, without waiting for a
 * timer: the week tier starts with no mark revealed, the keep tier stays still, and shutting down
 * empties the marks.
 */
#include "desktop/layers/views/MergePreviewView.h"

#include <gtest/gtest.h>

#include <QImage>

namespace kavrell {
namespace {

TEST(MergePreviewViewWidgetTest, AnimatesTheEditedTiersPeriodsUntilShutDown) {
  RollingLayerPicker picker;
  picker.setKeepCount(3);
  picker.setLayerCount(3, RollingLayerPicker::kDayTier);
  picker.setLayerCount(2, RollingLayerPicker::kWeekTier);
  MergePreviewView view;
  view.resize(300, 120);
  view.displayTier(RollingLayerPicker::kWeekTier, picker, startOfToday() + std::chrono::hours(10));
  EXPECT_FALSE(view.marks().marks.empty());
  ASSERT_FALSE(view.marks().animatedGroups.empty());
  EXPECT_TRUE(view.animating());
  EXPECT_EQ(view.revealedMarks(), 0u) << "the marks of the edited tier appear one by one";
  EXPECT_FALSE(view.grab().toImage().isNull());

  // Called while the week tier still animates, so it also checks that a rebuild stops the running
  // timers.
  view.displayTier(-1, picker, startOfToday() + std::chrono::hours(10));
  EXPECT_TRUE(view.marks().animatedGroups.empty()) << "the keep tier does not merge";
  EXPECT_FALSE(view.animating());
  // Starts the animation again so that the shutdown has something to stop.
  view.displayTier(RollingLayerPicker::kWeekTier, picker, startOfToday() + std::chrono::hours(10));
  view.shutdownAnimation();
  EXPECT_FALSE(view.animating());
  EXPECT_TRUE(view.marks().marks.empty());
}

}  // namespace
}  // namespace kavrell
