// Components a member's client sends through the hoist to the install command of a root
// engine, as root: the hoist started directly for one member, the verified engine copy,
// and the member's client (this test program, run again as the member) asking for an
// install. A component root may copy is installed; one that breaks root's rules ends
// the command with "Security" and nothing is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ipc/CommandInHelper.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/InstallItem.h"
#include "ipc/KLConnection.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/PrivilegedRoot.h"
#include "platform/ChildProcess.h"
#include "platform/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/HoistRunFixture.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::waitUntil;

constexpr const char* kParametersVariable = "KAVRELL_TEST_INSTALL_PARAMETERS";

// The member's side, run in a process of its own as the member: sends the parameters
// (an XML property list in the environment) and prints the outcome.
TEST(PrivilegedInstallChild, DISABLED_InstallThroughTheHoist) {
  const char* text = std::getenv(kParametersVariable);
  ASSERT_NE(text, nullptr);
  PlistValue parameters = propertyListFromData(PlistData(text, text + std::strlen(text)));
  ASSERT_TRUE(parameters.isDictionary());
  auto failure = CommandInPrivilegedHelper::runInstallWithParameters(*parameters.dictionary(), {"privileged"});
  std::printf("\noutcome: %s\n", failure ? ("refused " + failure->name() + ": " + failure->reason()).c_str() : "installed");
  std::fflush(stdout);
}

class PrivilegedInstall : public testing::HoistRunFixture {
 protected:
  void SetUp() override {
    HoistRunFixture::SetUp();
    if (IsSkipped()) return;
    ::chmod(ship_.path().c_str(), 0755);
    testing::writeFile(ship_.at("tool"), "#!/bin/sh\necho installed through the hoist\n");
    ::chmod(ship_.at("tool").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(startHoist());
    ASSERT_NO_FATAL_FAILURE(prepareMember());
  }

  // The member's switchboard, where its root engine publishes the command, and the
  // member's client: a copy of this test program named as the engine, so that the
  // client finds an engine executable to name to the hoist (which only logs it).
  void prepareMember() {
    const std::string client = run_.at("bin/kavrell");
    std::filesystem::create_directories(run_.at("bin"));
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), client);
    ::chmod(client.c_str(), 0755);
    run_.setProgram(client);
    prepareUser(run_, kMember);
  }

  PlistValue codedTool(const std::string& componentName, bool setUID) const {
    InstallExecutable tool(ship_.path(), "tool", libexec());
    tool.setComponentName(componentName);
    tool.setMakeSetUID(setUID);
    return PlistValue(encodeInstallComponent(tool));
  }

  // The outcome line the member's client printed.
  std::string installAsMember(const PlistDictionary& parameters) {
    PlistData xml = dataFromPropertyList(PlistValue(parameters), PropertyListFormat::XML);
    run_.setEnvironment(kParametersVariable, std::string(xml.begin(), xml.end()));
    const ProgramResult result = run_.run(
        {"--gtest_filter=PrivilegedInstallChild.DISABLED_InstallThroughTheHoist", "--gtest_also_run_disabled_tests"});
    EXPECT_TRUE(result.exitedWith(0)) << result.describe() << run_.logText();
    const size_t at = result.out.find("outcome: ");
    if (at == std::string::npos) return result.describe();
    return result.out.substr(at + 9, result.out.find('\n', at) - at - 9);
  }

  std::string libexec() const { return root_->path() + "/opt/kavrell/libexec"; }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  testing::TemporaryFolder ship_{"shipped"};
  ProgramRun run_;
};

TEST_F(PrivilegedInstall, AMemberInstallsAComponentThroughTheHoist) {
  const std::string outcome = installAsMember({{"installs", PlistValue(PlistArray{codedTool("kavrell-tool", false)})}});
  EXPECT_EQ(outcome, "installed") << run_.logText();
  const std::string installed = libexec() + "/kavrell-tool";
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0) << run_.logText();
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(InstallItem::sameFile(installed, ship_.at("tool")));
}

TEST_F(PrivilegedInstall, AComponentBreakingRootsRulesIsRefusedAndNothingWritten) {
  // A set-user-ID request beside a sound one: the whole request is refused.
  const std::string outcome = installAsMember(
      {{"installs", PlistValue(PlistArray{codedTool("sound", false), codedTool("kavrell-suid", true)})}});
  EXPECT_EQ(outcome.rfind("refused Security", 0), 0u) << outcome;
  EXPECT_FALSE(exists(libexec() + "/sound"));
  EXPECT_FALSE(exists(libexec() + "/kavrell-suid"));

  // A resource the member owns.
  testing::writeFile(ship_.at("mine"), "#!/bin/sh\n");
  ASSERT_EQ(::chown(ship_.at("mine").c_str(), kMember, kMember), 0);
  InstallExecutable mine(ship_.path(), "mine", libexec());
  const std::string second =
      installAsMember({{"installs", PlistValue(PlistArray{PlistValue(encodeInstallComponent(mine))})}});
  EXPECT_EQ(second.rfind("refused Security", 0), 0u) << second;
  EXPECT_FALSE(exists(libexec() + "/mine"));
}

}  // namespace
}  // namespace kavrell
