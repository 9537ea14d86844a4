// The metadata server in this process, on real sockets, behind a switchboard of the
// test's own: started through a stand-in for the scheduler's launcher, it answers the
// engine's porter as the porter thread would; it ends once its command has gone, and
// only its user and root may reach it.
#include "ipc/MetadataPorterService.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <ostream>

#include <gtest/gtest.h>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MetadataServicing.h"
#include "ipc/RemoteMetadataRoad.h"
#include "ipc/SwitchboardConnectionNotifications.h"
#include "ipc/testing/FakeSwitchboardLink.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInService.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

// Stands in for the timer: the check runs when the test moves the time on.
struct ManualClock {
  // Zero until a server schedules its check, and while it is zero advance runs nothing.
  DispatchClock::duration period{};
  // Time moved on since the last check. The remainder is kept between calls, so 179 s and then 1 s
  // add up to a period of 180 s.
  DispatchClock::duration sinceCheck{};
  std::function<void()> check;
  // The block it returns holds this clock's address, so the clock must outlive the server that
  // uses it. There is room for one check: a later server's schedule replaces the earlier one.
  MetadataPorterService::RepeatingCheck schedule() {
    return [this](DispatchClock::duration every, std::function<void()> block) {
      period = every;
      check = std::move(block);
    };
  }
  // Runs the check once for each whole period reached, on the caller's thread, so its effects can
  // be tested right after. With a period of 180 s, advancing by 400 s from zero runs it twice and
  // leaves 40 s.
  void advance(DispatchClock::duration by) {
    // Without the test for a positive period, a zero period would be subtracted for ever and an
    // empty check called.
    for (sinceCheck += by; period.count() > 0 && sinceCheck >= period; sinceCheck -= period) check();
  }
};

// A field keeps its default until its reply arrives.
struct Answers {
  bool readable = false;
  std::optional<IconDataBySize> icon;
  std::optional<std::string> displayName, kind;
  uint32_t flags = 0;
  // Compares the icon's contents too, while PrintTo shows only whether there is one: two answers
  // can print alike and still differ.
  bool operator==(const Answers&) const = default;
};

void PrintTo(const Answers& answers, std::ostream* out) {
  *out << "readable " << answers.readable << ", flags " << answers.flags << ", icon " << answers.icon.has_value()
       << ", name " << answers.displayName.value_or("(none)") << ", kind " << answers.kind.value_or("(none)");
}

// Asks every query of the block's service; the replies have come when the block's task is done.
std::function<void(MetadataService&)> askAll(const std::string& path, std::shared_ptr<Answers> answers) {
  // Path and answers are captured by value, so a reply that arrives after the caller has timed out
  // still writes into living memory.
  return [path, answers](MetadataService& service) {
    service.queryReadableForPath(path, [answers](bool value) { answers->readable = value; });
    service.queryIconForPath(path, [answers](const std::optional<IconDataBySize>& icon) { answers->icon = icon; });
    service.queryDisplayNameForPath(path, [answers](const std::optional<std::string>& name) { answers->displayName = name; });
    service.queryLSFlagsForPath(path, [answers](uint32_t flags) { answers->flags = flags; });
    service.queryKindForPath(path, [answers](const std::optional<std::string>& kind) { answers->kind = kind; });
  };
}

// Items of every kind, and the paths a capture asks about them by (relative ones against the folder).
struct ItemFolder {
  // The link's target is the bare name "plain", so it resolves within the folder wherever that was
  // made.
  ItemFolder() {
    kavrell::testing::writeFile(items.at("plain"), "x");
    kavrell::testing::writeFile(items.at(".hidden"), "x");
    ::mkdir(items.at("folder").c_str(), 0755);
    ::symlink("plain", items.at("link").c_str());
  }
  std::vector<std::string> paths() const {
    // "missing" is never created, so the answers for an absent item are compared as well. The last
    // four cover relative names, the empty path and one that climbs out of the folder.
    return {items.at("plain"), items.at(".hidden"), items.at("folder"), items.at("link"), items.at("missing"),
            "plain", "folder", "", "../plain"};
  }
  kavrell::testing::TemporaryFolder items{"metadata-items"};
};

