// The install command's power step: alignment of the member's events with its requests
// against stand-in facilities, members kept apart, refusals logged, and the events file
// that a crash leaves old or new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "commands/InstallCommand.h"
#include "commands/InstallCommandPower.h"
#include "foundation/Process.h"
#include "foundation/testing/TestSupport.h"
#include "platform/UserFolders.h"
#include "platform/testing/PowerStandIns.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::PowerRecord;

// Two different uids other than root's, so the child engines below act for two separate members.
constexpr uid_t kDaemon = 1;
constexpr uid_t kNobody = 65534;

// The result of make is dereferenced unchecked, so callers must pass a date, kind and action that
// it accepts.
ActionPowerRequest request(PlistDate date, int32_t kind, std::optional<std::string> action) {
  return *ActionPowerRequest::make(date, kind, std::move(action));
}

// The event a request is expected to become in the events file. The type is dereferenced
// unchecked, so this is for kinds that have one; the sleep request below is never passed here.
ScheduledPowerEvent eventOf(const ActionPowerRequest& request, uid_t uid) {
  return {request.date(), *request.IOPMType(), request.IOPMIdentifier(), uid};
}

class InstallCommandPowerTest : public ::testing::Test {
 protected:
  // The factory is static and the tests' lambdas capture their locals by reference, so it must be
  // gone before another test could call it.
  void TearDown() override { InstallCommand::setPowerScheduleFactoryForTesting(nullptr); }

  // Runs the power step of a command with these requests.
  static void align(const std::vector<ActionPowerRequest>& requests, const LogLine& line = nullptr) {
    InstallParameters parameters;
    // Assigning even an empty vector sets the optional: align({}) asks for no events at all, which
    // differs from giving no "power".
    parameters.power = requests;
    parameters.powerLog = line;
    auto command = InstallCommand::make();
    command->setInstallParameters(parameters);
    EXPECT_EQ(command->functionalDescriptionBrief(true), "Power Management");
    // The step is called directly, not through execute, so that tests can run it without
    // administrator privileges.
    command->configurePowerManager();
  }

  // Fractions of a second, as the scheduler's dates have them.
  PlistDate now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Computed from now_, so it must stay declared after it: members are initialised in declaration
  // order.
  PlistDate later_ = now_ + std::chrono::hours(24);
};

// Starts from a file with four events and asks for four requests, of which one is already there,
// one is new, one lies in the past and one is a sleep. Only the member's own scheduler event that
// is no longer asked for may go, and only the new wake may come.
TEST_F(InstallCommandPowerTest, AlignsOnlyTheMembersSchedulerEvents) {
  const uid_t member = Process::userID();
  auto record = std::make_shared<PowerRecord>();
  const auto kept = request(later_, 1, "A");
  const auto unwanted = request(later_ + std::chrono::hours(1), 6, "B");
  // This event has the member's uid but another program's identifier, while the next has a
  // scheduler identifier but another uid. Both must survive, so an alignment that matched on just
  // one of the two would fail here.
  const ScheduledPowerEvent otherProgram{later_ + std::chrono::hours(2), "wake", "com.other.program", member};
  const ScheduledPowerEvent otherMember = eventOf(request(later_ + std::chrono::hours(3), 5, "C"), member + 1);
  record->file = encodePowerEvents({eventOf(kept, member), eventOf(unwanted, member), otherProgram, otherMember});
  InstallCommand::setPowerScheduleFactoryForTesting([&] { return testing::standInSchedule(record, now_); });

  const auto added = request(later_ - std::chrono::minutes(30), 2, "D");
  const auto past = request(now_ - std::chrono::hours(1), 1, "P");
  const auto sleep = request(later_ + std::chrono::hours(4), 4, "S");
  testing::SharedCaptureLogr capture;
  LogLine powerLine = Logr::log(kLogPlain, nullptr, "power");
  align({kept, added, past, sleep}, powerLine);

  // The file is in order of time. Counted from now_, added is at 23.5 hours, kept at 24,
  // otherProgram at 26 and otherMember at 27; unwanted, at 25, is gone, and past and sleep left
  // nothing.
  std::vector<ScheduledPowerEvent> expected = {eventOf(added, member), eventOf(kept, member), otherProgram,
                                               otherMember};
  EXPECT_EQ(decodePowerEvents(record->file), expected);
  auto seconds = [](PlistDate date) { return std::to_string(std::chrono::system_clock::to_time_t(date)); };
  // The shutdown that went first comes off the login manager; the new wake is earlier.
  EXPECT_EQ(record->calls, (std::vector<std::string>{"reboot " + seconds(otherMember.time),
                                                     "wake " + seconds(added.date())}));
  capture.logger()->flushed();
  const std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Scheduled Wake or Power Up event at"), std::string::npos) << log;
  // The request that was kept already stands in the file, so it must not be reported as newly
  // scheduled.
  EXPECT_EQ(log.find("Scheduled Wake event"), std::string::npos) << log;
  EXPECT_NE(log.find("Power Manager refused to scheduled event"), std::string::npos) << log;
  EXPECT_NE(log.find("sleep"), std::string::npos) << log;
  EXPECT_NE(log.find("IOReturn"), std::string::npos) << log;
  EXPECT_NE(log.find("Power management"), std::string::npos) << log;
}

