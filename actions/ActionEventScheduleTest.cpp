/*
 * Checks how an event schedule describes itself, computes its dates, matches incoming events and
 * records them as state. The fixture replaces the process-wide scheduler permission with its own
 * flag and clears the process-wide round date before and after a test, so results do not depend on
 * what ran earlier. The date test passes in the current time and steps through a single minute.
 * Its calls build on each other through the kept round date, so their order matters.
 */
#include <gtest/gtest.h>

#include "actions/ActionEventSchedule.h"
#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ActionEventScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ActionEventSchedule::resetRoundDate();
    // The lambda captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    ActionEventSchedule::setSchedulerDaemonSource([this] { return daemonAllowed_; });
  }
  void TearDown() override {
    ActionEventSchedule::setSchedulerDaemonSource({});
    ActionEventSchedule::resetRoundDate();
  }

  static ActionEventSchedule ofKind(int32_t kind, uint64_t delay = 0) {
    ActionEventSchedule schedule;
    schedule.setEvent(kind);
    schedule.setDelay(delay);
    return schedule;
  }

  // Off by default, which makes a log-out schedule invalid until a test turns it on.
  bool daemonAllowed_ = false;
  ScopedCalendarSettings settings_{"Europe/Berlin"};
};

TEST_F(ActionEventScheduleTest, NewScheduleAndDescriptions) {
  ActionEventSchedule fresh;
  EXPECT_EQ(fresh.event(), ActionEventSchedule::kRepositoryEvent);
  EXPECT_EQ(fresh.delay(), 0u);
  EXPECT_FALSE(fresh.ignore());
  EXPECT_EQ(fresh.ignoreDuration(), 1u);
  EXPECT_EQ(fresh.ignoreScale(), 1);
  EXPECT_FALSE(fresh.repeat());
  EXPECT_EQ(fresh.repeatDuration(), 1u);
  EXPECT_EQ(fresh.repeatScale(), 2);
  EXPECT_FALSE(fresh.allowPowerRequests());
  EXPECT_EQ(fresh.nextExecutionAfter(std::chrono::system_clock::now()), std::nullopt);
  const struct {
    int32_t kind;
    uint64_t delay;
    std::optional<std::string> display;
    std::string expected;
  } cases[] = {
      {2, 0, {}, "When archive volume connects"},
      {3, 1, {}, "1 minute after user logs in"},
      {3, 5, {}, "5 minutes after user logs in"},
      {6, 0, {}, "When application launches"},
      {7, 0, "Editor", "When Editor quits"},
      {9, 0, {}, ""},
  };
  // Covers the singular at 1 minute, the plural at 5, the fallback word when no application name
  // is given, and the unknown kind 9, which gives an empty text.
  for (const auto& c : cases) {
    ActionEventSchedule schedule = ofKind(c.kind, c.delay);
    if (c.display) schedule.setEventParameters(PlistDictionary{{"app.display", *c.display}});
    EXPECT_EQ(schedule.displayDescription(), c.expected);
  }
  EXPECT_EQ(ActionEventSchedule::nameForEvent(0), std::nullopt);
  EXPECT_EQ(ActionEventSchedule::nameForEvent(8), "NeedsRepairEvent");
  EXPECT_FALSE(ofKind(5).stateful());
  EXPECT_FALSE(ofKind(0).stateful());
  EXPECT_TRUE(ofKind(8).stateful());
}

TEST_F(ActionEventScheduleTest, RoundDatesAndEffectiveDates) {
  PlistDate noon = localDate(2026, 6, 1, 12, 0);
  ActionEventSchedule delayed = ofKind(3, 10);
  // 12:00:05 and 12:00:25 share the round minute 12:00:00, so two events close together get the
  // same run time, 12:10 with this delay.
  EXPECT_EQ(delayed.effectiveRunDate(noon + 5s), delayed.effectiveRunDate(noon + 25s));
  EXPECT_EQ(delayed.effectiveRunDate(noon + 25s), noon + 10min);
  // At 12:00:45 the kept 12:00:00 is more than 30 s old: the next minute is taken.
  EXPECT_EQ(delayed.roundDate(noon + 45s), noon + 1min);
  // The shared minute is 12:01 since the previous call, although this is another schedule object;
  // the extra minute gives 12:02.
  EXPECT_EQ(ofKind(4).roundDate(noon + 50s), noon + 2min);  // log-out runs a minute later
  ActionEventSchedule immediate = ofKind(2);
  // Without a delay the time is not rounded.
  EXPECT_EQ(immediate.effectiveRunDate(noon + 50s), noon + 50s);
  EXPECT_EQ(immediate.effectiveIgnoreDate(noon), std::nullopt);
  immediate.setIgnore(true);
  immediate.setIgnoreDuration(2);
  immediate.setIgnoreScale(1);
  // Counted from the exact time: 2 units of scale 1 (hours) give 14:00:50.
  EXPECT_EQ(immediate.effectiveIgnoreDate(noon + 50s), noon + 50s + 2h);
  immediate.setRepeat(true);
  immediate.setRepeatDuration(1);
  immediate.setRepeatScale(4);  // a month, on the calendar
  // Unlike the ignore date, this one starts from the round minute, 12:01 instead of 12:00:50.
  EXPECT_EQ(localText(immediate.effectiveRepeatDate(noon + 50s)), "2026-07-01 12:01");
}

