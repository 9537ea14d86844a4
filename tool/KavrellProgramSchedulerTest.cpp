// The scheduler verbs and version of the built tool against a stand-in scheduler that a
// real per-user switchboard publishes: texts and statuses, what the scheduler was told,
// unknown actions, and a scheduler that cannot be reached. Run as nobody when the tests
// run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CollectionAdditions.h"
#include "ipc/ComponentConnections.h"
#include "platform/ChildProcess.h"
#include "platform/ReferenceDate.h"
#include "platform/testing/TestSupport.h"
#include "tool/ToolWrapper.h"
#include "tool/testing/ProgramRun.h"
#include "ipc/testing/StandInScheduler.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::waitUntil;

// On a run as root this is the identity the children and the tool take; on other runs the current
// user is kept.
constexpr uid_t kNobody = 65534;
// Carries the record's path to the child. The two disabled tests below skip themselves when it is
// absent, so asking for disabled tests by hand neither serves nor sends anything.
constexpr const char* kRecordVariable = "KAVRELL_STANDIN_SCHEDULER_RECORD";
// Only its presence counts: the serving child compares the pointer with null and ignores the text.
constexpr const char* kAnswersLateVariable = "KAVRELL_STANDIN_SCHEDULER_ANSWERS_LATE";
// Shares its last two characters with kOdd, so its shortest distinguishing suffix needs a third
// one: 0a1. kWeekly is already distinct at b1. Changing the last characters of any of the three
// changes the suffixes expected throughout the tests.
constexpr const char* kNightly = "5A1D0B1C-7E2F-4C3D-9A8B-0000000000A1";
constexpr const char* kWeekly = "5A1D0B1C-7E2F-4C3D-9A8B-0000000000B1";
// Ends the first identifier: every suffix of it is shared.
constexpr const char* kOdd = "A1";

// A fixed instant keeps the "Next Run" line of the long listing predictable; the test formats this
// same value to build its expected text.
PlistDate nextRun() { return *dateFromReferenceInterval(820000000.0); }

// The entries differ on purpose in what they leave out. Weekly has no archive, schedule or next
// run, and the long listing must then drop those lines instead of printing empty ones. The
// expected texts tie status 2 to "Scheduled to run automatically" and 3 to "Schedule suspended",
// while 9 yields no status line.
PlistArray cannedActions() {
  PlistDictionary nightly{{"uuid", PlistValue(kNightly)},
                          {"title", PlistValue("Nightly capture")},
                          {"repname", PlistValue("Home")},
                          {"reppath", PlistValue("/backups/Home.varnia")},
                          {"scheduledesc", PlistValue("Every day at 02:00")},
                          {"status", PlistValue(int64_t(2))},
                          {"next", PlistValue(nextRun())}};
  PlistDictionary weekly{{"uuid", PlistValue(kWeekly)},
                         {"title", PlistValue("Weekly verify")},
                         {"status", PlistValue(int64_t(3))},
                         {"warn", PlistValue("archive not found")}};
  // Its verb is not valid: the scheduler could not start it.
  PlistDictionary odd{{"uuid", PlistValue(kOdd)},
                      {"title", PlistValue("Odd one")},
                      {"status", PlistValue(int64_t(9))},
                      {"runnable", PlistValue(false)}};
  // The last entry is a string where a dictionary belongs. The tool must pass over it, which is
  // why the listings end with "3 actions" although four entries are served.
  return {PlistValue(nightly), PlistValue(weekly), PlistValue(odd), PlistValue("not an action")};
}

// The stand-in's process (this test binary, started by the fixture).
TEST(StandInSchedulerChild, DISABLED_Serve) {
  const char* record = std::getenv(kRecordVariable);
  if (!record) GTEST_SKIP();
  testing::StandInScheduler::serve(cannedActions(), record, std::getenv(kAnswersLateVariable) != nullptr);
}

