// The power schedule: which facility each change reaches, the events file, the wake
// alarm on a sysfs folder, and the login manager's calls on a private message bus.
#include "platform/PowerSchedule.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/ReferenceDate.h"
#include "platform/testing/PowerStandIns.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInLoginManager.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::PowerRecord;
using testing::PrivateBus;
using testing::StandInLoginManager;

// The clock reading given to the schedules below, a whole number of seconds in May 2033. Expected
// calls are this number plus an offset, so kNow + 100 shows up as 2000000100.
constexpr int64_t kNow = 2'000'000'000;

// Counts from the date type's own epoch; the strings expected below show the same number reaching
// the alarm and the login manager.
PlistDate at(int64_t seconds) { return PlistDate(std::chrono::seconds(seconds)); }

// The identifier is the same for all events made here, so they differ by time, type and uid alone.
ScheduledPowerEvent event(int64_t seconds, const std::string& type, uid_t uid = 501) {
  return {at(seconds), type, "com.kavrell.scheduler.action.A", uid};
}

// One schedule lives through all the steps, so each row depends on the rows before it. An empty
// call list means that the earliest future event of that kind did not change. For shutdowns, the
// restart at +300 is set first and the shutdown at +250 then replaces it; cancelling that one
// brings back "reboot 2000000300", and cancelling the restart leaves none, which sends "cancel".
TEST(PowerScheduleTest, EachChangeSetsTheEarliestFutureWakeAndShutdown) {
  auto record = std::make_shared<PowerRecord>();
  auto schedule = testing::standInSchedule(record, at(kNow));
  struct Step {
    bool schedule;
    ScheduledPowerEvent event;
    int32_t result;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {true, event(kNow + 100, "wake"), 0, {"wake 2000000100"}},
      {true, event(kNow + 200, "wakepoweron"), 0, {}},              // later: the alarm stays
      {true, event(kNow - 10, "wake"), 0, {}},                      // past: never an alarm
      {true, event(kNow + 300, "restart"), 0, {"reboot 2000000300"}},
      {true, event(kNow + 250, "shutdown"), 0, {"poweroff 2000000250"}},
      {true, event(kNow + 250, "shutdown"), 0, {}},                 // already kept
      {true, event(kNow + 50, "sleep"), kPowerReturnUnsupported, {}},
      {false, event(kNow + 100, "wake"), 0, {"wake 2000000200"}},
      {false, event(kNow + 250, "shutdown"), 0, {"reboot 2000000300"}},
      {false, event(kNow + 300, "restart"), 0, {"cancel"}},
      {false, event(kNow + 300, "restart"), kPowerReturnNotFound, {}},
      {false, event(kNow + 200, "wakepoweron"), 0, {"wake none"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event.eventType + (step.schedule ? " scheduled" : " cancelled"));
    // Forgets the calls of earlier steps, so that a row expecting none proves the facilities were
    // left alone in this step.
    record->calls.clear();
    int32_t result = step.schedule ? schedule->schedulePowerEvent(step.event)
                                   : schedule->cancelScheduledPowerEvent(step.event);
    EXPECT_EQ(result, step.result) << schedule->lastFailure();
    EXPECT_EQ(record->calls, step.calls);
  }
  // The past wake never became an alarm and was never cancelled, so it alone is left; the refused
  // sleep was not kept.
  EXPECT_EQ(schedule->copyScheduledPowerEvents(), std::vector<ScheduledPowerEvent>{event(kNow - 10, "wake")});
}

TEST(PowerScheduleTest, ARefusedOrImpossibleEventIsNotKept) {
  auto record = std::make_shared<PowerRecord>();
  auto schedule = testing::standInSchedule(record, at(kNow));
  // Stays set for the rest of the test, which does not disturb the wake events that follow.
  record->refuseShutdown = true;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "shutdown")), kPowerReturnNotPermitted);
  EXPECT_EQ(schedule->lastFailure(), "Access denied");
  record->hasAlarm = false;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "wake")), kPowerReturnUnsupported);
  record->hasAlarm = true;
  record->refuseWake = true;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "wake")), kPowerReturnError);
  // A refused event left in the list could be picked as the earliest by a later change, so none of
  // the three may remain.
  EXPECT_TRUE(schedule->copyScheduledPowerEvents().empty());
  EXPECT_TRUE(record->calls.empty());
}

