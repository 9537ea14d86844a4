// A window following its content: grows while sticky, stays at the screen, and stops
// and resumes following as the user resizes it.
#include "desktop/shell/model/AutoResizingWindowModel.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

const WindowRect kScreen{0, 25, 1000, 775};  // visible area y 25-800

TEST(AutoResizingWindowModelTest, GrowsDownwardKeepingTheTop) {
  AutoResizingWindowModel model;
  EXPECT_TRUE(model.windowSizeSticky());
  EXPECT_EQ(model.documentSizeChanged(300, 200, false, {10, 100, 400, 250}, kScreen), (WindowRect{10, 100, 400, 350}));
  // Less than a point, less content, or a live resize: nothing.
  EXPECT_EQ(model.documentSizeChanged(200.5, 200, false, {10, 100, 400, 250}, kScreen), std::nullopt);
  EXPECT_EQ(model.documentSizeChanged(150, 200, false, {10, 100, 400, 250}, kScreen), std::nullopt);
  EXPECT_EQ(model.documentSizeChanged(300, 200, true, {10, 100, 400, 250}, kScreen), std::nullopt);
  EXPECT_TRUE(model.windowSizeSticky());
}

TEST(AutoResizingWindowModelTest, StaysOnTheScreenAndStopsWhenItFillsIt) {
  AutoResizingWindowModel model;
  // Past the bottom: moved up so its bottom is the visible bottom.
  EXPECT_EQ(model.documentSizeChanged(500, 200, false, {0, 400, 400, 300}, kScreen), (WindowRect{0, 200, 400, 600}));
  EXPECT_TRUE(model.windowSizeSticky());
  // Taller than the visible area: cut to it, and no longer following.
  EXPECT_EQ(model.documentSizeChanged(1200, 200, false, {0, 200, 400, 600}, kScreen), (WindowRect{0, 25, 400, 775}));
  EXPECT_FALSE(model.windowSizeSticky());
  EXPECT_EQ(model.documentSizeChanged(1300, 200, false, {0, 25, 400, 775}, kScreen), std::nullopt);
}

TEST(AutoResizingWindowModelTest, UserResizesDecideWhetherItFollows) {
  AutoResizingWindowModel model;
  // Resized smaller than the content: the content grows, the window does not.
  model.liveResizeEnded(300, 200);
  EXPECT_FALSE(model.windowSizeSticky());
  EXPECT_EQ(model.documentSizeChanged(350, 200, false, {0, 100, 400, 250}, kScreen), std::nullopt);
  // Resized so the content fits exactly: it follows again.
  model.liveResizeEnded(350, 350);
  EXPECT_TRUE(model.windowSizeSticky());
  EXPECT_EQ(model.documentSizeChanged(400, 350, false, {0, 100, 400, 400}, kScreen), (WindowRect{0, 100, 400, 450}));
  // Content that shrinks to fit the visible part also makes it sticky.
  model.liveResizeEnded(300, 200);
  EXPECT_EQ(model.documentSizeChanged(200, 200, false, {0, 100, 400, 250}, kScreen), std::nullopt);
  EXPECT_TRUE(model.windowSizeSticky());
}

}  // namespace
}  // namespace kavrell
