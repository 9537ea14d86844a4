// The built kavrell-scheduler as a child of the test, run as the test's user beside that
// user's switchboard, with engines of the built kavrell: its exit statuses, an action that
// runs by itself into a real archive, and running commands kept across a restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "actions/ActionIntervalSchedule.h"
#include "actions/ActionItem.h"
#include "actions/ActionRunSummary.h"
#include "actions/ActionSummary.h"
#include "actions/ActionVerb.h"
#include "actions/ActionsRegistration.h"
#include "actions/CaptureVerb.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/KLConnection.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/ServiceSockets.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class SchedulerProgramTest : public kavrell::testing::UserProgramFixture {
 protected:
  static void SetUpTestSuite() { registerActionClasses(); }

  void SetUp() override {
    UserProgramFixture::SetUp();
    start({KAVRELL_SWITCHBOARD_PATH});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(switchboardSocket()); }, 30s));
  }

  std::string logText() const {
    std::ifstream in(data_ + "/kavrell/Library/Logs/Kavrell/Kavrell.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool logShows(const std::string& text, size_t times = 1, std::chrono::milliseconds limit = 60s) const {
    return waitUntil([&] { return occurrences(logText(), text) >= times; }, limit, 50ms);
  }
  pid_t startScheduler() { return start({KAVRELL_SCHEDULER_PATH}, base_ + "/scheduler.out"); }
  int runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{KAVRELL_PROGRAM_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return exitStatus(start(command, base_ + "/tool.out"), 300s);
  }
  std::string toolOutput() const { return kavrell::testing::readFile(base_ + "/tool.out"); }

  // Everything the test wrote under the data folder becomes the user's.
  void giveDataToUser() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_))
      ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0) << entry.path();
    ASSERT_EQ(::lchown(data_.c_str(), user_, user_), 0);
  }
  std::string userFolder(const std::string& name) const {
    const std::string path = base_ + "/" + name;
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), user_, user_), 0);
    return path;
  }
  // An action that runs once a day, next a few seconds from now.
  static ActionItem::Ref dailyActionDueSoon(const std::string& archive, ActionVerb::Ref verb) {
    auto action = ActionItem::make();
    action->setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
    action->setVerb(std::move(verb));
    auto schedule = std::make_shared<ActionIntervalSchedule>();
    schedule->setIntervalScale(ActionIntervalSchedule::kDays);
    schedule->setIntervalFrequency(1);
    schedule->setAnchorDate(ActionSummary::now() + 5s - std::chrono::hours(24));
    action->setSchedule(schedule);
    return action;
  }
  void writeAction(const ActionItem& action, const std::string& name) const {
    std::filesystem::create_directories(ActionSummary::documentPath());
    action.writeToFile(ActionSummary::documentPath() + "/" + name + ".klaction");
  }
  void setSchedulerPreference(const std::string& key, const PlistValue& value) const {
    WBUserPreferences preferences(std::make_shared<PreferencesStore>(PreferencesStore::defaultRoots()));
    preferences.setValue(value, key, VarnixScheduler::kDomain);
    preferences.synchronize();
  }
  PlistValue schedulerPreference(const std::string& key) const {
    WBUserPreferences preferences(std::make_shared<PreferencesStore>(PreferencesStore::defaultRoots()));
    return preferences.valueForKey(key, VarnixScheduler::kDomain);
  }
};

TEST_F(SchedulerProgramTest, QuitSignalsGiveTheirStatusesAndHangUpIsIgnored) {
  struct Case {
    int signal;
    int status;
    const char* record;
  } cases[] = {{SIGTERM, 2, "received SIGTERM"}, {SIGINT, 0, "received SIGINT"}};
  for (size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.record);
    const pid_t scheduler = startScheduler();
    ASSERT_TRUE(logShows("started Scheduler-3.0.7.7", index + 1));
    ASSERT_EQ(::kill(scheduler, SIGHUP), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::waitpid(scheduler, nullptr, WNOHANG), 0) << "a hang-up ended the scheduler";
    ASSERT_EQ(::kill(scheduler, c.signal), 0);
    EXPECT_EQ(exitStatus(scheduler, 60s), c.status);
    EXPECT_TRUE(logShows(c.record));
  }
  EXPECT_TRUE(logShows("stopping Scheduler-3.0.7.7, exiting with status 2"));
}

