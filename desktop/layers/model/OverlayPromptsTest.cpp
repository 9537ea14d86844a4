/*
 * Runs the prompts through opening, dragging and leaving, calling tick() by hand in place of a
 * timer. It checks the fade's length and end value, and that a prompt hidden and shown again
 * starts from zero.
 */
#include "desktop/layers/model/OverlayPrompts.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(OverlayPrompts, EmptyPromptFadesInToHalfInTenTicks) {
  OverlayPrompts prompts;
  prompts.repositoryDidOpen(false);
  ASSERT_TRUE(prompts.showEmptyPrompt());
  int ticks = 0;
  while (prompts.tick()) ++ticks;
  // The tenth tick reaches the limit and answers false, so the loop counts nine.
  EXPECT_EQ(ticks + 1, 10);
  EXPECT_DOUBLE_EQ(prompts.emptyPromptAlpha(), 0.5);
  EXPECT_FALSE(prompts.fading());
  // Showing it again does not restart the fade.
  prompts.setShowEmptyPrompt(true);
  EXPECT_DOUBLE_EQ(prompts.emptyPromptAlpha(), 0.5);
}

TEST(OverlayPrompts, ADragSwapsThePromptsAndLeavingFadesAgainFromZero) {
  OverlayPrompts prompts;
  prompts.repositoryDidOpen(false);
  // Raises the alpha to 0.05 first, so the zero expected later proves a reset.
  prompts.tick();
  prompts.draggingEntered();
  EXPECT_FALSE(prompts.showEmptyPrompt());
  EXPECT_TRUE(prompts.showDropPrompt());
  prompts.draggingExited(false);
  EXPECT_FALSE(prompts.showDropPrompt());
  EXPECT_TRUE(prompts.showEmptyPrompt());
  EXPECT_DOUBLE_EQ(prompts.emptyPromptAlpha(), 0);
  EXPECT_TRUE(prompts.fading());
  prompts.draggingExited(true);
  EXPECT_FALSE(prompts.showEmptyPrompt());
  // With the prompt hidden, a tick tells the timer to stop.
  EXPECT_FALSE(prompts.tick());
}

}  // namespace
}  // namespace kavrell