TEST_F(ActionEventScheduleTest, EventsThatConcernTheAction) {
  // The first path does not exist and must be skipped, leaving the root path to produce the match.
  EventScheduleAction action{{"/definitely/not/here", "/"}, std::string("/"), "Nightly"};
  std::string rootVolume = WBVolumeInfo::volumeInfoForPath("/")->syntheticUUID();
  EXPECT_TRUE(ofKind(1).eventTriggersAction({{"DiskIdentifier", rootVolume}}, action));
  EXPECT_FALSE(ofKind(1).eventTriggersAction({{"DiskIdentifier", "FSID-0-0"}}, action));
  EXPECT_TRUE(ofKind(2).eventTriggersAction({{"DiskIdentifier", rootVolume}}, action));
  EXPECT_TRUE(ofKind(3).eventTriggersAction({{"what", 1}}, action));
  EXPECT_FALSE(ofKind(3).eventTriggersAction({{"what", 2}}, action));
  EXPECT_FALSE(ofKind(4).eventTriggersAction({{"what", 2}}, action));  // not authorized: logged, NO
  EXPECT_FALSE(ofKind(4).isValid());
  daemonAllowed_ = true;
  EXPECT_TRUE(ofKind(4).eventTriggersAction({{"what", 2}}, action));
  EXPECT_TRUE(ofKind(4).isValid());
  EXPECT_TRUE(ofKind(5).eventTriggersAction({{"paths", PlistArray{"/tmp", "/"}}}, action));
  // /tmp lies below the captured root and still does not match, so being inside a captured folder
  // is not enough.
  EXPECT_FALSE(ofKind(5).eventTriggersAction({{"paths", PlistArray{"/tmp"}}}, action));
  ActionEventSchedule launch = ofKind(6);
  launch.setEventParameters(PlistDictionary{{"app.id", "org.example.editor"}});
  EXPECT_TRUE(launch.eventTriggersAction({{"app.id", "org.example.editor"}}, action));
  EXPECT_FALSE(launch.eventTriggersAction({{"app.id", "org.example.other"}}, action));
  EXPECT_TRUE(ofKind(8).eventTriggersAction({{"rep.path", "/"}, {"status", 1}}, action));
  EXPECT_FALSE(ofKind(9).eventTriggersAction({{"what", 1}}, action));
}

TEST_F(ActionEventScheduleTest, EventState) {
  PlistDictionary state;
  ActionEventSchedule repair = ofKind(8);
  repair.addEvent({{"rep.path", "/archive"}}, state);
  EXPECT_TRUE(ActionEventSchedule::hasState(state));
  EXPECT_TRUE(repair.associatedWithEvent({{"rep.path", "/archive"}, {"status", 0}}, state));
  // The event names no archive, yet it clears the state of a repair schedule.
  repair.removeEvent({}, state);
  EXPECT_FALSE(ActionEventSchedule::isActionImpliedByState(state));

  ActionEventSchedule volume = ofKind(1);
  volume.addEvent({{"DiskIdentifier", "AB-CD"}}, state);
  EXPECT_EQ(state, (PlistDictionary{{"AB-CD", true}}));
  EXPECT_TRUE(volume.associatedWithEvent({{"DiskIdentifier", "AB-CD"}}, state));
  EXPECT_FALSE(volume.associatedWithEvent({{"DiskIdentifier", "EF"}}, state));
  volume.removeEvent({{"DiskIdentifier", "AB-CD"}}, state);

  PlistDictionary changes;
  ofKind(5).addEvent({{"paths", PlistArray{"/x"}}}, changes);
  EXPECT_FALSE(ActionEventSchedule::hasState(changes));
  // A log-in schedule accepts even an empty event against an empty state, while the volume kind
  // above needs its identifier recorded.
  EXPECT_TRUE(ofKind(3).associatedWithEvent({}, changes));
}

}  // namespace
}  // namespace kavrell