// A request of many wakes is one change of the events file, which is synced each time
// it is written: hundreds of writes held every other member's requests for minutes.
TEST_F(InstallCommandPowerTest, ARequestOfManyEventsWritesTheEventsFileOnce) {
  const uid_t member = Process::userID();
  auto record = std::make_shared<PowerRecord>();
  int saves = 0;
  // Each align gets a new schedule, so what the first run leaves reaches the second only through
  // record.
  InstallCommand::setPowerScheduleFactoryForTesting([&] {
    PowerSchedule::Store store = testing::standInStore(record);
    // Counts the writes but still stores the bytes; without that the second alignment would find
    // no events to remove.
    store.save = [&saves, record](const std::string& bytes) {
      ++saves;
      record->file = bytes;
    };
    return std::make_unique<PowerSchedule>(store, std::make_unique<testing::StandInWakeAlarm>(record),
                                           std::make_unique<testing::StandInShutdownScheduler>(record),
                                           [this] { return now_; });
  });
  std::vector<ActionPowerRequest> wakes;
  // The wakes run backwards in time, from 24 hours ahead for W0 to 19 hours and 1 minute ahead for
  // W299, so all of them are still to come and the last one is due first.
  for (int i = 0; i < 300; ++i)
    wakes.push_back(request(later_ - std::chrono::minutes(i), 1, "W" + std::to_string(i)));
  align(wakes);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(decodePowerEvents(record->file).size(), 300u);
  EXPECT_EQ(record->calls.back(), "wake " + std::to_string(std::chrono::system_clock::to_time_t(later_ - std::chrono::minutes(299))));

  // Drops W0 to W99, the latest hundred. The other 200 stay, so this run consists of cancellations
  // alone, and these too must share a single write.
  wakes.erase(wakes.begin(), wakes.begin() + 100);
  saves = 0;
  align(wakes);
  EXPECT_EQ(saves, 1);
  std::vector<ScheduledPowerEvent> expected;
  // The requests are latest first and the file is earliest first, hence the walk from the back.
  for (auto it = wakes.rbegin(); it != wakes.rend(); ++it) expected.push_back(eventOf(*it, member));
  EXPECT_EQ(decodePowerEvents(record->file), expected);
}

// The empty request would cancel the member's only event, but the shutdown scheduler refuses. The
// event has to stay in the file, or the file would no longer show a shutdown that is still
// pending.
TEST_F(InstallCommandPowerTest, ARefusedCancelIsLoggedAndTheEventKept) {
  const uid_t member = Process::userID();
  auto record = std::make_shared<PowerRecord>();
  const auto shutdown = request(later_, 6, "B");
  record->file = encodePowerEvents({eventOf(shutdown, member)});
  record->refuseShutdown = true;
  InstallCommand::setPowerScheduleFactoryForTesting([&] { return testing::standInSchedule(record, now_); });
  testing::SharedCaptureLogr capture;
  align({}, Logr::log(kLogPlain, nullptr, "power"));
  EXPECT_EQ(decodePowerEvents(record->file), std::vector<ScheduledPowerEvent>{eventOf(shutdown, member)});
  capture.logger()->flushed();
  const std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Power Manager refused to cancel scheduled event"), std::string::npos) << log;
  // The log names the event by its identifier, which ends in the request's action, here "B".
  EXPECT_NE(log.find("com.kavrell.scheduler.action.B"), std::string::npos) << log;
}

// A member's engine in a process of its own (a process learns its working user once):
// acts for the member and aligns the real events file with the requests the variables
// name ("wake", "restart" or none), at fixed dates far ahead.
constexpr const char* kMemberVariable = "KAVRELL_TEST_POWER_MEMBER";
constexpr const char* kRequestVariable = "KAVRELL_TEST_POWER_REQUEST";