TEST_F(SchedulerProgramTest, RootIsRefusedWithStatusThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the scheduler as root";
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execl(KAVRELL_SCHEDULER_PATH, KAVRELL_SCHEDULER_PATH, nullptr);
    ::_exit(121);
  }
  children_.push_back(child);
  EXPECT_EQ(exitStatus(child, 30s), VarnixScheduler::kExitRoot);
}

// A datagram socket standing in for the system log of a child started with
// startUnderSystemLog: the child gets a mount namespace of its own whose /dev is a fresh
// tmpfs holding only "log", this socket, and "null", the machine's.
class SystemLogStandIn {
 public:
  static constexpr int kNoNamespace = 122;

  explicit SystemLogStandIn(std::string path) : path_(std::move(path)) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~SystemLogStandIn() { ::close(socket_); }
  SystemLogStandIn(const SystemLogStandIn&) = delete;
  SystemLogStandIn& operator=(const SystemLogStandIn&) = delete;
  bool bound() const { return bound_; }

  // Starts the program with its output thrown away; it exits kNoNamespace when its
  // namespace cannot be made. The machine's /dev stays reachable at hostDevices (an empty
  // folder) for the child's "null".
  pid_t startUnderSystemLog(const char* program, const std::string& hostDevices) const {
    std::filesystem::create_directories(hostDevices);
    const std::string hostNull = hostDevices + "/null";
    const pid_t child = ::fork();
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("/dev", hostDevices.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          ::mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0 || !bindOver(hostNull.c_str(), "/dev/null") ||
          !bindOver(path_.c_str(), "/dev/log"))
        ::_exit(kNoNamespace);
      ::execl(program, program, nullptr);
      ::_exit(121);
    }
    return child;
  }
  // The messages received so far, each with its priority ("<11>...").
  std::vector<std::string> messages() const {
    std::vector<std::string> received;
    char buffer[4096];
    for (ssize_t length; (length = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0;)
      received.emplace_back(buffer, size_t(length));
    return received;
  }

 private:
  static bool bindOver(const char* source, const char* target) {
    const int made = ::open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (made < 0) return false;
    ::close(made);
    return ::mount(source, target, nullptr, MS_BIND, nullptr) == 0;
  }

  std::string path_;
  int socket_ = -1;
  bool bound_ = false;
};

// The refusal goes to the system log, not to the user's log (root has no business there).
TEST_F(SchedulerProgramTest, RootRefusalWritesItsLineToTheSystemLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the scheduler as root";
  const SystemLogStandIn systemLog(base_ + "/log");
  ASSERT_TRUE(systemLog.bound()) << base_;
  const pid_t child = systemLog.startUnderSystemLog(KAVRELL_SCHEDULER_PATH, base_ + "/host-dev");
  children_.push_back(child);
  const int status = exitStatus(child, 30s);
  if (status == SystemLogStandIn::kNoNamespace)
    GTEST_SKIP() << "no mount namespace of its own here (mounting over /dev needs CAP_SYS_ADMIN)";
  EXPECT_EQ(status, VarnixScheduler::kExitRoot);
  const auto messages = systemLog.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& message = messages.front();
  EXPECT_NE(message.find("KavrellScheduler cannot run as root (uid 0); exiting with status 3"), std::string::npos)
      << message;
  const int priority = message.rfind('<', 0) == 0 ? std::atoi(message.c_str() + 1) : -1;
  EXPECT_EQ(LOG_PRI(priority), LOG_ERR) << message;
}

