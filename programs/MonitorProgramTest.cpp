// The built kavrell-monitor as a child of the test (offscreen), run as the test's user
// beside that user's switchboard, with engines of the built kavrell: its exit statuses,
// and the commands it follows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "desktop/app/model/MonitorComponent.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/ComponentConnections.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/KLConnection.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInLoginManager.h"
#include "platform/testing/StandInNotificationService.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

constexpr const char* kChildVariable = "KAVRELL_TEST_MONITOR_CHILD";

// As the user, in a process of its own (the switchboard connection is process-wide): asks
// the monitor found through the switchboard what the client would, and writes the
// answers to the file the variable names, one line each:
//   recent <path> <name> <cpath as hex>
//   holds <path>                      (the recent archives that hold the item named)
TEST(MonitorAsking, DISABLED_AsksTheMonitorAsTheClientDoes) {
  const char* output = std::getenv(kChildVariable);
  if (!output) GTEST_SKIP() << "run by MonitorProgramTest";
  installSocketSwitchboardConnection();
  auto monitor = monitorConnection();
  std::ofstream out(output);
  PlistArray recent, holding;
  const std::string item = std::getenv("KAVRELL_TEST_MONITOR_ITEM") ? std::getenv("KAVRELL_TEST_MONITOR_ITEM") : "";
  ASSERT_TRUE(monitor->performSynchronousBlock([&](const RemoteProxy& remote) {
    MonitoringProxy proxy(remote);
    proxy.queryRecentlyCapturedRepositoriesWithReply([&](PlistArray answer) { recent = std::move(answer); });
    proxy.queryRepositoriesForItems(PlistArray{PlistValue(item)}, [&](PlistArray answer) { holding = std::move(answer); });
  }));
  for (const PlistValue& entry : recent) {
    std::string hex;
    if (const PlistData* cpath = entry["cpath"].data()) {
      for (uint8_t byte : *cpath) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
      }
    }
    out << "recent " << entry["path"].stringValue() << " " << entry["name"].stringValue() << " " << hex << "\n";
  }
  for (const PlistValue& entry : holding) out << "holds " << entry["path"].stringValue() << "\n";
}

constexpr const char* kForgerVariable = "KAVRELL_TEST_MONITOR_FORGER";