// Fixed dates let the parent work out the very events its children write, which dates taken from
// each process's clock would not. The odd microseconds check that fractions survive the file:
// farAhead(1) is 4,000,003,600.250001 seconds after the epoch.
PlistDate farAhead(int hours) {
  return PlistDate(std::chrono::seconds(4'000'000'000LL) + std::chrono::hours(hours) + std::chrono::microseconds(250001));
}
const ActionPowerRequest kWake = *ActionPowerRequest::make(farAhead(0), 1, "W");
const ActionPowerRequest kRestart = *ActionPowerRequest::make(farAhead(1), 5, "R");

// The prefix keeps this out of ordinary runs, where the variables are not set and where acting for
// a member would change the process for the tests after it. The next test starts it in a child.
TEST_F(InstallCommandPowerTest, DISABLED_AlignAsMember) {
  const char* member = std::getenv(kMemberVariable);
  const char* wanted = std::getenv(kRequestVariable);
  ASSERT_TRUE(member && wanted);
  keepLocalRootOfThisProcess();  // as an engine does before it acts for its user
  ASSERT_TRUE(Process::actForUser(uid_t(std::stoul(member))));
  auto record = std::make_shared<PowerRecord>();
  InstallCommand::setPowerScheduleFactoryForTesting([&] {
    return std::make_unique<PowerSchedule>(systemPowerEventsStore(), std::make_unique<testing::StandInWakeAlarm>(record),
                                           std::make_unique<testing::StandInShutdownScheduler>(record),
                                           [] { return farAhead(-1); });
  });
  std::vector<ActionPowerRequest> requests;
  // Any other value, such as the empty one, adds nothing and so asks for an empty schedule.
  if (std::string(wanted) == "wake") requests.push_back(kWake);
  if (std::string(wanted) == "restart") requests.push_back(kRestart);
  align(requests);
}

TEST_F(InstallCommandPowerTest, OneMembersEmptyRequestLeavesTheOthersEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "members' engines are root processes acting for a user";
  testing::TemporaryFolder folder;
  // Set before the children start, since they inherit the environment and must all work on the
  // same events file.
  testing::ScopedEnvironment localRoot("KAVRELL_LOCAL_ROOT", folder.at("root"));
  std::filesystem::create_directories(folder.at("root"));
  // Runs the disabled test above for one member by starting this same binary afresh, so the child
  // has not yet learned a working user.
  auto runAs = [&](uid_t member, const char* request) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kMemberVariable, std::to_string(member).c_str(), 1);
      ::setenv(kRequestVariable, request, 1);
      // The child's own test report goes to the null device and does not mix with this one's; its
      // error output stays visible.
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::execl("/proc/self/exe", "commands_tests", "--gtest_filter=InstallCommandPowerTest.DISABLED_AlignAsMember",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Stays nonzero if the wait itself fails, so that cannot pass for success.
    int status = -1;
    ::waitpid(child, &status, 0);
    // This is the raw wait status, zero only for a normal exit with code 0. A failed test, exiting
    // with 1, gives 256, and a killed child gives its signal's number.
    return status;
  };
  ASSERT_EQ(runAs(kDaemon, "wake"), 0);
  ASSERT_EQ(runAs(kNobody, "restart"), 0);
  // By now the file holds one event of each member. The empty request may take away the first
  // member's wake, but the second member's restart must remain.
  ASSERT_EQ(runAs(kDaemon, ""), 0);
  EXPECT_EQ(decodePowerEvents(testing::readFile(folder.at("root/var/lib/kavrell/power-events.plist"))),
            std::vector<ScheduledPowerEvent>{eventOf(kRestart, kNobody)});
}

// A child rewrites the file without pause until it is killed at a random moment; what it leaves
// must be one whole version, byte for byte.
TEST_F(InstallCommandPowerTest, KilledWhileWritingTheEventsFileLeavesTheOldOrTheNew) {
  if (::geteuid() != 0) GTEST_SKIP() << "the events file is root's";
  testing::TemporaryFolder folder;
  testing::ScopedEnvironment localRoot("KAVRELL_LOCAL_ROOT", folder.at("root"));
  std::filesystem::create_directories(folder.at("root"));
  const std::string path = folder.at("root/var/lib/kavrell/power-events.plist");
  std::vector<ScheduledPowerEvent> small = {{later_, "wake", "com.kavrell.scheduler", 0}};
  std::vector<ScheduledPowerEvent> large;
  // With 400 events against one, the two versions differ greatly in length, so a cut or mixed file
  // equals neither.
  for (int i = 0; i < 400; ++i) large.push_back({later_ + std::chrono::seconds(i), "shutdown", "com.kavrell.scheduler.action.X", 7});
  const std::string versions[] = {encodePowerEvents(small), encodePowerEvents(large)};
  // Gives the file a valid content before the first round, whose child may be killed before it has
  // saved anything.
  systemPowerEventsStore().save(versions[0]);
  const unsigned seed = std::random_device{}();
  // Printed so that a failing run's delays can be drawn again, though the exact point of the kill
  // still depends on the system's timing.
  std::printf("kill seed %u\n", seed);
  std::mt19937 random(seed);
  // Nothing is reset between rounds, so each child also has to cope with whatever the previous
  // kill left in the folder. The kill comes 1 to 30 milliseconds after the fork.
  for (int round = 0; round < 12; ++round) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      auto store = systemPowerEventsStore();
      // Has no end of its own: only the kill stops the child, which therefore never returns into
      // the test code.
      for (int i = 0;; ++i) store.save(versions[i % 2]);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(1000, 30000)(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Read only after the child has been waited for, when nobody can be writing any more.
    const std::string left = testing::readFile(path);
    EXPECT_TRUE(left == versions[0] || left == versions[1]) << "round " << round << " seed " << seed;
  }
}

}  // namespace
}  // namespace kavrell
