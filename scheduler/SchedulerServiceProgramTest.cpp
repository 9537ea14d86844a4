// The scheduler's service through the built programs: the tool's scheduler verbs against
// the built kavrell-scheduler, run as the test's user beside that user's switchboard;
// calls of the wrong types; and a peer of another user.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "actions/ActionItem.h"
#include "actions/ActionSummary.h"
#include "actions/ActionVerb.h"
#include "actions/ActionsIndex.h"
#include "actions/ActionsRegistration.h"
#include "foundation/HumanReadableString.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/KLConnection.h"
#include "ipc/RemoteMetadataRoad.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/ServiceSockets.h"
#include "ipc/testing/StandInService.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/testing/DailySchedule.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

// The two ids differ only in their endings, A1 and B1, so the short forms _a1 and _b1 used with
// the tool each pick out one action. The tool prints and accepts the suffix in lower case although
// the ids hold capitals.
constexpr const char* kNightly = "5A1D0B1C-7E2F-4C3D-9A8B-0000000000A1";
constexpr const char* kWeekly = "5A1D0B1C-7E2F-4C3D-9A8B-0000000000B1";
// Set only around the child process that AnEnginesMetadataServerIsStartedByTheScheduler starts.
// Without it the child test skips itself, even when disabled tests are run by hand, because it
// needs the switchboard and scheduler that the fixture has started.
constexpr const char* kChildVariable = "KAVRELL_TEST_METADATA_CHILD";

// As the user, in a process of its own (the switchboard connection is process-wide): an
// engine's metadata porter has the scheduler start the server for its command. The
// server is the built engine, run as the user, whatever executable was named.
TEST(SchedulerMetadataServerChild, DISABLED_StartsThroughTheScheduler) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "run by SchedulerServiceProgramTest";
  ASSERT_TRUE(installSwitchboardWhenAnswering());
  // A command id that no one has published must be refused, so a start cannot be had for an
  // arbitrary name.
  EXPECT_FALSE(launchMetadataServerThroughScheduler("/bin/sh", "not-a-command"));
  kavrell::testing::StandInService command(KLConnectionVendor::anonymousAddress(), "Helper-3.0.7.7");
  // The process id keeps the published name from clashing with that of another run. The road below
  // is given the same id, so it must be published before the service is started.
  const std::string commandID = "helper.capture." + std::to_string(::getpid());
  command.vendor.publishWithName(commandID);
  RemoteMetadataRoad road(launchMetadataServerThroughScheduler, [&] { return std::optional<std::string>(commandID); });
  ASSERT_TRUE(road.startRemoteMetadataService());
  const std::string name = road.serverName().value_or("");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(name.rfind("helper.metadata.", 0), 0u) << name;
  // The last part of the server's name is taken as its process id: "helper.metadata.1234" leads to
  // "/proc/1234".
  const std::string process = "/proc/" + name.substr(name.rfind('.') + 1);
  struct stat info {};
  ASSERT_EQ(::stat(process.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid());
  // The exe link names the file actually running, with links resolved, so the expected path has to
  // be made canonical before the two can be equal.
  EXPECT_EQ(std::filesystem::read_symlink(process + "/exe"), std::filesystem::canonical(KAVRELL_PROGRAM_PATH));
  road.terminate();
}

struct ToolRun {
  int status;
  std::string output;
};

// SetUp brings up the switchboard, writes two action documents, gives them to the user and only
// then starts the scheduler. The tests drive that scheduler through tool() or through a connection
// of their own, and judge it by the tool's output, the log and the documents.
class SchedulerServiceProgramTest : public kavrell::testing::UserProgramFixture {
 protected:
  // This process writes and reads action documents itself, so the classes are registered once,
  // before any test's SetUp builds an action.
  static void SetUpTestSuite() { registerActionClasses(); }