// Events are compared field by field, so the round trip fails if a uid, an identifier or a
// fraction of a second is lost. Bytes that are no property list give an empty list, not an
// exception.
TEST(PowerScheduleTest, EventsFileKeepsEveryFieldAndSkipsWhatDoesNotRead) {
  std::vector<ScheduledPowerEvent> events = {event(kNow, "wake", 0), event(kNow + 1, "restart", 123456)};
  // A request's date, read from a double: it comes back to the last bit.
  events[0].time = *dateFromReferenceInterval(referenceIntervalOfDate(events[0].time) + 0.1234567);
  events[1].time += std::chrono::hours(24 * 365 * 80);  // beyond what property-list dates hold
  EXPECT_EQ(decodePowerEvents(encodePowerEvents(events)), events);
  EXPECT_TRUE(decodePowerEvents("not a property list").empty());
}

// An ordinary file under a temporary root takes the place of the kernel's attribute. After setting
// an alarm it must hold the epoch seconds alone, without the "0" that goes before them.
TEST(PowerScheduleTest, RtcAlarmIsClearedThenSetInEpochSeconds) {
  testing::TemporaryFolder root;
  std::string folder = root.at("sys/class/rtc/rtc0");
  EXPECT_FALSE(makeRtcWakeAlarm(root.path())->available());
  std::filesystem::create_directories(folder);
  testing::writeFile(folder + "/wakealarm", "");
  auto alarm = makeRtcWakeAlarm(root.path());
  ASSERT_TRUE(alarm->available());
  std::string failure;
  EXPECT_EQ(alarm->set(at(kNow + 60), failure), kPowerReturnSuccess);
  EXPECT_EQ(testing::readFile(folder + "/wakealarm"), "2000000060");
  EXPECT_EQ(alarm->set(std::nullopt, failure), kPowerReturnSuccess);
  EXPECT_EQ(testing::readFile(folder + "/wakealarm"), "0");
}

// ---- The login manager on a private bus ----

// Runs the body with this thread's effective uid switched to `uid` (the thread alone).
PowerCallerScope asUid(uid_t uid, std::atomic<int>& scopes) {
  // The raw system call changes the ids of the calling thread, where the C library's setresuid
  // would change those of the whole process. The -1 arguments leave the real and saved ids as they
  // are; the saved id stays 0, which is what lets the last call switch back.
  return [uid, &scopes](const std::function<void()>& body) {
    ++scopes;
    // Without root the ids cannot be switched, so the body runs under the current user and the
    // scope is still counted.
    if (geteuid() != 0) return body();
    syscall(SYS_setresuid, -1, uid, -1);
    body();
    syscall(SYS_setresuid, -1, 0, -1);
  };
}

TEST(PowerScheduleTest, LoginManagerIsCalledWithTheCallersIdsAndItsRefusalKept) {
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
  testing::TemporaryFolder folder;
  PrivateBus bus(folder);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon gave no address";
  StandInLoginManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  std::atomic<int> scopes{0};
  // Run as root, the test acts as uid 65534, so a call made outside the scope would show up as
  // coming from 0. Otherwise the current user is the only possible caller.
  const uid_t member = geteuid() == 0 ? 65534 : geteuid();
  auto scheduler = makeLogindShutdownScheduler(asUid(member, scopes), bus.address());
  ASSERT_TRUE(scheduler->available());
  std::string failure;
  EXPECT_EQ(scheduler->schedule("reboot", at(kNow + 5), failure), kPowerReturnSuccess) << failure;
  EXPECT_EQ(scheduler->cancel(failure), kPowerReturnSuccess) << failure;
  manager.refuse = true;
  EXPECT_EQ(scheduler->schedule("poweroff", at(kNow + 9), failure), kPowerReturnNotPermitted);
  EXPECT_EQ(failure, "ScheduleShutdown: Permission denied");
  const std::string by = " by " + std::to_string(member);
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"schedule reboot 2000000005" + by, "cancel" + by,
                                                       "schedule poweroff 2000000009" + by}));
  // One scope for each of the two schedules and the cancel, the refused one included; available()
  // enters none.
  EXPECT_EQ(scopes, 3);
}

}  // namespace
}  // namespace kavrell