// As the user, in a process of its own that is no engine: asks the monitor to run a
// script for a command identifier of its own making, and writes the answer it gets to the
// file the variable names ("ScriptSuccess 0|1", or nothing without an answer). The script
// is the one KAVRELL_TEST_MONITOR_SCRIPT names.
TEST(MonitorAsking, DISABLED_ForgesACommandsScriptRequest) {
  const char* output = std::getenv(kForgerVariable);
  if (!output) GTEST_SKIP() << "run by MonitorProgramTest";
  installSocketSwitchboardConnection();
  auto switchboard = SwitchboardNotifications::shared();
  const std::string forged = "helper.capture." + std::to_string(::getpid());
  std::mutex mutex;
  std::optional<bool> success;
  switchboard->addObserver("forger", "CommandScriptStatus", "", [&](const PlistDictionary& answer) {
    auto id = answer.find("CommandID");
    auto result = answer.find("ScriptSuccess");
    if (id == answer.end() || id->second.stringValue() != forged || result == answer.end()) return;
    std::lock_guard lock(mutex);
    success = result->second.boolValue();
  });
  const std::string script = std::getenv("KAVRELL_TEST_MONITOR_SCRIPT");
  switchboard->postNotification("RunCommandScript", "Command",
                                {{"CommandID", PlistValue(forged)},
                                 {"ScriptType", PlistValue(0u)},
                                 {"ScriptPath", PlistValue(KeyedArchiver::archivedData(PlistValue(script), true))},
                                 {"ScriptEnvironment", PlistValue(PlistDictionary{})}});
  waitUntil([&] {
    std::lock_guard lock(mutex);
    return success.has_value();
  }, 60s);
  std::ofstream out(output);
  std::lock_guard lock(mutex);
  if (success) out << "ScriptSuccess " << (*success ? 1 : 0) << "\n";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class MonitorProgramTest : public kavrell::testing::UserProgramFixture {
 protected:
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
  pid_t startMonitor() { return start({KAVRELL_MONITOR_PATH}, base_ + "/monitor.out"); }
  int runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{KAVRELL_PROGRAM_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return exitStatus(start(command, base_ + "/tool.out"), 300s);
  }
  std::string toolOutput() const { return kavrell::testing::readFile(base_ + "/tool.out"); }
  std::string userFolder(const std::string& name) const {
    const std::string path = base_ + "/" + name;
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), user_, user_), 0);
    return path;
  }

  // The answers of the asking child (see above), as the test's user.
  std::vector<std::string> askMonitor(const std::string& item) {
    const std::string answers = base_ + "/answers";
    std::ofstream(answers).flush();
    EXPECT_EQ(::chown(answers.c_str(), user_, user_), 0);
    kavrell::testing::ScopedEnvironment child(kChildVariable, answers);
    kavrell::testing::ScopedEnvironment named("KAVRELL_TEST_MONITOR_ITEM", item);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(exitStatus(start({self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=MonitorAsking.DISABLED_AsksTheMonitorAsTheClientDoes"},
                               base_ + "/child.out"),
                         120s),
              0)
        << kavrell::testing::readFile(base_ + "/child.out");
    std::vector<std::string> lines;
    std::istringstream in(kavrell::testing::readFile(answers));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  kavrell::testing::ScopedEnvironment offscreen_{"QT_QPA_PLATFORM", std::string("offscreen")};
};

TEST_F(MonitorProgramTest, ExitStatusesTellTheServiceManagerWhetherToStartItAgain) {
  struct Case {
    const char* what;
    int signal;
    int status;
  } cases[] = {
      {"its own quit", SIGINT, 75},
      {"the service manager's stop", SIGTERM, 0},
      {"the session's end", SIGHUP, 0},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.what);
    const pid_t monitor = startMonitor();
    ASSERT_TRUE(logShows("started Monitor-3.0.7.7", index + 1)) << kavrell::testing::readFile(base_ + "/monitor.out");
    ASSERT_EQ(::kill(monitor, c.signal), 0);
    EXPECT_EQ(exitStatus(monitor, 60s), c.status);
    if (c.status != 0) {
      EXPECT_TRUE(logShows("stopping Monitor-3.0.7.7, exiting with status 75"));
    }
  }
}

TEST_F(MonitorProgramTest, EachCaptureGetsOneListenerForItsCommandIdentifier) {
  const std::string tree = userFolder("tree");
  std::ofstream(tree + "/a.txt") << "some data\n";
  std::filesystem::create_directories(tree + "/inner");
  std::ofstream(tree + "/inner/b.txt") << "more data\n";
  const std::string archive = userFolder("archives") + "/Monitored.varnia";
  const pid_t monitor = startMonitor();
  ASSERT_TRUE(logShows("started Monitor-3.0.7.7"));
  ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();
  for (int run = 0; run < 2; ++run) ASSERT_EQ(runTool({"capture", archive, tree, "--nosnapshots"}), 0) << toolOutput();
  ASSERT_TRUE(logShows("Following the capture command", 2)) << logText();
  const std::string log = logText();
  std::set<std::string> identifiers;
  const std::regex following("Following the capture command (helper\\.capture\\.[0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), following); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(identifiers.insert((*it)[1]).second) << "a second listener for " << (*it)[1] << "\n" << log;
  }
  EXPECT_EQ(identifiers.size(), 2u);
  EXPECT_EQ(occurrences(log, "Following the create command"), 0u);
  ASSERT_EQ(::kill(monitor, SIGTERM), 0);
  EXPECT_EQ(exitStatus(monitor, 60s), 0);
}