  void SetUp() override {
    UserProgramFixture::SetUp();
    start({KAVRELL_SWITCHBOARD_PATH});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(switchboardSocket()); }, 30s));
    archive_ = base_ + "/archives/Home.varnia";
    std::filesystem::create_directories(archive_);
    writeAction(kNightly, "Nightly verify", true);
    writeAction(kWeekly, "Weekly verify", false);
    // The files were made by this process, which may be running as root, while the scheduler runs
    // as the user. lchown changes a link itself and not its target. The iterator yields what lies
    // below the folder, not the folder itself.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_ + "/archives"))
      ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_))
      ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0);
    // Started last, so the documents are complete and have their owner before the scheduler can
    // read them.
    scheduler_ = start({KAVRELL_SCHEDULER_PATH}, base_ + "/scheduler.out");
    // Its socket file appears a moment before it listens: wait for an answer, not the file.
    ASSERT_TRUE(waitUntil([&] { return schedulerAnswers(); }, 60s, 50ms)) << logText();
  }
  // Makes a new connection for each attempt, so an attempt made before the scheduler listens has
  // no effect on the next one.
  bool schedulerAnswers() const {
    KLEndpointConnection connection(
        std::make_shared<SocketEndpoint>(ServiceAddress::user(VarnixScheduler::kServiceName, user_)), schedulerInterface());
    return connection.ping();
  }

  // A verify action on the archive; the scheduled one runs daily, next in an hour.
  void writeAction(const std::string& uuid, const std::string& title, bool scheduled) const {
    auto action = ActionItem::make();
    // A fixed id in place of a generated one lets the tests name the action and predict the tool's
    // output.
    action->setObject(PlistValue(uuid), ActionItem::kUUIDKey);
    action->setCustomDescription(title);
    action->setRepositoryReference(RepositoryPathReference::referenceToPath(archive_));
    action->setVerb(std::make_shared<VerifyVerb>());
    // An hour ahead is far enough that the action does not come due while the test runs. An action
    // without a schedule is expected to show "Ready to run".
    if (scheduled) action->setSchedule(kavrell::testing::dailyScheduleFrom(ActionSummary::now() + 1h));
    std::filesystem::create_directories(ActionSummary::documentPath());
    // The title is also the file name, so two actions in one test need different titles.
    action->writeToFile(ActionSummary::documentPath() + "/" + title + ".klaction");
  }

  std::string serviceSocket() const { return ServiceAddress::user(VarnixScheduler::kServiceName, user_).path(); }
  std::string logText() const { return kavrell::testing::readFile(data_ + "/kavrell/Library/Logs/Kavrell/Kavrell.log"); }
  // Polls, since the scheduler may write its log after the tool has exited. The whole log is
  // searched from its beginning, so a text that was already logged earlier in the same test would
  // match at once.
  bool logShows(const std::string& text) const {
    return waitUntil([&] { return logText().find(text) != std::string::npos; }, 30s, 50ms);
  }
  // Waits for the program to exit before reading its output, so the text is complete. Every run
  // uses the same tool.out, so runs must follow one another and a result has to be copied out, as
  // it is here, before the next.
  ToolRun tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{KAVRELL_PROGRAM_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int status = exitStatus(start(command, base_ + "/tool.out"), 120s);
    return {status, kavrell::testing::readFile(base_ + "/tool.out")};
  }
  // Compares the whole output, not a part of it. The trace names the verb and its first argument,
  // such as "info _a1", to tell the many calls of one test apart. The argument list must not be
  // empty.
  void expectTool(const std::vector<std::string>& arguments, int status, const std::string& output) {
    SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
    const ToolRun run = tool(arguments);
    EXPECT_EQ(run.status, status) << run.output;
    EXPECT_EQ(run.output, output);
  }
  // What the scheduler's summary of the action says, as this process reads the documents.
  ActionSummary::Ref summaryOf(const std::string& uuid) const { return ActionsIndex::make()->summaryForUUID(uuid); }

  std::string archive_;
  // Kept so that a test can signal the scheduler and collect its exit status.
  pid_t scheduler_ = -1;
};

