// Root's setup of the privileged road through the install command: the hoist with its
// engine copy and the system switchboard for two members, then their removal, with the
// programs where an installation puts them (the setup and the hoist in sbin, the others
// in bin); the setup program refusing anyone but root; and a user's setup of its own
// agents where no service manager of the user runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/InstallCommand.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SetupComponents.h"
#include "ipc/SystemFolders.h"
#include "ipc/ServiceSockets.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "ipc/testing/StandInService.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/ChildProcess.h"
#include "platform/InstalledLayout.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class KavrellSetupTest : public ::testing::Test {
 protected:
  // Lays out a small installation: each program is a script at the place the layout gives it.
  // Parents are made for each one, since the programs do not share a single folder.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "setup runs as root";
    ::mkdir(root_.c_str(), 0755);
    for (const char* name : {"kavrell-switchboard", "kavrell-hoist", "kavrell", "kavrell-kickstart"}) {
      const std::string path = layout().installedPath(name);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The name inside the script gives each program different contents, so one installed in
      // place of another could be told apart.
      testing::writeFile(path, std::string("#!/bin/sh\n# ") + name + "\n");
      ::chmod(path.c_str(), 0755);
    }
    // The running services the installer asks for their versions.
    switchboard_ = std::make_unique<testing::StandInService>(ServiceAddress::system("com.kavrell.switchboard"),
                                                             kSwitchboardComponentVersion);
    // Answers with the version constant for the hoist component, so an installer asking the
    // running service finds the expected one.
    hoist_ = std::make_unique<testing::StandInService>(ServiceAddress::system("com.kavrell.hoist"),
                                                       kHoistComponentVersion);
  }
  // Runs one real InstallCommand. The first flag chooses which list is filled, uninstalls or
  // installs, and the last one which set of components goes into it; the other list stays unset.
  void run(bool remove, const std::vector<uid_t>& members, bool background = false) {
    InstallParameters parameters;
    (remove ? parameters.uninstalls : parameters.installs) =
        background ? backgroundComponents(layout(), members) : setupComponents(layout(), members);
    auto command = InstallCommand::make();
    command->setInstallParameters(parameters);
    command->execute();
  }
  // The setup runs from the prefix's sbin.
  InstalledLayout layout() const { return InstalledLayout(ship_ + "/sbin", ship_); }
  // Reads the unit from below the temporary root, where localRoot_ sends the installer's files.
  std::string unitText(const std::string& name) {
    std::string text;
    SystemFolders::readFile(root_ + "/etc/systemd/system/" + name, text);
    return text;
  }

  // Later fields are built from earlier ones. Destruction runs the other way: the services end
  // first, then the recording runner and the environment are put back, and the folder goes last.
  testing::TemporaryFolder folder_;
  std::string root_ = folder_.at("root");
  std::string ship_ = folder_.at("ship");
  testing::ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", root_};
  // Collects the calls meant for the service manager as text, such as "enable-linger 2", so tests
  // can check them through runner->calls().
  testing::ScopedRecordingRunner manager_;
  std::unique_ptr<testing::StandInService> switchboard_;
  std::unique_ptr<testing::StandInService> hoist_;
};

// Follows the member list through its life: two members installed, one removed, then the last.
// Files and units must stay as long as one member needs them.
TEST_F(KavrellSetupTest, InstallsForMembersAndRemovesAgain) {
  run(false, {1, 2});
  // Asking for member 2 alone must verify as well: an installation that serves more members than
  // asked for is still complete.
  for (const auto& component : setupComponents(layout(), {2})) {
    EXPECT_TRUE(component->verifyInstallation()) << component->displayName();
  }
  // The line break belongs to the pattern: it pins the end of the list, so an extra member after 2
  // would not match.
  EXPECT_NE(unitText("com.kavrell.hoist.service").find("kavrell-hoist --users 1 2\n"), std::string::npos);
  EXPECT_NE(unitText("com.kavrell.switchboard.service").find("kavrell-switchboard --users 1 2\n"), std::string::npos);
  EXPECT_TRUE(SystemFolders::exists(engineCopyPath()));

  run(true, {1});
  // "--users 2" followed by the line break cannot match the earlier "--users 1 2", so this proves
  // that member 1 is gone and 2 is kept.
  EXPECT_NE(unitText("com.kavrell.hoist.service").find("--users 2\n"), std::string::npos);
  run(true, {2});
  // With the last member gone nothing may remain: neither the engine copy and its digest, nor the
  // hoist program, nor either unit.
  for (const auto& path : {engineCopyPath(), engineDigestPath(), root_ + "/opt/kavrell/libexec/kavrell-hoist",
                           root_ + "/etc/systemd/system/com.kavrell.hoist.service",
                           root_ + "/etc/systemd/system/com.kavrell.switchboard.service"}) {
    EXPECT_FALSE(SystemFolders::exists(path)) << path;
  }
}

