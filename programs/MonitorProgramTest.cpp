// The built kavrell-monitor as a child of the test (offscreen), run as the test's user
// beside that user's switchboard, with engines of the built kavrell: its exit statuses,
// and the commands it follows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "desktop/app/model/MonitorComponent.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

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
  ASSERT_TRUE(logShows("Following the capture command", 2));
  const std::string log = logText();
  std::set<std::string> identifiers;
  const std::regex following("Following the capture command (helper\\.capture\\.[0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), following); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(identifiers.insert((*it)[1]).second) << "a second listener for " << (*it)[1];
  }
  EXPECT_EQ(identifiers.size(), 2u);
  EXPECT_EQ(occurrences(log, "Following the create command"), 0u);
  ASSERT_EQ(::kill(monitor, SIGTERM), 0);
  EXPECT_EQ(exitStatus(monitor, 60s), 0);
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