TEST_F(SchedulerProgramTest, ADueCaptureActionRunsByItselfIntoARealArchive) {
  const std::string tree = userFolder("tree");
  std::mt19937 random(7);
  std::string bytes(200000, '\0');
  for (auto& byte : bytes) byte = char(random());
  kavrell::testing::writeFile(tree + "/data.bin", bytes);
  kavrell::testing::writeFile(tree + "/note.txt", "kept by the scheduler");
  for (const char* name : {"/data.bin", "/note.txt"}) ASSERT_EQ(::chown((tree + name).c_str(), user_, user_), 0);
  const std::string archive = userFolder("archives") + "/Home.varnia";
  ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();

  auto verb = std::make_shared<CaptureVerb>();
  verb->captureSet()->setPaths({WBPath::pathWithPath(tree)});
  writeAction(*dailyActionDueSoon(archive, verb), "capture");
  giveDataToUser();
  const pid_t scheduler = startScheduler();
  ASSERT_TRUE(logShows("Capture finished", 1, 120s)) << logText();
  ::kill(scheduler, SIGTERM);
  EXPECT_EQ(exitStatus(scheduler, 60s), 2);

  const std::string out = userFolder("out");
  ASSERT_EQ(runTool({"recall", archive, out, ":" + std::filesystem::canonical(tree).string()}), 0) << toolOutput();
  EXPECT_EQ(kavrell::testing::readFile(out + "/tree/data.bin"), bytes);
  EXPECT_EQ(kavrell::testing::readFile(out + "/tree/note.txt"), "kept by the scheduler");
}

// Two verify actions due together with a limit of one: one runs (its prologue takes a
// while), the other waits. The scheduler is stopped then and started again at once: it
// takes both commands up again and each ends exactly once.
TEST_F(SchedulerProgramTest, RunningCommandsAreTakenUpAgainAfterARestart) {
  const std::string archives = userFolder("archives");
  std::vector<std::string> names{"First", "Second"};
  for (const auto& name : names) ASSERT_EQ(runTool({"create", archives + "/" + name + ".varnia"}), 0) << toolOutput();
  const std::string script = userFolder("scripts") + "/slow.sh";
  kavrell::testing::writeFile(script, "#!/bin/sh\nsleep 8\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_EQ(::chown(script.c_str(), user_, user_), 0);
  for (const auto& name : names) {
    auto action = dailyActionDueSoon(archives + "/" + name + ".varnia", std::make_shared<VerifyVerb>());
    action->setProloguePath(WBBookmarkPath::makeWithPath(script));
    writeAction(*action, name);
  }
  setSchedulerPreference(VarnixScheduler::kActionLimitKey, 1);
  giveDataToUser();

  const pid_t first = startScheduler();
  ASSERT_TRUE(logShows("-[VarnixScheduler startRunner:]", 2, 60s)) << logText();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_EQ(exitStatus(first, 60s), 2);
  const PlistValue snapshot = schedulerPreference(VarnixScheduler::kRunningActionsSnapshotKey);
  const PlistValue& running = snapshot[VarnixScheduler::kRunningActionsKey];
  ASSERT_NE(running.dictionary(), nullptr) << snapshot.description();
  EXPECT_EQ(running.dictionary()->size(), 2u) << snapshot.description();

  const pid_t second = startScheduler();
  EXPECT_TRUE(logShows("reconnected action", 2, 60s)) << logText();
  EXPECT_TRUE(logShows("Verify finished", 2, 120s)) << logText();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(occurrences(logText(), "Verify finished"), 2u);
  ::kill(second, SIGTERM);
  EXPECT_EQ(exitStatus(second, 60s), 2);
}

// The hold reasons of the scheduler's runs, as it tells them to a client.
std::vector<std::string> heldReasonsOfRuns(uid_t user) {
  KLEndpointConnection connection(
      std::make_shared<SocketEndpoint>(ServiceAddress::user(VarnixScheduler::kServiceName, user)), schedulerInterface());
  std::vector<std::string> reasons;
  connection.performSynchronousBlock([&reasons](const RemoteProxy& remote) {
    SchedulingProxy(remote).queryRunSummariesWithReply([&reasons](const PlistDictionary& summaries) {
      for (const auto& [uuid, value] : summaries) {
        const PlistObjectRef* object = value.object();
        auto summary = object ? std::dynamic_pointer_cast<const ActionRunSummary>(*object) : nullptr;
        if (summary && summary->holdReason()) reasons.push_back(*summary->holdReason());
      }
    });
  });
  return reasons;
}

// The most prologues at work at once in a record of "+<action>" and "-<action>" lines,
// and how often each action started.
std::pair<int, std::map<std::string, int>> overlapAndStarts(const std::string& record) {
  std::istringstream lines(record);
  int working = 0, most = 0;
  std::map<std::string, int> starts;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    working += line[0] == '+' ? 1 : -1;
    most = std::max(most, working);
    if (line[0] == '+') ++starts[line.substr(1)];
  }
  return {most, starts};
}

