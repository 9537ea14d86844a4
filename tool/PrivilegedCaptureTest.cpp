// The privileged road end to end, as root: the hoist started directly for one member, the
// verified engine copy, a member's tool capturing a folder only root may read, and a user
// who is not a member being closed out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/KLConnection.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/PrivilegedRoot.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/HoistRunFixture.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::waitUntil;

constexpr uid_t kMember = testing::HoistRunFixture::kMember;
constexpr uid_t kStranger = 65533;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> contentsOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[std::filesystem::relative(entry.path(), folder).string()] = readWhole(entry.path());
  return files;
}

class PrivilegedCapture : public testing::HoistRunFixture {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  void SetUp() override {
    HoistRunFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startHoist());
  }

  // A folder only root may read, inside the run's folder.
  static std::string makeSecret(const ProgramRun& run) {
    const std::string secret = run.at("secret");
    std::filesystem::create_directories(secret + "/inner");
    std::ofstream(secret + "/a") << "only root may read this";
    std::ofstream(secret + "/inner/b") << std::string(100000, 'b');
    ::chmod(secret.c_str(), 0700);  // root's, as made by this process
    return secret;
  }
};

TEST_F(PrivilegedCapture, TheHoistServesRootAndItsMembersOnly) {
  EXPECT_TRUE(hoistAnswers(kMember));
  EXPECT_TRUE(hoistAnswers(0));
  EXPECT_FALSE(hoistAnswers(kStranger));
}

TEST_F(PrivilegedCapture, AMemberCapturesAFolderOnlyRootMayReadAndRecallsIt) {
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(prepareUser(run, kMember));
  const std::string secret = makeSecret(run);

  const std::string archive = run.at("archive");
  const ProgramResult created = run.run({"create", archive});
  ASSERT_TRUE(created.exitedWith(0)) << created.describe();
  const ProgramResult captured = run.run({"capture", archive, secret});
  ASSERT_TRUE(captured.exitedWith(0)) << captured.describe() << readWhole(run.logPath());

  // The engine wrote the archive as the member, and read what only root may read.
  struct stat archiveInfo {};
  ASSERT_EQ(::stat((archive + ".varnia").c_str(), &archiveInfo), 0);
  EXPECT_EQ(archiveInfo.st_uid, kMember);

  const std::string destination = run.at("work/recalled");
  std::filesystem::create_directories(destination);
  ASSERT_EQ(::chown(destination.c_str(), kMember, kMember), 0);
  const ProgramResult recalled =
      run.run({"recall", archive, destination, ProgramRun::itemSpecifier(secret), "--layers", "1-1"});
  ASSERT_TRUE(recalled.exitedWith(0)) << recalled.describe();
  EXPECT_EQ(contentsOf(destination + "/secret"), contentsOf(secret));
}

TEST_F(PrivilegedCapture, AUserWhoIsNoMemberIsClosedOutAndCapturesNothingOfIt) {
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(prepareUser(run, kStranger));
  const std::string secret = makeSecret(run);
  const std::string archive = run.at("archive");
  ASSERT_TRUE(run.run({"create", archive}).exitedWith(0));
  // The hoist closes the connection; the command runs in an engine of the user's own,
  // which may not read it.
  const ProgramResult captured = run.run({"capture", archive, secret});
  EXPECT_FALSE(captured.exitedWith(0)) << captured.describe();
  EXPECT_NE(captured.all().find("Permission denied"), std::string::npos) << captured.describe();
  EXPECT_NE(run.logText().find("Failed to start privileged helper"), std::string::npos);
}

TEST_F(PrivilegedCapture, ASetUserIDProgramRefusesToRun) {
  ProgramRun run;
  const std::string program = run.at("kavrell");
  std::filesystem::copy_file(ProgramRun::programPath(), program);
  ::chmod(program.c_str(), 04755);
  ::chmod(run.folder().c_str(), 0755);
  run.setProgram(program);
  run.setUser(kStranger, kStranger);
  const ProgramResult result = run.run({"list", run.at("archive")});
  EXPECT_TRUE(result.exitedWith(1)) << result.describe();
  EXPECT_EQ(result.err, "kavrell must not be installed set-user-ID\n");
}

}  // namespace
}  // namespace kavrell