TEST_F(KavrellSetupTest, BackgroundMembersGetTheKickStartDaemonWithTheirManagersLingering) {
  // Lingering is asked for any id; the unit keeps members with accounts only, and the
  // test machine may have none of 500 and up but nobody's.
  EXPECT_EQ(enableBackgroundLingering({2, 123456}), "");
  // 65534 is the id expected to have an account on a bare machine. Member 2 has to appear in the
  // unit too, although it lies below 500.
  run(false, {2, 65534}, true);
  const std::string unit = unitText("com.kavrell.scheduler.kickstart.service");
  EXPECT_NE(unit.find("/kavrell-kickstart 2 65534\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
  for (const auto& component : backgroundComponents(layout(), {65534})) {
    EXPECT_TRUE(component->verifyInstallation()) << component->displayName();
  }
  const auto calls = manager_.runner->calls();
  // Must stop the test when it fails: the range below reaches two calls past the beginning and
  // would run beyond a shorter list.
  ASSERT_GE(calls.size(), 3u);
  // The lingering requests come first and in the order given, since they were made before the
  // installation. The unit's enabling is only searched for, so other calls may surround it.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{"enable-linger 2", "enable-linger 123456"}));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "enable --now com.kavrell.scheduler.kickstart.service"), calls.end());

  // Removing one member rewrites the unit with the other; removing the second takes away both
  // program and unit.
  run(true, {2}, true);
  EXPECT_NE(unitText("com.kavrell.scheduler.kickstart.service").find("/kavrell-kickstart 65534\n"), std::string::npos);
  run(true, {65534}, true);
  for (const auto& path : {root_ + "/opt/kavrell/libexec/kavrell-kickstart",
                           root_ + "/etc/systemd/system/com.kavrell.scheduler.kickstart.service"}) {
    EXPECT_FALSE(SystemFolders::exists(path)) << path;
  }
}

TEST_F(KavrellSetupTest, AManagerThatMayNotLingerIsNamed) {
  // A failing status makes the function return a message naming the user, where success returns an
  // empty string.
  manager_.runner->lingerStatus = 1;
  EXPECT_NE(enableBackgroundLingering({501}).find("user 501"), std::string::npos);
}

// 499 lies just below the first id accepted for background members, 0 is root and "abc" is not a
// number. Each must end with status 2 and the usage text.
TEST(KavrellSetupProgramTest, RefusesBackgroundMembersTheKickStartWouldNotHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs for root only";
  for (const char* member : {"499", "0", "abc"}) {
    ChildLaunch launch;
    launch.program = KAVRELL_SETUP_PATH;
    launch.arguments = {"--background", member};
    launch.standardError = ChildOutput::pipe();
    ChildProcess child(launch);
    // Collected before waiting: a child that fills the pipe would block on writing, and a parent
    // already waiting for its exit would never empty it.
    ChildOutputText output = child.collectOutput();
    EXPECT_EQ(child.wait(), (ChildExit{false, 2})) << member;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(output.standardError.rfind("usage: kavrell-setup", 0), 0u) << member;
  }
}

TEST(KavrellSetupProgramTest, RefusesAnyoneButRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  ChildLaunch launch;
  launch.program = KAVRELL_SETUP_PATH;
  launch.arguments = {"--users", "1"};
  // Only the child runs under this identity; the test itself stays root.
  launch.identity = ChildIdentity{65534, 65534};
  launch.standardError = ChildOutput::pipe();
  ChildProcess child(launch);
  ChildOutputText output = child.collectOutput();
  // Status 1 tells a refused user from status 2, which stands for wrong arguments.
  EXPECT_EQ(child.wait(), (ChildExit{false, 1}));
  EXPECT_EQ(output.standardError, "kavrell-setup must run as root\n");
}

// Run as root, so none of these may succeed. Well-formed arguments end with status 1 and the
// message about the user, while an extra operand or a mix with --users ends with 2 and the usage
// text, even though the user is wrong there as well.
TEST(KavrellSetupProgramTest, TheUsersAgentsAreInstalledByTheUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user's run would reach the user's real service manager";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--scheduler"}, 1, "kavrell-setup --scheduler must run as the user it installs for\n"},
      {{"--remove", "--scheduler"}, 1, "kavrell-setup --scheduler must run as the user it installs for\n"},
      {{"--scheduler", "501"}, 2, "usage: kavrell-setup"},
      {{"--scheduler", "--users", "1"}, 2, "usage: kavrell-setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ChildLaunch launch;
    launch.program = KAVRELL_SETUP_PATH;
    launch.arguments = c.arguments;
    launch.standardError = ChildOutput::pipe();
    ChildProcess child(launch);
    ChildOutputText output = child.collectOutput();
    EXPECT_EQ(child.wait(), (ChildExit{false, c.status}));
    // Compares the start only: the usage cases list just the first words of a longer text.
    EXPECT_EQ(output.standardError.rfind(c.message, 0), 0u) << output.standardError;
  }
}


