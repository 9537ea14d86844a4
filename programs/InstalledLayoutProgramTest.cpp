// The installed layout against the real build: the programs and the manual page are
// found in the build tree's programs folder, and a `cmake --install --prefix` copy puts
// every file where the layout looks for it, so that programs in bin and in sbin find
// each other. The installed copy runs from its prefix alone, with an empty
// LD_LIBRARY_PATH: every program finds the libraries it links, the tool creates,
// captures, recalls and verifies, and the switchboard and the client start and end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/testing/UserProgramFixture.h"
#include "platform/ChildProcess.h"
#include "platform/InstalledLayout.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

const char* const kShipped[] = {"kavrell",       "kavrell-switchboard", "kavrell-scheduler", "kavrell-kickstart",
                                "kavrell-setup", "kavrell-hoist",       "kavrell.1"};

TEST(InstalledLayoutProgramTest, TheBuildTreesProgramsFolderHoldsEveryProgram) {
  const std::string programs = KAVRELL_PROGRAMS_DIR;
  const InstalledLayout layout(programs, "/nonexistent-prefix");
  for (const char* name : kShipped) EXPECT_EQ(layout.find(name), programs + "/" + name) << name;
}

TEST(InstalledLayoutProgramTest, AnInstalledCopyPutsEveryFileWhereTheLayoutLooks) {
  testing::TemporaryFolder folder;
  const std::string prefix = folder.at("prefix");
  ChildLaunch launch;
  launch.program = KAVRELL_CMAKE;
  launch.arguments = {"--install", KAVRELL_BUILD_DIR, "--prefix", prefix};
  launch.environment = ChildProcess::standardEnvironment(::getuid());
  launch.standardError = ChildOutput::pipe();
  ChildProcess install(launch);
  const ChildOutputText output = install.collectOutput();
  ASSERT_TRUE(install.wait().succeeded()) << output.standardError;

  for (const std::string& own : {prefix + "/bin", prefix + "/sbin"}) {
    const InstalledLayout layout(own, prefix);
    for (const char* name : kShipped) EXPECT_EQ(layout.find(name), layout.installedPath(name)) << own << " " << name;
  }
  // Whatever else is installed lies where the layout would look for it too.
  const InstalledLayout layout(prefix + "/bin", prefix);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.rfind(layout.helpFolder() + "/", 0) == 0) continue;
    EXPECT_EQ(path, layout.installedPath(entry.path().filename().string()));
  }
}

// A `cmake --install` copy of this build in a prefix of its own, which every user may
// read; its programs run as the test's user (nobody under root) with nothing but the
// prefix to find each other and an empty LD_LIBRARY_PATH.
class InstalledProgramTest : public testing::UserProgramFixture {
 protected:
  void SetUp() override {
    UserProgramFixture::SetUp();
    prefix_ = base_ + "/prefix";
    ChildLaunch launch;
    launch.program = KAVRELL_CMAKE;
    launch.arguments = {"--install", KAVRELL_BUILD_DIR, "--prefix", prefix_};
    launch.environment = ChildProcess::standardEnvironment(::getuid());
    launch.standardError = ChildOutput::pipe();
    ChildProcess install(launch);
    const ChildOutputText output = install.collectOutput();
    ASSERT_TRUE(install.wait().succeeded()) << output.standardError;
    libraryPath_.emplace("LD_LIBRARY_PATH", "");
    home_.emplace("HOME", userFolder("home"));
    configHome_.emplace("XDG_CONFIG_HOME", userFolder("config"));
  }

  std::string bin(const std::string& name) const { return prefix_ + "/bin/" + name; }
  // A folder of the test's user.
  std::string userFolder(const std::string& name) const {
    const std::string folder = base_ + "/" + name;
    std::filesystem::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), user_, user_), 0) << folder;
    return folder;
  }
  // Runs an installed program as the test's user to its end: its status, its output.
  int runToEnd(const std::vector<std::string>& command, std::string& said) {
    const std::string output = base_ + "/run.out";
    const int status = exitStatus(start(command, output), std::chrono::minutes(2));
    said = testing::readFile(output);
    return status;
  }
  bool stillRunning(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
  }

  std::string prefix_;
  std::optional<testing::ScopedEnvironment> libraryPath_, home_, configHome_;
};