// Beside a notification service and a login manager of a private bus: only enabled kinds
// of notices show, a failed capture's with the sound hint; the capture history answers
// the client's questions; a shutdown the login manager announces ends the monitor with 0.
TEST_F(MonitorProgramTest, NoticesHistoryAndShutdownOfASession) {
  if (!kavrell::testing::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  kavrell::testing::TemporaryFolder busFolder;
  kavrell::testing::PrivateBus bus(busFolder);
  kavrell::testing::StandInNotificationService notices(bus.address());
  kavrell::testing::StandInLoginManager login(bus.address());
  ASSERT_TRUE(notices.ready() && login.ready());
  kavrell::testing::ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  kavrell::testing::ScopedEnvironment system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  const std::string tree = userFolder("tree");
  std::ofstream(tree + "/a.txt") << "some data\n";
  const std::string archive = userFolder("archives") + "/Monitored.varnia";
  const pid_t monitor = startMonitor();
  ASSERT_TRUE(logShows("started Monitor-3.0.7.7"));
  ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();
  ASSERT_EQ(runTool({"capture", archive, tree, "--nosnapshots"}), 0) << toolOutput();
  // Started and complete are off for a fresh user: the failed capture's notice is the first.
  EXPECT_NE(runTool({"capture", archive, base_ + "/no-such-folder", "--nosnapshots"}), 0);
  ASSERT_TRUE(notices.waitForCount(1, 60s)) << logText();
  const auto shown = notices.notices();
  ASSERT_EQ(shown.size(), 1u) << [&] {
    std::string seen;
    for (const auto& notice : shown) seen += notice.summary + " / " + notice.body + "\n";
    return seen + logText();
  }();
  EXPECT_EQ(shown[0].appName, "Kavrell Monitor");
  EXPECT_NE(shown[0].summary.find(" incomplete"), std::string::npos) << shown[0].summary;
  EXPECT_EQ(shown[0].hints.count("sound-name") ? shown[0].hints.at("sound-name") : "", "message-new-instant");

  // The history is read a second after each end.
  std::vector<std::string> answers;
  ASSERT_TRUE(waitUntil([&] {
    answers = askMonitor(tree + "/a.txt");
    return !answers.empty() && answers.front().rfind("recent ", 0) == 0;
  }, 60s, 500ms));
  std::string hex;
  for (unsigned char c : archive + std::string(1, '\0')) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  EXPECT_EQ(answers.front(), "recent " + archive + " Monitored " + hex);
  EXPECT_NE(std::find(answers.begin(), answers.end(), "holds " + archive), answers.end());

  const int status = [&] {
    for (int attempt = 0; attempt < 100; ++attempt) {
      login.prepareForShutdown(true);
      const int ended = exitStatus(monitor, 300ms);
      if (ended != -1) return ended;
    }
    return -1;
  }();
  EXPECT_EQ(status, 0);
}

// A process that is no engine asks for a script under an identifier it made up: the
// monitor refuses with a Caution line and the failure answer, and runs nothing.
TEST_F(MonitorProgramTest, AForgedCommandsScriptRequestIsRefused) {
  const std::string folder = userFolder("scripts");
  const std::string marker = folder + "/ran";
  const std::string script = folder + "/prologue.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch " << marker << "\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ASSERT_EQ(::chown(script.c_str(), user_, user_), 0);
  const pid_t monitor = startMonitor();
  ASSERT_TRUE(logShows("started Monitor-3.0.7.7"));

  const std::string answers = base_ + "/answers";
  std::ofstream(answers).flush();
  ASSERT_EQ(::chown(answers.c_str(), user_, user_), 0);
  kavrell::testing::ScopedEnvironment child(kForgerVariable, answers);
  kavrell::testing::ScopedEnvironment named("KAVRELL_TEST_MONITOR_SCRIPT", script);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_EQ(exitStatus(start({self, "--gtest_also_run_disabled_tests",
                              "--gtest_filter=MonitorAsking.DISABLED_ForgesACommandsScriptRequest"},
                             base_ + "/child.out"),
                       120s),
            0)
      << kavrell::testing::readFile(base_ + "/child.out");
  EXPECT_EQ(kavrell::testing::readFile(answers), "ScriptSuccess 0\n") << logText();
  EXPECT_TRUE(logShows("Caution Refused script for command helper.capture.", 1, 10s)) << logText();
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_EQ(::kill(monitor, SIGTERM), 0);
  EXPECT_EQ(exitStatus(monitor, 60s), 0);
}

// The monitor killed while it runs an engine command's prologue never answers. The
// engine learns it from its own connection to the monitor and takes the prologue as
// failed then, without waiting out its time-out for an answer and without running the
// script a second time itself: the capture ends canceled by its prologue.
TEST_F(MonitorProgramTest, AnEngineWhoseMonitorIsKilledMidScriptTakesTheScriptAsFailed) {
  const std::string tree = userFolder("tree");
  std::ofstream(tree + "/a.txt") << "some data\n";
  const std::string archive = userFolder("archives") + "/Monitored.varnia";
  const std::string folder = userFolder("scripts");
  const std::string runs = folder + "/runs";
  const std::string sleeper = folder + "/sleeper";
  const std::string script = folder + "/prologue.sh";
  // One line per run; the sleep (the script's own process after exec) outlives the monitor.
  std::ofstream(script) << "#!/bin/sh\necho ran >> " << runs << "\necho $$ > " << sleeper << "\nexec sleep 120\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ASSERT_EQ(::chown(script.c_str(), user_, user_), 0);
  const pid_t monitor = startMonitor();
  ASSERT_TRUE(logShows("started Monitor-3.0.7.7"));
  ASSERT_EQ(runTool({"create", archive}), 0) << toolOutput();

  std::vector<std::string> command{KAVRELL_PROGRAM_PATH, "capture", archive, tree, "--nosnapshots",
                                   "--prolog",           script,    "--scriptUI"};
  const pid_t capture = start(command, base_ + "/tool.out");
  ASSERT_TRUE(waitUntil([&] { return !kavrell::testing::readFile(sleeper).empty(); }, 120s)) << logText();
  ASSERT_EQ(::kill(monitor, SIGKILL), 0);
  EXPECT_EQ(exitStatus(monitor, 60s), 128 + SIGKILL);

  const int status = exitStatus(capture, 300s);
  const pid_t scriptProcess = std::atoi(kavrell::testing::readFile(sleeper).c_str());
  if (scriptProcess > 0) ::kill(scriptProcess, SIGKILL);
  ASSERT_NE(status, -1) << "the capture did not end";
  EXPECT_NE(toolOutput().find("Capture stopped"), std::string::npos) << toolOutput();
  const std::string log = logText();
  EXPECT_EQ(occurrences(log, "Prologue failed: the activity monitor running it in the UI session went away"), 1u)
      << log;
  EXPECT_NE(log.find("Prologue script canceled action"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be executed in a UI session"), std::string::npos) << log;
  EXPECT_EQ(kavrell::testing::readFile(runs), "ran\n");
}

TEST_F(MonitorProgramTest, TheClientsUnitRunsThisProgram) {
  const std::string folder = std::filesystem::path(KAVRELL_MONITOR_PATH).parent_path();
  auto component = std::dynamic_pointer_cast<InstallLaunchService>(monitorInstallComponent(folder));
  ASSERT_NE(component, nullptr);
  const std::string unit = component->serviceUnitText();
  EXPECT_NE(unit.find("ExecStart=" + std::string(KAVRELL_MONITOR_PATH) + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
  EXPECT_EQ(::access(KAVRELL_MONITOR_PATH, X_OK), 0);
}

}  // namespace
}  // namespace kavrell