// The built program as the test's user (nobody under root) in a session without a
// service manager of the user (su, ssh, a container): its runtime folder holds no
// manager's socket and no session bus is named.
class UserSetupProgramTest : public testing::UserProgramFixture {
 protected:
  // The base class goes first, because base_ and user_ are used right after it. The paths are then
  // set before the loop, as units() is derived from config_.
  void SetUp() override {
    UserProgramFixture::SetUp();
    home_ = base_ + "/home";
    config_ = base_ + "/config";
    for (const std::string& folder : {home_, config_, units()}) {
      std::filesystem::create_directories(folder);
      // The folders are created by the test's own user, so they are handed to the user the program
      // runs as; otherwise it could not write there.
      ASSERT_EQ(::chown(folder.c_str(), user_, user_), 0) << folder;
    }
    home.emplace("HOME", home_);
    configHome.emplace("XDG_CONFIG_HOME", config_);
    // Given no value, the variable is taken out of the environment, so a bus of the surrounding
    // session cannot be found.
    bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }

  std::string units() const { return config_ + "/systemd/user"; }
  std::vector<std::string> unitNames() const {
    std::vector<std::string> names;
    // The iterator gives names in no set order, so callers should not rely on positions.
    for (const auto& entry : std::filesystem::directory_iterator(units())) names.push_back(entry.path().filename());
    return names;
  }
  // Runs the built program with its output going to a file, waits for it at most two minutes, and
  // replaces said with what was written. The file name is the same for each call, so the text must
  // be read before the next one.
  int setup(const std::vector<std::string>& arguments, std::string& said) {
    std::vector<std::string> command{KAVRELL_SETUP_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string output = base_ + "/setup.out";
    const int status = exitStatus(start(command, output), std::chrono::minutes(2));
    said = testing::readFile(output);
    return status;
  }

  std::string home_, config_;
  // Optional because the values are known only in SetUp; the variables are put back when the
  // fixture is destroyed.
  std::optional<testing::ScopedEnvironment> home, configHome, bus;
};

TEST_F(UserSetupProgramTest, WithoutTheUsersServiceManagerBothEndClearlyAndLeaveNoUnits) {
  // The switchboard's unit names carry the user's id, while the scheduler's name is fixed.
  const std::string switchboard = "com.kavrell.switchboard." + std::to_string(user_);
  struct Case {
    std::vector<std::string> arguments;
    bool unitsBefore;  // an earlier setup, in a session with the manager, wrote them
    std::string says;
  };
  const Case cases[] = {
      {{"--scheduler"}, false, "; the switchboard and the scheduler run under it"},
      {{"--scheduler"}, true, "; the switchboard and the scheduler run under it"},
      {{"--remove", "--scheduler"}, true, ": the units were removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.unitsBefore ? ", units before" : ""));
    std::vector<std::string> before;
    if (c.unitsBefore) before = {switchboard + ".service", switchboard + ".socket", "com.kavrell.scheduler.service"};
    for (const auto& name : before) {
      const std::string path = units() + "/" + name;
      testing::writeFile(path, "[Unit]\nDescription=" + name + "\n");
      // Owned by the user, as if its own earlier setup had written them.
      ASSERT_EQ(::chown(path.c_str(), user_, user_), 0);
    }
    std::string said;
    // Removal ends with status 1 as well: the units are gone, but the manager could not be told.
    EXPECT_EQ(setup(c.arguments, said), 1) << said;
    EXPECT_NE(said.find("kavrell-setup: the user's service manager cannot be reached ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // An install writes nothing, and leaves what it finds; a removal takes the units away.
    EXPECT_EQ(unitNames().size(), c.arguments.front() == "--remove" ? 0u : before.size());
    // Empties the folder, so that units an install left in place do not count in the next case.
    for (const auto& name : unitNames()) std::filesystem::remove(units() + "/" + name);
  }
}

}  // namespace
}  // namespace kavrell