// A caller whose declaration differs from the scheduler's: each call of the wrong classes
// closes its link, and the next call gets a new one. Ends with status 0 when every link
// closed, 1 otherwise.
TEST(StandInSchedulerChild, DISABLED_SendWrongTypes) {
  if (!std::getenv(kRecordVariable)) GTEST_SKIP();
  InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
  using namespace argument_classes;
  // Each declaration agrees with the arguments beside it, so the mismatch can show up only at the
  // receiving end: a number where an identifier goes, the word "soon" where a time goes, a
  // dictionary where the hold time goes.
  const std::vector<std::pair<MethodDeclaration, PlistArray>> calls{
      {{"setActionSuspended", {number(), number()}, std::nullopt}, {PlistValue(int64_t(5)), PlistValue(true)}},
      {{"setActionToExecuteAt", {text(), text()}, std::nullopt}, {PlistValue(kWeekly), PlistValue("soon")}},
      {{"setHoldTime", {dictionary()}, std::nullopt}, {PlistValue(PlistDictionary{})}},
  };
  int closed = 0;
  for (const auto& [method, arguments] : calls) {
    // The link is fetched once and kept, so that the wait below watches the very link that carried
    // the bad call and not a later replacement.
    schedulerConnection()->connect();
    auto link = schedulerConnection()->currentConnection();
    // Leaving early keeps closed below the number of calls, so a scheduler that cannot be reached
    // ends in status 1.
    if (!link) break;
    link->send(0, method, arguments);
    // A link still open after ten seconds is not counted, which also makes the final status 1.
    if (waitUntil([&] { return link->isClosed(); }, 10s)) ++closed;
    // Dropping the closed link lets the next round's connect() start afresh; otherwise the second
    // call could go to a link that is already dead.
    schedulerConnection()->disconnect(link);
  }
  ::_exit(closed == int(calls.size()) ? 0 : 1);
}

class KavrellProgramSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket's name ends in this number, so it must be the identity the children run under and
    // not that of the test process.
    user_ = ::geteuid() == 0 ? kNobody : ::geteuid();
    runtime_ = run_.at("runtime");
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    // The switchboard and scheduler run as user_ and create files below this folder, so it is
    // handed over after the runtime folder exists and before either child starts.
    if (::geteuid() == 0) run_.setUser(user_, user_);
    run_.giveFolderToUser();
    run_.setEnvironment("XDG_RUNTIME_DIR", runtime_);
    switchboard_ = startChild(KAVRELL_SWITCHBOARD_PATH, {});
    const std::string socket = runtime_ + "/kavrell/com.kavrell.switchboard." + std::to_string(user_);
    // The scheduler publishes itself through the switchboard, so it is not started until the
    // socket exists. A timeout here ends SetUp with scheduler_ still null; TearDown runs all the
    // same.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 30s));
    // On Linux this path names the running binary, so the child is a second copy of this test
    // program. The filter picks the single serving test, and the second flag is needed because its
    // name starts with DISABLED_.
    scheduler_ = startChild("/proc/self/exe", {"--gtest_filter=StandInSchedulerChild.DISABLED_Serve",
                                               "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record() + ".ready"); }, 30s));
  }
  // Children stop in the reverse order of their start, so the scheduler does not lose its
  // switchboard while it is still running.
  void TearDown() override {
    stop(scheduler_);
    stop(switchboard_);
  }

  std::unique_ptr<ChildProcess> startChild(const std::string& program, std::vector<std::string> arguments) {
    ChildLaunch request;
    request.program = program;
    request.arguments = std::move(arguments);
    // The same runtime folder as the tool's leads a child to the same switchboard. The record
    // variable matters to the wrong-types caller too: without it that test would skip and exit
    // with 0, which reads as success.
    request.environment = {{"PATH", ChildProcess::kStandardPath},
                           {"XDG_RUNTIME_DIR", runtime_},
                           {"XDG_DATA_HOME", run_.dataHome()},
                           {kRecordVariable, record()}};
    if (answersLate_) request.environment[kAnswersLateVariable] = "1";
    // Changing identity takes root's rights, so an ordinary user's children simply keep the user's
    // own.
    if (::geteuid() == 0) request.identity = ChildIdentity{user_, user_};
    return std::make_unique<ChildProcess>(request);
  }
  static void stop(std::unique_ptr<ChildProcess>& child) {
    // Null is expected here: a SetUp that ended early leaves scheduler_ unset, and a test may have
    // stopped a child itself before TearDown does so again.
    if (!child) return;
    child->terminate();
    child->wait();
    // Clearing the pointer after the wait makes a second stop() do nothing.
    child.reset();
  }
  std::string record() const { return run_.at("scheduler.record"); }
  void restartSchedulerAnsweringLate() {
    stop(scheduler_);
    // The old marker must go before the new child starts, or the wait below would find it and
    // return before the new scheduler is ready.
    std::filesystem::remove(record() + ".ready");
    // Set before startChild, which reads it when it builds the environment.
    answersLate_ = true;
    scheduler_ = startChild("/proc/self/exe", {"--gtest_filter=StandInSchedulerChild.DISABLED_Serve",
                                               "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record() + ".ready"); }, 30s));
  }
  // What the stand-in was told since the last look.
  std::vector<std::string> told() {
    // The whole file is read each time and the lines already returned are skipped: with seen_ at 2
    // and three lines in the file, only the third comes back. A file that does not exist yet gives
    // an empty list.
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The smaller of the two counts keeps the start within the vector should the file hold fewer
    // lines than were seen before.
    std::vector<std::string> fresh(lines.begin() + std::min(seen_, lines.size()), lines.end());
    seen_ = lines.size();
    return fresh;
  }
  // Both streams are compared whole, so an extra warning or a missing newline fails the test. By
  // default the error stream must be empty.
  ProgramResult expectOutput(const std::vector<std::string>& arguments, int status, const std::string& out,
                             const std::string& err = "") {
    ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(status)) << result.describe();
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    return result;
  }

  ProgramRun run_;
  uid_t user_ = 0;
  std::string runtime_;
  std::unique_ptr<ChildProcess> switchboard_, scheduler_;
  bool answersLate_ = false;
  size_t seen_ = 0;
};

// Six decimals match how the record writes times, as in "hold 0.000000", so an expected line can
// be compared as text.
std::string seconds(double time) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", time);
  return text;
}
// The time of an "execute" line.
double executeTime(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

TEST_F(KavrellProgramSchedulerTest, InfoListsTheActionsByTheirShortestSuffixes) {
  // The suffix column is right-aligned, hence the extra space before (_b1). A1 has no suffix of
  // its own, so its whole identifier is shown.
  expectOutput({"info", "actions"}, 0,
               std::string(kNightly) + " (_0a1) Nightly capture\n" +  //
                   kWeekly + "  (_b1) Weekly verify\n" +              //
                   kOdd + "  (_a1) Odd one\n" +                       //
                   "3 actions\n");
  const std::string weeklyLong = std::string("Weekly verify:\n") +  //
                                 "              ID: " + kWeekly + " (_b1)\n" +
                                 "          Status: Schedule suspended\n" +
                                 "        Warnings: archive not found\n";
  // An action can be named by suffix or by the beginning of its title, both without regard to
  // case: _b1 finds an identifier ending in B1 and "week" finds "Weekly verify".
  expectOutput({"info", "_b1"}, 0, weeklyLong);
  expectOutput({"info", "week"}, 0, weeklyLong);
  // Nightly's identifier ends in A1 as well, yet _a1 is not ambiguous: the action whose entire
  // identifier it spells wins.
  expectOutput({"info", "_a1"}, 0, std::string("Odd one:\n              ID: A1 (_a1)\n"));
  expectOutput({"info", "-l", "actions"}, 0,
               std::string("Nightly capture:\n") + "              ID: " + kNightly + " (_0a1)\n" +
                   "         Archive: Home\n" + "        Location: /backups/Home.varnia\n" +
                   "        Schedule: Every day at 02:00\n" + "          Status: Scheduled to run automatically\n" +
                   "        Next Run: " + PlistValue(nextRun()).description() + "\n" + weeklyLong +
                   "Odd one:\n              ID: A1 (_a1)\n3 actions\n");
  // No argument is not an error for info, unlike run, which complains of a missing action.
  expectOutput({"info"}, 0, "");
}

TEST_F(KavrellProgramSchedulerTest, UnknownActionsAndBadArgumentsEndWithTheSyntax) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // The texts are exact, down to info writing "_ID-suffix" where run and suspend write
  // "_ID-Suffix". Complaints about a missing argument carry no syntax line.
  const std::vector<Case> cases{
      {{"info", "zzz"},
       "* Invalid argument 'zzz': <action> can be one of: ID | _ID-suffix | 'Beginning of action name'\n"
       "* Syntax: info actions | <action> ...\n"},
      {{"info", "actions", "_b1"},
       "* Invalid argument '_b1': info command understands: actions | <action> ...\n"
       "* Syntax: info actions | <action> ...\n"},
      {{"run", "_b1", "_c7"},
       "* Invalid argument '_c7': <action> can be one of: ID | _ID-Suffix | 'Beginning of action name'\n"
       "* Syntax: run <action> ... [ --at <time> ]\n"},
      {{"suspend", "_zz"},
       "* Invalid argument '_zz': <action> can be one of: ID | _ID-Suffix | 'Beginning of action name'\n"
       "* Syntax: suspend <action> ...\n"},
      {{"suspend", "--at", "2h", "_b1"}, "* Invalid argument '-t/--at': invalid option\n* Syntax: suspend <action> ...\n"},
      {{"run"}, "* Missing <action> argument(s)\n"},
      {{"scheduler"}, "* Missing subcommand argument\n"},
      {{"scheduler", "hold"}, "* Missing <time> argument\n"},
      {{"scheduler", "pause"},
       "* Invalid argument 'pause': scheduler command understands: hold <until> | resume\n"
       "* Syntax: scheduler hold <until> | resume\n"},
      {{"scheduler", "hold", "2001-01-02T00:00Z"},
       "* Invalid argument '2001-01-02T00:00Z': time is in the past\n* Syntax: scheduler hold <until> | resume\n"},
      // A hold that ends before it begins would only end the one in force.
      {{"scheduler", "hold", "-5m"},
       "* Invalid argument '-5m': a hold cannot end in the past\n* Syntax: scheduler hold <until> | resume\n"},
      {{"scheduler", "hold", "-20s"},
       "* Invalid argument '-20s': a hold cannot end in the past\n* Syntax: scheduler hold <until> | resume\n"},
  };
  for (const Case& c : cases) {
    // The size check is for {"run"}, which has no second word.
    SCOPED_TRACE(c.arguments.front() + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    expectOutput(c.arguments, 1, "", c.err);
  }
  // Checked once after all the cases, so it covers them together. It includes "run _b1 _c7", where
  // the first action is valid: names are resolved before anything is sent.
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(KavrellProgramSchedulerTest, RunAndUnrunTellTheSchedulerWhen) {
  const double before = intervalSinceReferenceDate(std::chrono::system_clock::now());
  expectOutput({"run", "Weekly"}, 0, "Scheduled action Weekly verify (_b1) to run now\n");
  std::vector<std::string> lines = told();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(std::string("execute ") + kWeekly + " ", 0), 0u) << lines[0];
  // The expected moment lies between the two clock readings; a second of slack on either side
  // absorbs rounding.
  EXPECT_GE(executeTime(lines[0]), before - 1);
  EXPECT_LE(executeTime(lines[0]), intervalSinceReferenceDate(std::chrono::system_clock::now()) + 1);

  const ProgramResult at = run_.run({"run", "_0a1", kWeekly, "--at", "2h"});
  ASSERT_TRUE(at.exitedWith(0)) << at.describe();
  lines = told();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(std::string("execute ") + kNightly + " ", 0), 0u) << lines[0];
  // Actions named together are spaced one second apart in the order given. The comparison can be
  // exact because both times have the same fraction and differ by a whole second.
  EXPECT_EQ(executeTime(lines[1]), executeTime(lines[0]) + 1);
  // Both lines of output show the time of the first action, although the second is asked for a
  // second later.
  const std::string when = "at " + ToolWrapper::prettyDate(*dateFromReferenceInterval(executeTime(lines[0])));
  EXPECT_EQ(at.out, "Scheduled action Nightly capture (_0a1) to run " + when + "\n" +
                        "Scheduled action Weekly verify (_b1) to run " + when + "\n");

  // Canceling goes out as an execute request with time zero, and its message prints the full
  // identifier where the other verbs print the suffix.
  expectOutput({"unrun", "_b1", "_a1"}, 0,
               std::string("Scheduled run of action Weekly verify (") + kWeekly + ") canceled\n" +
                   "Scheduled run of action Odd one (A1) canceled\n");
  EXPECT_EQ(told(), (std::vector<std::string>{std::string("execute ") + kWeekly + " 0.000000", "execute A1 0.000000"}));
}

