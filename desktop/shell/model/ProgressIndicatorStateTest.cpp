// Progress dictionaries turning a bar determinate, indeterminate and back.
#include "desktop/shell/model/ProgressIndicatorState.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(ProgressIndicatorStateTest, UpdatesInSequence) {
  struct Step {
    PlistDictionary progress;
    ProgressIndicatorState expected;
  };
  const Step steps[] = {
      {{{"min", 10}, {"max", 20}, {"value", 15}}, {10, 20, 15, false, false}},
      // A zero maximum spins the bar and leaves the value.
      {{{"max", 0}, {"value", 5}}, {10, 20, 15, true, true}},
      // Indeterminate without a maximum: the value waits.
      {{{"value", 7}}, {10, 20, 15, true, true}},
      // Null minimum is absent; a maximum makes it determinate again.
      {{{"min", nullptr}, {"max", 10}, {"value", 5}}, {10, 10, 5, false, false}},
      {{{"min", 0}, {"value", 6}}, {0, 10, 6, false, false}},
      // A null maximum counts as 0.
      {{{"max", nullptr}}, {0, 10, 6, true, true}},
  };
  ProgressIndicatorState state;
  for (size_t i = 0; i < std::size(steps); ++i) {
    state.update(steps[i].progress);
    EXPECT_EQ(state, steps[i].expected) << "step " << i;
  }
}

TEST(ProgressIndicatorStateTest, FractionOfTheRange) {
  ProgressIndicatorState state;
  state.update({{"max", 10}, {"value", 5}});
  EXPECT_EQ(state.fraction(), 0.5);
  state.update({{"value", 50}});
  EXPECT_EQ(state.fraction(), 1);
  state.update({{"max", 0}});
  EXPECT_EQ(state.fraction(), 0);
}

}  // namespace
}  // namespace kavrell