// Each change is undone before the next: suspend by unsuspend, run by unrun, hold by resume. After
// the first two pairs the long description must again equal the one taken at the start, which
// shows that nothing was left behind. Stopping the scheduler comes last, since no verb can reach
// it afterwards.
TEST_F(SchedulerServiceProgramTest, TheToolsVerbsReachTheScheduler) {
  auto nightly = summaryOf(kNightly);
  ASSERT_NE(nightly, nullptr);
  // The expected text is built from this process's own reading of the document, because the next
  // run depends on when the test started. Labels are right-aligned to 16 characters: 14 spaces
  // before "ID", 8 before "Location".
  const std::string nightlyLong =
      std::string("Nightly verify:\n") + "              ID: " + kNightly + " (_a1)\n" +
      "         Archive: " + nightly->repositoryDisplayName().value_or("") + "\n" + "        Location: " + archive_ +
      "\n" + "        Schedule: " + nightly->scheduleDescription() + "\n" +
      "          Status: Scheduled to run automatically\n" + "        Next Run: " +
      stringWithReadableDateTime(nightly->nextExecution(), 2 | kNoRelativeDateStyle, 1) + "\n";
  // Both actions use the same archive, so the nightly summary supplies the name here too. With no
  // schedule there are no Schedule and Next Run lines.
  const std::string weeklyLong = std::string("Weekly verify:\n") + "              ID: " + kWeekly + " (_b1)\n" +
                                 "         Archive: " + nightly->repositoryDisplayName().value_or("") + "\n" +
                                 "        Location: " + archive_ + "\n" + "          Status: Ready to run\n";
  expectTool({"info", "_a1"}, 0, nightlyLong);
  // "weekly" finds "Weekly verify": the beginning of a name is matched without regard to case.
  expectTool({"info", "weekly"}, 0, weeklyLong);
  const ToolRun all = tool({"info", "actions"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.output.find(std::string(kNightly) + " (_a1) Nightly verify\n"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find(std::string(kWeekly) + " (_b1) Weekly verify\n"), std::string::npos) << all.output;
  // "2 actions\n" is 10 characters long, so this compares the end of the output. The count also
  // shows that no further action is listed.
  EXPECT_EQ(all.output.substr(all.output.size() - 10), "2 actions\n");

  expectTool({"suspend", "_a1"}, 0, "Schedule for action Nightly verify (_a1) suspended\n");
  EXPECT_TRUE(logShows("Suspended schedule for Nightly verify action"));
  EXPECT_NE(tool({"info", "_a1"}).output.find("          Status: Schedule suspended\n"), std::string::npos);
  expectTool({"unsuspend", "nightly"}, 0, "Schedule for action Nightly verify (_a1) resumed\n");
  EXPECT_TRUE(logShows("Activated schedule for Nightly verify action"));
  expectTool({"info", "_a1"}, 0, nightlyLong);

  const ToolRun run = tool({"run", "_b1", "--at", "2h"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The time printed after "at" depends on the clock, so only the beginning is compared.
  EXPECT_EQ(run.output.rfind("Scheduled action Weekly verify (_b1) to run at ", 0), 0u) << run.output;
  EXPECT_TRUE(logShows("Action 'Weekly verify' set to run at "));
  EXPECT_NE(tool({"info", "_b1"}).output.find("        Next Run: "), std::string::npos);
  expectTool({"unrun", "_b1"}, 0, std::string("Scheduled run of action Weekly verify (") + kWeekly + ") canceled\n");
  EXPECT_TRUE(logShows("Action 'Weekly verify' run request canceled"));
  expectTool({"info", "_b1"}, 0, weeklyLong);

  const ToolRun hold = tool({"scheduler", "hold", "2h"});
  EXPECT_EQ(hold.status, 0) << hold.output;
  EXPECT_EQ(hold.output.rfind("All action schedules held until ", 0), 0u) << hold.output;
  EXPECT_TRUE(logShows("All action schedules held until "));
  expectTool({"scheduler", "resume"}, 0, "Action schedules resumed\n");
  EXPECT_TRUE(logShows("Resume normal action schedules"));
  // With no hold left, a second resume succeeds and prints nothing.
  expectTool({"scheduler", "resume"}, 0, "");

  // A bad argument gives status 1 and the syntax; an unreachable scheduler, at the end of this
  // test, gives 2.
  expectTool({"suspend", "_zz"}, 1,
             "* Invalid argument '_zz': <action> can be one of: ID | _ID-Suffix | 'Beginning of action name'\n"
             "* Syntax: suspend <action> ...\n");
  const ToolRun version = tool({"version"});
  EXPECT_NE(version.output.find("             scheduler: 3.0.7(7), Scheduler-3.0.7.7\n"), std::string::npos)
      << version.output;

  ASSERT_EQ(::kill(scheduler_, SIGTERM), 0);
  // Waiting for the exit matters: a scheduler still shutting down might answer the next call.
  EXPECT_EQ(exitStatus(scheduler_, 60s), 2);
  expectTool({"info", "actions"}, 2, "* cannot reach the scheduler\n");
}

TEST_F(SchedulerServiceProgramTest, AnEnginesMetadataServerIsStartedByTheScheduler) {
  // Must be set before start() so that the child inherits it; it lasts until the end of this
  // scope.
  kavrell::testing::ScopedEnvironment child(kChildVariable, "1");
  // Runs this same test program again. The filter selects the one child test, and the second flag
  // is needed because gtest otherwise leaves out tests whose names begin with DISABLED_.
  const pid_t run = start({"/proc/self/exe", "--gtest_filter=SchedulerMetadataServerChild.*",
                           "--gtest_also_run_disabled_tests"},
                          base_ + "/child.out");
  EXPECT_EQ(exitStatus(run, 120s), 0) << kavrell::testing::readFile(base_ + "/child.out");
  // An exit status of 0 is not enough: gtest also returns 0 when the test was skipped or the
  // filter matched nothing. Only "1 test" passed proves that the child did its work.
  EXPECT_NE(kavrell::testing::readFile(base_ + "/child.out").find("[  PASSED  ] 1 test"), std::string::npos)
      << kavrell::testing::readFile(base_ + "/child.out");
}

// Each call whose arguments are of the wrong classes closes its link and changes nothing;
// the scheduler serves on.
TEST_F(SchedulerServiceProgramTest, ArgumentsOfTheWrongTypesCloseTheLink) {
  using namespace argument_classes;
  // Each declaration agrees with its own arguments, so the mismatch lies only in what the
  // scheduler expects of the method with that name.
  const std::vector<std::pair<MethodDeclaration, PlistArray>> calls{
      {{"setActionSuspended", {number(), number()}, std::nullopt}, {PlistValue(int64_t(5)), PlistValue(true)}},
      {{"setActionToExecuteAt", {text(), text()}, std::nullopt}, {PlistValue(kWeekly), PlistValue("soon")}},
      {{"setHoldTime", {dictionary()}, std::nullopt}, {PlistValue(PlistDictionary{})}},
      {{"quickCapture", {text(), text()}, std::nullopt}, {PlistValue("/"), PlistValue(archive_)}},
  };
  KLEndpointConnection connection(
      std::make_shared<SocketEndpoint>(ServiceAddress::user(VarnixScheduler::kServiceName, user_)), schedulerInterface());
  for (const auto& [method, arguments] : calls) {
    SCOPED_TRACE(method.name);
    // Proves the link works before the bad call, so that its closing can be put down to that call.
    // From the second round on, it also shows that the scheduler accepts a new link after closing
    // the last.
    ASSERT_TRUE(connection.ping());
    auto link = connection.currentConnection();
    ASSERT_NE(link, nullptr);
    link->send(0, method, arguments);
    EXPECT_TRUE(waitUntil([&] { return link->isClosed(); }, 10s));
    connection.disconnect(link);
  }
  // No Next Run line may appear: the "soon" request for this action had no effect.
  expectTool({"info", "_b1"}, 0,
             std::string("Weekly verify:\n") + "              ID: " + kWeekly + " (_b1)\n" + "         Archive: " +
                 summaryOf(kWeekly)->repositoryDisplayName().value_or("") + "\n" + "        Location: " + archive_ +
                 "\n" + "          Status: Ready to run\n");
  EXPECT_EQ(logText().find("All action schedules held"), std::string::npos);
}

// A process of another user that reaches the scheduler's socket is closed before a byte
// is read (its folder and socket opened to everyone for the test).
TEST_F(SchedulerServiceProgramTest, APeerOfAnotherUserIsRefused) {
  // Only root can take on another user's ids.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kOtherUser = 4343;
  const std::string socket = serviceSocket();
  // Opens each folder from the socket's up to, but not including, base_, stopping by path length.
  // With base_ "/tmp/b" and a socket "/tmp/b/x/y/s", it changes "/tmp/b/x/y" and "/tmp/b/x". Mode
  // 0711 lets others pass through without listing.
  for (std::filesystem::path folder = std::filesystem::path(socket).parent_path(); folder.string().size() > base_.size();
       folder = folder.parent_path())
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
  // On Linux, connecting to a Unix socket needs write permission on its file. Without this the
  // kernel would refuse the peer and the scheduler's own check would go untested.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gid_t groups[] = {kOtherUser};
    // Groups go first and the user id last, because giving up root also gives up the right to
    // change groups. The child leaves through _exit on every path, so it never returns into gtest.
    if (::setgroups(1, groups) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    pollfd wait{fd, POLLIN, 0};
    // The child sends nothing. poll reports a closed peer as readable, and read then returns 0,
    // the end of the stream. Status 13 covers a received byte as well as a failed read.
    if (::poll(&wait, 1, 30'000) != 1) ::_exit(12);
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 13);
  }
  EXPECT_EQ(exitStatus(child, 60s), 0) << "10: ids not taken, 11: not reached, 12: left open, 13: answered";
  // Refusing one peer must not stop the service for others.
  KLEndpointConnection connection(
      std::make_shared<SocketEndpoint>(ServiceAddress::user(VarnixScheduler::kServiceName, user_)), schedulerInterface());
  EXPECT_TRUE(connection.ping());
}

}  // namespace
}  // namespace kavrell