// An action the scheduler could not start is refused with its name and status 2, and no
// run is asked for, not even of the other actions named with it.
TEST_F(KavrellProgramSchedulerTest, RunRefusesAnActionThatCannotStart) {
  // The second case puts a runnable action first. Its request must not slip out before the
  // refusal, so the whole list has to be checked before the first send.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"run", "_a1"}, std::vector<std::string>{"run", "Weekly", "_a1", "--at", "2h"}}) {
    SCOPED_TRACE(arguments[1]);
    expectOutput(arguments, 2, "", "* cannot run action Odd one (_a1): the action has no valid verb\n");
    EXPECT_EQ(told(), std::vector<std::string>{});
  }
}

TEST_F(KavrellProgramSchedulerTest, SuspendAndUnsuspendTellTheScheduler) {
  // The odd action cannot be run, but its schedule can still be suspended.
  expectOutput({"suspend", "_b1", "_a1"}, 0,
               "Schedule for action Weekly verify (_b1) suspended\nSchedule for action Odd one (_a1) suspended\n");
  expectOutput({"unsuspend", "nightly"}, 0, "Schedule for action Nightly capture (_0a1) resumed\n");
  EXPECT_EQ(told(), (std::vector<std::string>{std::string("suspend ") + kWeekly + " YES", "suspend A1 YES",
                                              std::string("suspend ") + kNightly + " NO"}));
}