// The loader's own account of what each installed program loads, taken before the
// program runs: BoringSSL's libraries come from Debian's android folder, nothing is missing.
TEST_F(InstalledProgramTest, EveryProgramFindsTheLibrariesItLinks) {
  size_t programs = 0;
  for (const std::string& folder : {prefix_ + "/bin", prefix_ + "/sbin"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string program = entry.path().string();
      ChildLaunch launch;
      launch.program = program;
      launch.environment = {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_LIBRARY_PATH", ""}};
      launch.standardOutput = ChildOutput::pipe();
      launch.standardError = ChildOutput::pipe();
      ChildProcess child(launch);
      const ChildOutputText output = child.collectOutput();
      EXPECT_TRUE(child.wait().succeeded()) << program << "\n" << output.standardError;
      EXPECT_EQ(output.standardOutput.find("not found"), std::string::npos) << program << "\n" << output.standardOutput;
      if (entry.path().filename() == "kavrell") {
        EXPECT_NE(output.standardOutput.find("/android/libssl.so"), std::string::npos) << output.standardOutput;
      }
      ++programs;
    }
  }
  EXPECT_GE(programs, 6u);
  // Root's setup starts, and names its usage.
  std::string said;
  EXPECT_EQ(runToEnd({prefix_ + "/sbin/kavrell-setup"}, said), 2) << said;
  EXPECT_EQ(said.rfind("usage: kavrell-setup", 0), 0u) << said;
}

TEST_F(InstalledProgramTest, TheToolCreatesCapturesRecallsAndVerifies) {
  const std::string work = userFolder("work");
  const std::string archive = work + "/a.varnia";
  const std::string tree = work + "/tree";
  const std::string out = work + "/out";
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "the first file\n"}, {"sub/b.bin", std::string(70000, '\x5a') + "end"}, {"sub/deeper/c", ""}};
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
    testing::writeFile(tree + "/" + path, bytes);
  }
  std::filesystem::create_directories(out);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0) << entry.path();
  }

  const std::vector<std::vector<std::string>> steps{
      {"create", archive},
      {"capture", archive, tree},
      {"recall", archive, out, testing::ProgramRun::itemSpecifier(tree)},
      {"verify", archive},
  };
  std::string said;
  ASSERT_EQ(runToEnd({bin("kavrell"), "version"}, said), 0) << said;
  EXPECT_NE(said.find("kavrell tool: "), std::string::npos) << said;
  for (const auto& step : steps) {
    std::vector<std::string> command{bin("kavrell")};
    command.insert(command.end(), step.begin(), step.end());
    ASSERT_EQ(runToEnd(command, said), 0) << step.front() << ": " << said;
  }
  for (const auto& [path, bytes] : files) EXPECT_EQ(testing::readFile(out + "/tree/" + path), bytes) << path;
}

// The user's units name these programs: the switchboard serves its socket and ends at
// SIGTERM; the client starts offscreen (without a path: its quick-start window), takes
// later invocations' hand-overs, shows the archive one names and ends at SIGTERM.
TEST_F(InstalledProgramTest, TheSwitchboardAndTheClientStartAndEndAtSigterm) {
  if (!std::filesystem::exists(bin("kavrell-client"))) GTEST_SKIP() << "the client is built only with Qt";
  const std::string preferences = userFolder("data/kavrell/Library/Preferences");
  for (const std::string& folder : {data_ + "/kavrell", data_ + "/kavrell/Library"}) {
    ASSERT_EQ(::chown(folder.c_str(), user_, user_), 0);
  }
  testing::writeFile(preferences + "/com.kavrell.client.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<plist version=\"1.0\"><dict>"
                     "<key>KLUseAdminPrivileges</key><false/>"
                     "<key>KLHideNoAdminPrompt</key><true/>"
                     "</dict></plist>\n");
  ASSERT_EQ(::chown((preferences + "/com.kavrell.client.plist").c_str(), user_, user_), 0);
  testing::ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");

  const pid_t switchboard = start({bin("kavrell-switchboard")}, base_ + "/switchboard.out");
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(switchboardSocket()); }, std::chrono::seconds(30)))
      << testing::readFile(base_ + "/switchboard.out");

  const std::string channel = runtime_ + "/kavrell/com.kavrell.client.open";
  const pid_t client = start({bin("kavrell-client")}, base_ + "/client.out");
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(channel) || !stillRunning(client); },
                                 std::chrono::minutes(1)));
  ASSERT_TRUE(stillRunning(client)) << testing::readFile(base_ + "/client.out");
  std::string said;
  EXPECT_EQ(runToEnd({bin("kavrell-client"), "--search", "text"}, said), 0) << said;
  EXPECT_TRUE(stillRunning(client)) << testing::readFile(base_ + "/client.out");
  // An archive the installed kavrell made opens in the installed client's window.
  const std::string work = userFolder("work");
  const std::string archive = work + "/shown.varnia";
  std::filesystem::create_directories(work + "/tree");
  testing::writeFile(work + "/tree/a.txt", "alpha");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
    ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0) << entry.path();
  ASSERT_EQ(runToEnd({bin("kavrell"), "create", archive}, said), 0) << said;
  ASSERT_EQ(runToEnd({bin("kavrell"), "capture", archive, work + "/tree"}, said), 0) << said;
  EXPECT_EQ(runToEnd({bin("kavrell-client"), archive}, said), 0) << said;
  const std::string log = data_ + "/kavrell/Library/Logs/Kavrell/Kavrell.log";
  EXPECT_TRUE(testing::waitUntil(
      [&] { return testing::readFile(log).find("shown.varnia shows 1 items of its top") != std::string::npos; },
      std::chrono::minutes(1)))
      << testing::readFile(log);
  EXPECT_TRUE(stillRunning(client)) << testing::readFile(base_ + "/client.out");

  ASSERT_EQ(::kill(client, SIGTERM), 0);
  EXPECT_EQ(exitStatus(client, std::chrono::minutes(1)), 0) << testing::readFile(base_ + "/client.out");
  // The switchboard tells a stop by SIGTERM with status 2.
  ASSERT_EQ(::kill(switchboard, SIGTERM), 0);
  EXPECT_EQ(exitStatus(switchboard, std::chrono::minutes(1)), 2) << testing::readFile(base_ + "/switchboard.out");
}

}  // namespace
}  // namespace kavrell
