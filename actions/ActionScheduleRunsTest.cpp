#include "actions/ActionScheduleRuns.h"

#include <gtest/gtest.h>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/testing/ScheduleTestCalendar.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ActionScheduleRunsTest : public ::testing::Test {
 protected:
  ActionScheduleRunsTest() {
    nightly_.setHour(22);
    weekends_ = [](PlistDate date) {
      int64_t weekday = calendarFieldsOfDate(date).weekday;
      return weekday == 1 || weekday == 7;
    };
  }

  ScopedCalendarSettings settings_{"America/New_York"};
  ActionDailySchedule nightly_;
  ActionRunVeto weekends_;
  PlistDate fridayLate_ = localDate(2026, 3, 6, 23, 0);
};

// Saturday's run is vetoed within the 1.1-day horizon, so Sunday's is tried; it is vetoed
// beyond the horizon, so there is no next run for now.
TEST_F(ActionScheduleRunsTest, VetoedCandidatesWithinTheHorizonGiveWay) {
  EXPECT_EQ(ActionScheduleRuns::nextScheduledExecution(nightly_, fridayLate_, fridayLate_, weekends_), std::nullopt);
  PlistDate saturdayNight = localDate(2026, 3, 7, 23, 0);
  EXPECT_EQ(localText(ActionScheduleRuns::nextScheduledExecution(nightly_, saturdayNight, saturdayNight, weekends_)),
            "2026-03-09 22:00");
  EXPECT_EQ(localText(ActionScheduleRuns::nextScheduledExecution(nightly_, fridayLate_, fridayLate_, {})),
            "2026-03-07 22:00");
}

// An absent next run is computed again at every update, so the action above runs on
// Monday once Saturday night has come, instead of never again.
TEST_F(ActionScheduleRunsTest, UpdateComputesAnAbsentNextRunAgain) {
  std::optional<PlistDate> next =
      ActionScheduleRuns::updatedNextExecution(nightly_, std::nullopt, fridayLate_, weekends_);
  EXPECT_EQ(next, std::nullopt);
  PlistDate saturdayNight = localDate(2026, 3, 7, 23, 0);
  next = ActionScheduleRuns::updatedNextExecution(nightly_, next, saturdayNight, weekends_);
  EXPECT_EQ(localText(next), "2026-03-09 22:00");
  // A stored run still ahead stays; a passed one moves on.
  PlistDate ahead = localDate(2026, 3, 20, 22, 0);
  EXPECT_EQ(ActionScheduleRuns::updatedNextExecution(nightly_, ahead, saturdayNight, weekends_), ahead);
  EXPECT_EQ(localText(ActionScheduleRuns::updatedNextExecution(nightly_, fridayLate_, saturdayNight, {})),
            "2026-03-08 22:00");
  ActionDailySchedule none;
  none.clearSchedule();
  EXPECT_EQ(ActionScheduleRuns::updatedNextExecution(none, fridayLate_, saturdayNight, {}), std::nullopt);
}

TEST_F(ActionScheduleRunsTest, ComingRuns) {
  ActionIntervalSchedule hourly;
  hourly.setIntervalScale(ActionIntervalSchedule::kHours);
  hourly.setAnchorDate(localDate(2026, 3, 1, 0, 0));
  EXPECT_TRUE(ActionScheduleRuns::comingExecutions(hourly, 0, fridayLate_, {}, {}, fridayLate_, {}).empty());
  std::vector<PlistDate> runs = ActionScheduleRuns::comingExecutions(hourly, 100, fridayLate_, {}, {}, fridayLate_, {});
  ASSERT_EQ(runs.size(), ActionScheduleRuns::kMaxComingRuns);
  EXPECT_EQ(runs.front(), fridayLate_ + 1h);
  EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end()));
  EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end());
  // Held until Saturday 09:30: the list starts there; upTo ends it.
  PlistDate hold = localDate(2026, 3, 7, 9, 30);
  runs = ActionScheduleRuns::comingExecutions(hourly, 100, fridayLate_, localDate(2026, 3, 7, 12, 0), hold,
                                              fridayLate_, {});
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], hold);
  EXPECT_EQ(localText(runs[1]), "2026-03-07 10:00");
  EXPECT_EQ(localText(runs[3]), "2026-03-07 12:00");
  // A hold is no run of a schedule that has none.
  ActionDailySchedule none;
  none.clearSchedule();
  EXPECT_TRUE(ActionScheduleRuns::comingExecutions(none, 5, fridayLate_, {}, hold, fridayLate_, {}).empty());
}

}  // namespace
}  // namespace kavrell