TEST_F(KavrellProgramSchedulerTest, HoldAndResumeAllSchedules) {
  // With no hold in force, resume prints nothing and still succeeds, yet the scheduler is told all
  // the same. The message appears only when there was a hold to end.
  expectOutput({"scheduler", "resume"}, 0, "");
  EXPECT_EQ(told(), std::vector<std::string>{"hold 0.000000"});
  // Upper case shows that the subcommand is matched without regard to case.
  const ProgramResult hold = run_.run({"scheduler", "HOLD", "2031-05-01T17:00:00Z"});
  ASSERT_TRUE(hold.exitedWith(0)) << hold.describe();
  const PlistDate until = *parseAbsoluteDate("2031-05-01T17:00:00Z");
  EXPECT_EQ(hold.out, "All action schedules held until " + ToolWrapper::prettyDate(until) + "\n");
  EXPECT_EQ(told(), std::vector<std::string>{"hold " + seconds(intervalSinceReferenceDate(until))});
  expectOutput({"scheduler", "resume"}, 0, "Action schedules resumed\n");
  expectOutput({"scheduler", "resume"}, 0, "");
  // Both resumes since the last look were sent, including the one that printed nothing.
  EXPECT_EQ(told(), (std::vector<std::string>{"hold 0.000000", "hold 0.000000"}));
}

// Answers that come after the link's barrier are waited for, never written into a
// call that has returned.
TEST_F(KavrellProgramSchedulerTest, AnswersAfterTheBarrierAreWaitedFor) {
  // A fatal assertion inside a helper returns from the helper alone; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(restartSchedulerAnsweringLate());
  expectOutput({"info", "_a1"}, 0, std::string("Odd one:\n              ID: A1 (_a1)\n"));
  const ProgramResult hold = run_.run({"scheduler", "HOLD", "2031-05-01T17:00:00Z"});
  ASSERT_TRUE(hold.exitedWith(0)) << hold.describe();
  EXPECT_EQ(hold.out, "All action schedules held until " +
                          ToolWrapper::prettyDate(*parseAbsoluteDate("2031-05-01T17:00:00Z")) + "\n");
  // Each command is a new process, so the tool cannot remember the hold from the run before. A
  // lost answer would show as silence here.
  expectOutput({"scheduler", "resume"}, 0, "Action schedules resumed\n");
}