// Three verify actions due together with a limit of two, each prologue waiting at a
// gate the test opens: two engines work, the third is held "Waiting for action to
// finish" until one of them has ended, and each action runs once. Judged by the
// prologues' record and the scheduler's run summaries, not by time.
TEST_F(SchedulerProgramTest, ALimitOfTwoLetsTwoOfThreeDueActionsWorkAtOnce) {
  const std::string archives = userFolder("archives");
  const std::string scripts = userFolder("scripts");
  const std::string record = scripts + "/record", gate = scripts + "/gate", prologue = scripts + "/gated.sh";
  // The wait also ends when the test's folder goes: a failed test leaves no engine waiting.
  kavrell::testing::writeFile(prologue, "#!/bin/sh\necho \"+$KL_ACTION_ID\" >> '" + record + "'\n"
                                        "while [ -d '" + scripts + "' ] && [ ! -e '" + gate + "' ]; do sleep 0.1; done\n"
                                        "echo \"-$KL_ACTION_ID\" >> '" + record + "'\n");
  ::chmod(prologue.c_str(), 0755);
  ASSERT_EQ(::chown(prologue.c_str(), user_, user_), 0);
  std::set<std::string> uuids;
  for (const std::string name : {"One", "Two", "Three"}) {
    const std::string archive = archives + "/" + name + ".varnia";
    ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();
    auto action = dailyActionDueSoon(archive, std::make_shared<VerifyVerb>());
    action->setProloguePath(WBBookmarkPath::makeWithPath(prologue));
    writeAction(*action, name);
    uuids.insert(*action->uuid());
  }
  setSchedulerPreference(VarnixScheduler::kActionLimitKey, 2);
  setSchedulerPreference(VarnixScheduler::kVolumeLimitKey, 8);  // the archives share a disk
  giveDataToUser();
  const pid_t scheduler = startScheduler();

  auto startsSoFar = [&] { return occurrences(kavrell::testing::readFile(record), "+"); };
  ASSERT_TRUE(waitUntil([&] { return startsSoFar() >= 2; }, 120s)) << logText();
  const std::vector<std::string> waiting{"Waiting for action to finish"};
  ASSERT_TRUE(waitUntil([&] { return heldReasonsOfRuns(user_) == waiting; }, 60s, 200ms)) << logText();
  EXPECT_EQ(startsSoFar(), 2u);
  kavrell::testing::writeFile(gate, "");
  ASSERT_TRUE(logShows("Verify finished", 3, 180s)) << logText();

  const auto [most, starts] = overlapAndStarts(kavrell::testing::readFile(record));
  EXPECT_EQ(most, 2) << kavrell::testing::readFile(record);
  std::set<std::string> started;
  for (const auto& [uuid, count] : starts) {
    EXPECT_EQ(count, 1) << uuid;
    started.insert(uuid);
  }
  EXPECT_EQ(started, uuids);
  EXPECT_EQ(occurrences(logText(), "Verify finished"), 3u);
  ::kill(scheduler, SIGTERM);
  EXPECT_EQ(exitStatus(scheduler, 60s), 2);
}

