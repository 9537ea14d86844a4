// A command's progress values on a bar: a zero maximum spins it, a later maximum makes
// it determinate again at the right share.
#include <gtest/gtest.h>

#include "desktop/shell/views/ProgressUpdate.h"

namespace kavrell {
namespace {

TEST(ProgressUpdateWidgetTest, SpinsThenFillsToTheValuesShare) {
  QProgressBar bar;
  progressUpdate(bar, {{"max", 0}, {"value", 5}});
  EXPECT_EQ(bar.minimum(), 0);
  EXPECT_EQ(bar.maximum(), 0);  // busy bar
  EXPECT_TRUE(progressState(bar).indeterminate);
  EXPECT_EQ(progressState(bar).value, 0);  // value left untouched

  progressUpdate(bar, {{"max", 10}, {"value", 5}});
  EXPECT_FALSE(progressState(bar).indeterminate);
  EXPECT_EQ(bar.maximum(), kProgressSteps);
  EXPECT_EQ(bar.value(), kProgressSteps / 2);

  // Ranges beyond an int (bytes of a large capture) still show their share.
  progressUpdate(bar, {{"min", 0}, {"max", 8'000'000'000LL}, {"value", 2'000'000'000LL}});
  EXPECT_EQ(bar.value(), kProgressSteps / 4);
  EXPECT_EQ(progressState(bar).maximum, 8e9);
}

}  // namespace
}  // namespace kavrell