TEST_F(KavrellProgramSchedulerTest, VersionAsksEachComponent) {
  if (::geteuid() == 0 && user_ == 0) GTEST_SKIP() << "version as root lists only the tool";
  const ProgramResult version = run_.run({"version"});
  ASSERT_TRUE(version.exitedWith(0)) << version.describe();
  std::istringstream lines(version.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Fatal, because the lines are then read by index.
  ASSERT_EQ(got.size(), 6u) << version.out;
  EXPECT_EQ(got[0], "          kavrell tool: 3.0.7(7), Tool-3.0.7.7");
  EXPECT_EQ(got[1], "                helper: 3.0.7(7), Helper-3.0.7.7");
  // The fixture starts only a switchboard and a scheduler, so privilege elevation and the monitor
  // are reported as unavailable without the command failing. The version texts are literal and
  // must follow a change of version.
  EXPECT_EQ(got[2], "   privilege elevation: unknown, (unavailable)");
  EXPECT_EQ(got[3], "           switchboard: 3.0.7(7), Switchboard-3.0.7.7");
  EXPECT_EQ(got[4], "             scheduler: 3.0.7(7), Scheduler-3.0.7.7");
  EXPECT_EQ(got[5], "               monitor: unknown, (unavailable)");
}

TEST_F(KavrellProgramSchedulerTest, ArgumentsOfTheWrongTypesCloseTheLinkAndChangeNothing) {
  // The caller goes through startChild so that it runs as the same user and finds the same
  // switchboard as the scheduler under test.
  std::unique_ptr<ChildProcess> caller = startChild("/proc/self/exe", {"--gtest_filter=StandInSchedulerChild.DISABLED_SendWrongTypes",
                                                                       "--gtest_also_run_disabled_tests"});
  const ChildExit exit = caller->wait();
  EXPECT_TRUE(exit.succeeded()) << (exit.signaled ? "signal " : "status ") << exit.code;
  // A closed link alone would not prove the calls were refused; the empty record shows that none
  // of them was carried out.
  EXPECT_EQ(told(), std::vector<std::string>{});
  // The scheduler serves on.
  expectOutput({"suspend", "_b1"}, 0, "Schedule for action Weekly verify (_b1) suspended\n");
}

// Without the scheduler every verb that must reach it says so and fails; nothing reads
// as success.
TEST_F(KavrellProgramSchedulerTest, AnUnreachableSchedulerFailsEveryVerb) {
  // Every entry needs at least two words, since the trace below reads verb[1].
  const std::vector<std::vector<std::string>> verbs{
      {"info", "actions"}, {"info", "_b1"},    {"scheduler", "hold", "2h"}, {"scheduler", "resume"},
      {"run", "_b1"},      {"unrun", "_b1"},  {"suspend", "_b1"},          {"unsuspend", "_b1"}};
  // The order matters. The first pass stops the scheduler and leaves the switchboard up; the
  // second stops the switchboard too, so the scheduler stays gone in both.
  for (bool withSwitchboard : {true, false}) {
    if (withSwitchboard) {
      stop(scheduler_);
    } else {
      stop(switchboard_);
    }
    for (const auto& verb : verbs) {
      SCOPED_TRACE(verb.front() + " " + verb[1] + (withSwitchboard ? " with a switchboard" : " without one"));
      // Status 2 sets this failure apart from the status 1 of a bad argument, and the wording is
      // the same whichever of the two processes is gone.
      expectOutput(verb, 2, "", "* cannot reach the scheduler\n");
    }
  }
}

}  // namespace
}  // namespace kavrell