// The engine processes of the user still alive.
size_t enginesAlive(uid_t user) {
  size_t count = 0;
  const std::string engine = std::filesystem::canonical(KAVRELL_PROGRAM_PATH).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) continue;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == engine) ++count;
  }
  return count;
}

// The scheduler killed at random moments and started again at once, three times, then
// killed for good: no engine stays behind held, every action ran at most twice (once
// more after a kill at most), and every archive verifies.
TEST_F(SchedulerProgramTest, KilledSchedulerLeavesNoHeldEngineBehind) {
  const char* given = std::getenv("KAVRELL_TEST_SEED");
  const unsigned seed = given ? unsigned(std::stoul(given)) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string archives = userFolder("archives");
  const std::string script = userFolder("scripts") + "/slow.sh";
  kavrell::testing::writeFile(script, "#!/bin/sh\nsleep 2\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_EQ(::chown(script.c_str(), user_, user_), 0);
  const std::vector<std::string> names{"One", "Two", "Three"};
  for (const auto& name : names) {
    const std::string archive = archives + "/" + name + ".varnia";
    ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();
    auto action = dailyActionDueSoon(archive, std::make_shared<VerifyVerb>());
    action->setProloguePath(WBBookmarkPath::makeWithPath(script));
    writeAction(*action, name);
  }
  setSchedulerPreference(VarnixScheduler::kActionLimitKey, 1);
  giveDataToUser();

  for (int round = 0; round < 4; ++round) {
    const pid_t scheduler = startScheduler();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 9000)(random)));
    ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
    exitStatus(scheduler, 30s);
  }
  // An orphaned engine ends by itself, but slowly: a held one notices its controller gone
  // when the link's keep-alive fails (up to about 90 s), runs, then waits about two
  // minutes for a listener to take its end before it leaves. The limit covers both.
  const bool enginesEnded = waitUntil([&] { return enginesAlive(user_) == 0; }, 420s, 200ms);
  if (!enginesEnded && std::getenv("KAVRELL_TEST_KEEP_LOG"))
    std::filesystem::copy_file(data_ + "/kavrell/Library/Logs/Kavrell/Kavrell.log", std::getenv("KAVRELL_TEST_KEEP_LOG"),
                               std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(enginesEnded);
  const std::string log = logText();
  EXPECT_LE(occurrences(log, "Verify finished") + occurrences(log, "Verify incomplete"), 2 * names.size()) << log;
  for (const auto& name : names)
    EXPECT_EQ(runTool({"verify", archives + "/" + name + ".varnia"}), 0) << name << toolOutput();
}

TEST_F(SchedulerProgramTest, ASnapshotOlderThanThreeMinutesIsIgnored) {
  const std::string uuid = "4E0B1B8A-6C1D-4F7E-9B43-0C2A7D5E3F10";
  PlistDictionary entry{{"port", "helper.verify.4711"}, {"start", 0.0}, {"action", uuid},
                        {"scheduled", 800000000.0},      {"once", false}};
  setSchedulerPreference(VarnixScheduler::kRunningActionsSnapshotKey,
                         PlistDictionary{{"TimeStamp", ActionSummary::now() - 200s},
                                         {"RunningActions", PlistDictionary{{uuid, entry}}}});
  giveDataToUser();
  const pid_t scheduler = startScheduler();
  EXPECT_TRUE(logShows("stale snapshot; ignored")) << logText();
  ::kill(scheduler, SIGINT);
  EXPECT_EQ(exitStatus(scheduler, 60s), 0);
}

}  // namespace
}  // namespace kavrell
