/*
 * Checks when the next firing moves and when it stays, first with a hand-advanced clock and
 * finally with a real dispatch timer. The fixture gives the manual source to the timer but keeps a
 * raw pointer to it, through which the tests advance time and read the recorded firings.
 */
#include "actions/StochasticIntervalTimer.h"

#include <gtest/gtest.h>

#include "actions/testing/ManualTimerSource.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

using testing::ManualTimerSource;

class StochasticIntervalTimerTest : public ::testing::Test {
 protected:
  // The scheduler's watchdog: 894 s, tolerance 1.5 s, overshoot 3 s.
  StochasticIntervalTimerTest() {
    auto source = std::make_unique<ManualTimerSource>(start_);
    // Taken before the move empties the local pointer; it is valid only while timer_ lives.
    source_ = source.get();
    timer_ = std::make_unique<StochasticIntervalTimer>(894, 1.5, 3, [this] { ++fired_; }, std::move(source));
  }

  PlistDate start_ = *dateFromReferenceInterval(800000000);
  ManualTimerSource* source_ = nullptr;
  std::unique_ptr<StochasticIntervalTimer> timer_;
  int fired_ = 0;
};

TEST_F(StochasticIntervalTimerTest, RepeatsAtTheMaximumIntervalWithTheToleranceAsLeeway) {
  EXPECT_EQ(source_->tolerance_, 1.5);
  // One step across three intervals, 2682 s, must still produce three separate firings.
  source_->advance(894s * 3);
  EXPECT_EQ(fired_, 3);
  EXPECT_EQ(source_->firings.back(), start_ + 894s * 3);
}

TEST_F(StochasticIntervalTimerTest, FireNoLaterThanOnlyBringsForward) {
  PlistDate scheduled = start_ + 894s;
  const struct {
    const char* what;
    std::optional<PlistDate> date;
    PlistDate expected;
  } cases[] = {
      {"no date", std::nullopt, scheduled},
      {"later than the firing", start_ + 2000s, scheduled},
      {"target just past the firing", scheduled - 2s, scheduled},
      {"gain within the tolerance", scheduled - 4s, scheduled},
      {"gain beyond the tolerance", scheduled - 5s, scheduled - 2s},
      {"well ahead", start_ + 100s, start_ + 103s},
  };
  // The clock stays at start_, so only the gain decides. A date 4 s before the firing has its
  // target 1 s before it, a gain within 1.5; at 5 s the gain is 2 and the firing moves. Each round
  // resets the firing, so no case depends on the one before.
  for (const auto& c : cases) {
    source_->setNextFireDate(scheduled);
    timer_->fireNoLaterThan(c.date);
    EXPECT_EQ(source_->nextFireDate(), c.expected) << c.what;
  }
}

TEST_F(StochasticIntervalTimerTest, NoMoveWhenTheFiringIsDueWithinTheTolerance) {
  // Leaves 1 s until the firing at 894 s, which is inside the tolerance of 1.5 s.
  source_->advance(893s);
  EXPECT_TRUE(timer_->willFireSoon());
  int moves = source_->moves;
  timer_->fireNoLaterThan(start_ + 10s);  // in the past: would gain, but the firing is about due
  EXPECT_EQ(source_->moves, moves);
  // The firing comes at its original time, and the next is then a full interval away.
  source_->advance(1s);
  EXPECT_EQ(fired_, 1);
  EXPECT_FALSE(timer_->willFireSoon());
}

TEST_F(StochasticIntervalTimerTest, RepeatsFromTheMovedFiring) {
  timer_->fireNoLaterThan(start_ + 100s);
  // The date at 100 s plus the overshoot of 3 s.
  source_->advance(103s);
  ASSERT_EQ(source_->firings.size(), 1u);
  EXPECT_EQ(source_->firings[0], start_ + 103s);
  // The interval counts from the moved firing: the second comes at 997 s, not at the original
  // grid's 1788 s.
  source_->advance(894s);
  ASSERT_EQ(source_->firings.size(), 2u);
  EXPECT_EQ(source_->firings[1], start_ + 103s + 894s);
}

TEST_F(StochasticIntervalTimerTest, DestroyingInvalidatesTheTimer) {
  // Shares the flag before the reset, because source_ dangles once the timer is gone.
  std::shared_ptr<bool> alive = source_->alive;
  timer_.reset();
  EXPECT_FALSE(*alive);
}

TEST(StochasticDispatchTimerTest, BroughtForwardTimerFiresOnItsQueue) {
  DispatchQueue queue = DispatchQueue::serial("test.stochastic");
  // Declared before the timer that captures it by reference, so it is destroyed after it.
  DispatchSemaphore fired(0);
  StochasticIntervalTimer timer(3600, 0.5, 0.01, [&] { fired.signal(); },
                                std::make_unique<DispatchIntervalTimerSource>(queue));
  EXPECT_FALSE(timer.willFireSoon());
  timer.fireNoLaterThan(std::chrono::system_clock::now());
  // The wait is only an upper bound; the target lies 0.01 s after the date given above.
  ASSERT_TRUE(fired.waitFor(10s));
  // It goes on at the maximum interval from the moved firing.
  EXPECT_GT(timer.timer().nextFireDate(), std::chrono::system_clock::now() + 3500s);
}

}  // namespace
}  // namespace kavrell