// Asks the porter about every item of folder, and the porter thread's service the same.
void expectPorterAnswersAsThePorterThread(const ItemFolder& folder) {
  // Both sides get the same origin before the first question; otherwise the relative paths could
  // be answered against different folders and the comparison would mean nothing.
  MetadataPorter::setOriginMountpointPath(folder.items.path());
  MetadataPorterThread thread;
  thread.localService().setOriginalMountpointPath(folder.items.path());
  for (const auto& path : folder.paths()) {
    SCOPED_TRACE(path);
    // Fresh answers for each path, so a reply that fails to come cannot be hidden by the value of
    // the path before.
    auto served = std::make_shared<Answers>();
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(MetadataPorter::performMetadataTasksInPlace(askAll(path, served), 20s));
    auto expected = std::make_shared<Answers>();
    // The thread runs the block by itself, so expected may be read only after the promise is set.
    // The wait also keeps alive the locals that the block captures by reference.
    std::promise<void> done;
    thread.performMetadataTasks([&](MetadataService& service) {
      askAll(path, expected)(service);
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(*served, *expected);
  }
}

// ServiceFolders is the first base, so its folders exist before the members below are initialised
// with runtime_.
class MetadataServerTest : public kavrell::testing::ServiceFolders, public ::testing::Test {
 protected:
  // The command's name is published before the connection is made that looks it up through the
  // switchboard.
  void SetUp() override {
    commandVendor_.vendor.publishWithName(commandID_);
    commandConnection_ = std::make_shared<KLPublishedConnection>(commandID_, sharedSwitchboardEndpointLookup(),
                                                                 componentMessagingProtocol());
  }
  // The road, the porter's state, the notifications and the shared switchboard connection are
  // process-wide: left in place, they would reach into the next test, by way of callbacks that
  // point at this destroyed fixture.
  void TearDown() override {
    MetadataPorter::setServerRoad(nullptr);
    MetadataPorter::resetForTesting();
    installed_.startNotices.reset();
    SwitchboardNotifications::install(nullptr);
    KLSwitchboardConnection::setShared(nullptr);
  }

  // Replaces the schedule and the exit of whatever settings it is given: time is moved by hand,
  // and an exit is counted instead of ending the test process.
  std::unique_ptr<MetadataPorterService> makeServer(MetadataPorterService::Settings settings = {}) {
    settings.schedule = clock_.schedule();
    settings.exitProcess = [this] { ++exits_; };
    return std::make_unique<MetadataPorterService>(commandConnection_, std::move(settings));
  }
  // The launcher the scheduler stands for: a server in this process, published under this process's id.
  std::shared_ptr<RemoteMetadataRoad> roadStartingServers(bool publishes = true) {
    // Nothing is launched here; the block runs when the road needs a server. The last argument is
    // 50 ms for a server that never publishes, so that case does not hold the test up for 10 s.
    return std::make_shared<RemoteMetadataRoad>(
        [this, publishes](const std::string& executable, const std::string& command) -> std::optional<pid_t> {
          // Kept as "executable command", so a test can check both how often a server was started
          // and for which command.
          launched_.push_back(executable + " " + command);
          server_ = makeServer();
          server_->startDeadman();
          if (publishes) server_->publish();
          // The server lives in this process, so this is the id its published name is built from.
          return ::getpid();
        },
        [this] { return std::optional<std::string>(commandID_); }, publishes ? 10s : 50ms);
  }

  std::shared_ptr<kavrell::testing::FakeSwitchboard> board_ =
      std::make_shared<kavrell::testing::FakeSwitchboard>("com.kavrell.switchboard.test");
  // Uses board_ and runtime_, so it must stay declared after board_.
  InstalledSwitchboard installed_ = installSwitchboardConnection(
      std::make_shared<kavrell::testing::FakeSwitchboardLink>(
          std::vector<std::shared_ptr<kavrell::testing::FakeSwitchboard>>{board_}, std::vector<std::string>{runtime_}),
      ::geteuid(), "com.kavrell.switchboard.test");
  // The process id keeps test processes that run at the same time from claiming one name.
  const std::string commandID_ = "helper.capture." + std::to_string(::getpid());
  kavrell::testing::StandInService commandVendor_{KLConnectionVendor::anonymousAddress(), "Helper-3.0.7.7"};
  std::shared_ptr<KLPublishedConnection> commandConnection_;
  ManualClock clock_;
  // Atomic because a terminate message is handled on a connection's queue while the test thread
  // polls the count.
  std::atomic<int> exits_{0};
  std::vector<std::string> launched_;
  // Declared last and so destroyed first, while the clock, the counter and the command's
  // connection that it uses still exist.
  std::unique_ptr<MetadataPorterService> server_;
};

TEST_F(MetadataServerTest, StartedByTheLauncherItAnswersWhatThePorterThreadAnswers) {
  ItemFolder folder;
  MetadataPorter::setServerRoad(roadStartingServers());
  MetadataPorter::resetForTesting(true);
  expectPorterAnswersAsThePorterThread(folder);
  // Needed because the fallback thread would give equal answers: without this the test would pass
  // with no server at all.
  EXPECT_EQ(MetadataPorter::road(), MetadataPorter::Road::Server);
  // One launch for nine paths shows that the server is reused. It is an ASSERT because the next
  // line reads the first entry.
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_TRUE(launched_[0].ends_with(" " + commandID_)) << launched_[0];

  // The engine's end tells the server to end.
  MetadataPorter::terminate();
  // terminate has no reply, so the exit can only be awaited by polling.
  EXPECT_TRUE(waitUntil([&] { return exits_.load() == 1; }, 20s));
}

// Three ways to be without a server: an empty launcher, one that returns no process id, and one
// whose server starts but stays unpublished.
TEST_F(MetadataServerTest, RootEngineFallsBackToThePorterThreadWhenNoServerAnswers) {
  struct Case {
    const char* what;
    std::shared_ptr<RemoteMetadataRoad> road;
  };
  const Case cases[] = {
      {"no launcher", std::make_shared<RemoteMetadataRoad>(MetadataServerLauncher{},
                                                           [this] { return std::optional<std::string>(commandID_); })},
      {"launcher fails", std::make_shared<RemoteMetadataRoad>(
                             [](const std::string&, const std::string&) { return std::optional<pid_t>(); },
                             [this] { return std::optional<std::string>(commandID_); })},
      {"server never published", roadStartingServers(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataPorter::setServerRoad(c.road);
    // Clears the choice of road made in the case before, so that each case has to fall back by
    // itself.
    MetadataPorter::resetForTesting(true);
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(MetadataPorter::performMetadataTasks(askAll("/", answers), 20s));
    EXPECT_EQ(MetadataPorter::road(), MetadataPorter::Road::Thread);
    // The root folder is a container, so the flags differ from the default 0: this proves that the
    // block really ran and was answered.
    EXPECT_EQ(answers->flags, uint32_t(kItemInfoIsContainer));
  }
}

// The server is never published; only its check, its clock and its connection to the command
// matter here.
TEST_F(MetadataServerTest, EndsAtTheFirstCheckAfterItsCommandHasGone) {
  auto server = makeServer();
  server->startDeadman();
  EXPECT_EQ(clock_.period, std::chrono::seconds(180));
  clock_.advance(179s);
  // 179 s + 1 s = 180 s, the first check.
  clock_.advance(1s);  // the command answers: the server stays
  EXPECT_EQ(exits_.load(), 0);
  commandVendor_.vendor.shutdown();
  // The held connection is dropped along with the vendor, so the next check cannot be answered
  // over the old one.
  commandConnection_->disconnect();
  clock_.advance(179s);
  EXPECT_EQ(exits_.load(), 0);
  // The second check, 360 s after the start, is the first to find the command gone.
  clock_.advance(1s);
  EXPECT_EQ(exits_.load(), 1);
}

// As root: a server for user 4242 in a folder others may enter; a process of user 4343
// reaches its socket, and the server closes that connection before reading a byte.
TEST_F(MetadataServerTest, ClosesTheConnectionOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kServerUser = 4242, kOtherUser = 4343;
  kavrell::testing::TemporaryFolder open("metadata-peer");
  // Others need the right to enter both folders, or the child would fail at connect and never
  // reach the server's own check of the user.
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(open.at("service").c_str(), 0755), 0);
  MetadataPorterService::Settings settings;
  settings.user = kServerUser;
  settings.address = ServiceAddress{open.at("service"), "metadata", 0, 0};
  // Lets every user open the socket, so a closed connection can only be the server's decision and
  // not the file mode's.
  settings.mode = 0666;
  // Settings are passed as a copy, so the address can still be read below.
  auto server = makeServer(settings);
  const std::string socketPath = settings.address->path();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the fixture's teardown or the
  // other tests.
  if (child == 0) {
    gid_t none[] = {kOtherUser};
    // Groups first and the user last: once the user id is given up, the process may no longer
    // change its groups.
    if (::setgroups(1, none) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    // A connection closed by the other side counts as readable and read then returns 0. A received
    // byte or a read error gives 13, and 30 s of silence gives 12.
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 30'000) != 1) ::_exit(12);
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: ids not taken, 11: not reached, 12: left open, 13: answered";

  // This process is root and not user 4242, so the ping shows that root is let in and that the
  // server survived the refused connection.
  KLEndpointConnection root(server->endpoint(), metadataServicingProtocol());
  EXPECT_TRUE(root.ping());
}

// ---- the built program in the server's role, with the built switchboard ----

constexpr const char* kServerProgramVariable = "KAVRELL_TEST_SERVER_PROGRAM";
constexpr uid_t kNobody = 65534;

// Runs as the user, in a process of its own (connecting to the switchboard is process-wide).
TEST(MetadataServerScenario, DISABLED_TheBuiltProgramServesTheEngineUntilItIsToldToEnd) {
  const char* program = std::getenv(kServerProgramVariable);
  if (!program) GTEST_SKIP() << "run by MetadataServerProgram in a process of its own";
  ASSERT_TRUE(installSwitchboardWhenAnswering());
  kavrell::testing::StandInService command(KLConnectionVendor::anonymousAddress(), "Helper-3.0.7.7");
  const std::string commandID = "helper.capture." + std::to_string(::getpid());
  command.vendor.publishWithName(commandID);
  // Declared before the road, whose launcher fills it by reference. It holds the child process
  // until the test ends.
  std::unique_ptr<ChildProcess> server;
  auto road = std::make_shared<RemoteMetadataRoad>(
      [&](const std::string&, const std::string& identifier) -> std::optional<pid_t> {
        ChildLaunch launch;
        launch.program = program;
        launch.arguments = {"--metadataserver", identifier};
        launch.environment = {{"PATH", ChildProcess::kStandardPath}, {"KLHELPER_CMD_TOOL", "no"}};
        // All three must be set here, as a null from getenv cannot become a string; the outer
        // test's launch sets them.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) launch.environment[name] = std::getenv(name);
        server = std::make_unique<ChildProcess>(launch);
        return server->processIdentifier();
      },
      [&] { return std::optional<std::string>(commandID); });
  MetadataPorter::setServerRoad(road);
  MetadataPorter::resetForTesting(true);

  ItemFolder folder;
  expectPorterAnswersAsThePorterThread(folder);
  EXPECT_EQ(MetadataPorter::road(), MetadataPorter::Road::Server);
  ASSERT_NE(server, nullptr);
  // Ties the name to the launched child's id, so the answers came from that process.
  EXPECT_EQ(road->serverName(), "helper.metadata." + std::to_string(server->processIdentifier()));

  MetadataPorter::terminate();
  // Nothing kills the child here, so success within 30 s means that it ended because of terminate.
  auto exit = server->waitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->succeeded());
  // The porter outlives this test, while the road's blocks refer to its locals.
  MetadataPorter::setServerRoad(nullptr);
  MetadataPorter::resetForTesting();
}

TEST(MetadataServerProgram, ServesAsTheUser) {
  // Root hands over to an unprivileged user; anyone else runs the programs as themselves.
  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  kavrell::testing::TemporaryFolder folder("metadata-program");
  ::chmod(folder.path().c_str(), 0755);
  const std::string runtime = folder.at("runtime"), data = folder.at("data");
  for (const auto& path : {runtime, data}) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
  }
  auto launch = [&](const std::string& program, std::vector<std::string> arguments) {
    ChildLaunch request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.environment = {{"PATH", ChildProcess::kStandardPath}, {"HOME", data}, {"XDG_RUNTIME_DIR", runtime},
                           {"XDG_DATA_HOME", data}, {kServerProgramVariable, KAVRELL_PROGRAM_PATH}};
    // Only root can take on another identity, so it is requested only then.
    if (::geteuid() == 0) request.identity = ChildIdentity{user, user};
    request.standardOutput = ChildOutput::pipe();
    return std::make_unique<ChildProcess>(request);
  };
  auto switchboard = launch(KAVRELL_SWITCHBOARD_PATH, {});
  const std::string socket = runtime + "/kavrell/com.kavrell.switchboard." + std::to_string(user);
  // The scenario connects once at its start, so the switchboard's socket must exist first.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 30s));
  // The link is resolved here to this test binary's real path, because /proc/self names whichever
  // process reads it.
  auto run = launch(std::filesystem::read_symlink("/proc/self/exe"),
                    {"--gtest_filter=MetadataServerScenario.*", "--gtest_also_run_disabled_tests"});
  auto output = run->collectOutput(120s);
  EXPECT_TRUE(run->wait().succeeded()) << output.standardOutput;
  // A skipped scenario or a filter that matches nothing also exits with success, so the output
  // must say that one test passed.
  EXPECT_NE(output.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << output.standardOutput;
  switchboard->terminate();
}

}  // namespace
}  // namespace kavrell
