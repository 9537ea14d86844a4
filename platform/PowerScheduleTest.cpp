// The power schedule: which facility each change reaches, the events file, the wake
// alarm on a sysfs folder, and the login manager's calls on a private message bus.
#include "platform/PowerSchedule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <systemd/sd-bus.h>

#include "platform/ReferenceDate.h"
#include "platform/testing/PowerStandIns.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::PowerRecord;

constexpr int64_t kNow = 2'000'000'000;

PlistDate at(int64_t seconds) { return PlistDate(std::chrono::seconds(seconds)); }

ScheduledPowerEvent event(int64_t seconds, const std::string& type, uid_t uid = 501) {
  return {at(seconds), type, "com.kavrell.scheduler.action.A", uid};
}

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
    record->calls.clear();
    int32_t result = step.schedule ? schedule->schedulePowerEvent(step.event)
                                   : schedule->cancelScheduledPowerEvent(step.event);
    EXPECT_EQ(result, step.result) << schedule->lastFailure();
    EXPECT_EQ(record->calls, step.calls);
  }
  EXPECT_EQ(schedule->copyScheduledPowerEvents(), std::vector<ScheduledPowerEvent>{event(kNow - 10, "wake")});
}

TEST(PowerScheduleTest, ARefusedOrImpossibleEventIsNotKept) {
  auto record = std::make_shared<PowerRecord>();
  auto schedule = testing::standInSchedule(record, at(kNow));
  record->refuseShutdown = true;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "shutdown")), kPowerReturnNotPermitted);
  EXPECT_EQ(schedule->lastFailure(), "Access denied");
  record->hasAlarm = false;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "wake")), kPowerReturnUnsupported);
  record->hasAlarm = true;
  record->refuseWake = true;
  EXPECT_EQ(schedule->schedulePowerEvent(event(kNow + 10, "wake")), kPowerReturnError);
  EXPECT_TRUE(schedule->copyScheduledPowerEvents().empty());
  EXPECT_TRUE(record->calls.empty());
}

TEST(PowerScheduleTest, EventsFileKeepsEveryFieldAndSkipsWhatDoesNotRead) {
  std::vector<ScheduledPowerEvent> events = {event(kNow, "wake", 0), event(kNow + 1, "restart", 123456)};
  // A request's date, read from a double: it comes back to the last bit.
  events[0].time = *dateFromReferenceInterval(referenceIntervalOfDate(events[0].time) + 0.1234567);
  events[1].time += std::chrono::hours(24 * 365 * 80);  // beyond what property-list dates hold
  EXPECT_EQ(decodePowerEvents(encodePowerEvents(events)), events);
  EXPECT_TRUE(decodePowerEvents("not a property list").empty());
}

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

// A stand-in org.freedesktop.login1 on its own connection and thread: records each
// call with the effective uid of its caller, and refuses when told.
class StandInLoginManager {
 public:
  explicit StandInLoginManager(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ready_ = sd_bus_start(bus_) >= 0 && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                                                   "org.freedesktop.login1.Manager", kVtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInLoginManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::atomic<bool> refuse{false};

 private:
  void serve() {
    while (!stop_) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  }
  void note(sd_bus_message* message, const std::string& text) {
    sd_bus_creds* creds = nullptr;
    uid_t uid = uid_t(-1);
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID, &creds) >= 0) sd_bus_creds_get_euid(creds, &uid);
    sd_bus_creds_unref(creds);
    std::lock_guard guard(mutex_);
    calls_.push_back(text + " by " + std::to_string(uid));
  }
  static int scheduleShutdown(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto* manager = static_cast<StandInLoginManager*>(self);
    const char* type = nullptr;
    uint64_t usec = 0;
    sd_bus_message_read(message, "st", &type, &usec);
    manager->note(message, std::string("schedule ") + type + " " + std::to_string(usec / 1000000));
    if (manager->refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    return sd_bus_reply_method_return(message, "");
  }
  static int cancelShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<StandInLoginManager*>(self)->note(message, "cancel");
    return sd_bus_reply_method_return(message, "b", 1);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ScheduleShutdown", "st", "", scheduleShutdown, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CancelScheduledShutdown", "", "b", cancelShutdown, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A private dbus-daemon on an abstract socket (no file permissions to pass for another uid).
class PrivateBus {
 public:
  explicit PrivateBus(const testing::TemporaryFolder& folder) {
    std::string config = folder.at("bus.conf");
    testing::writeFile(config,
              "<busconfig><type>custom</type><listen>unix:abstract=kavrell-test-bus-" + std::to_string(getpid()) +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                  "</policy></busconfig>");
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);  // its notes on limits it may not raise here
      ::execl(kDaemon, kDaemon, ("--config-file=" + config).c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Runs the body with this thread's effective uid switched to `uid` (the thread alone).
PowerCallerScope asUid(uid_t uid, std::atomic<int>& scopes) {
  return [uid, &scopes](const std::function<void()>& body) {
    ++scopes;
    if (geteuid() != 0) return body();
    syscall(SYS_setresuid, -1, uid, -1);
    body();
    syscall(SYS_setresuid, -1, 0, -1);
  };
}

TEST(PowerScheduleTest, LoginManagerIsCalledWithTheCallersIdsAndItsRefusalKept) {
  if (::access(PrivateBus::kDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
  testing::TemporaryFolder folder;
  PrivateBus bus(folder);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon gave no address";
  StandInLoginManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  std::atomic<int> scopes{0};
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
  EXPECT_EQ(scopes, 3);
}

}  // namespace
}  // namespace kavrell
