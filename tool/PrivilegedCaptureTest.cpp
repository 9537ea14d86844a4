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
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::waitUntil;

constexpr uid_t kMember = 65534;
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

class PrivilegedCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    root_ = std::make_unique<testing::PrivilegedRoot>();
    root_->installEngine(ProgramRun::programPath());
    startHoist();
  }

  void TearDown() override {
    for (auto* child : {&switchboard_, &hoist_}) {
      if (!*child) continue;
      (*child)->terminate();
      (*child)->wait();
      child->reset();
    }
  }

  std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                      ChildEnvironment environment, std::optional<uid_t> user) {
    ChildLaunch request;
    request.program = program;
    request.arguments = arguments;
    request.environment = std::move(environment);
    request.environment["PATH"] = ChildProcess::kStandardPath;
    request.environment["KAVRELL_LOCAL_ROOT"] = root_->path();
    if (user) request.identity = ChildIdentity{*user, *user};
    request.standardError = ChildOutput::toDescriptor(2);
    return std::make_unique<ChildProcess>(request);
  }

  void startHoist() {
    hoist_ = start(KAVRELL_HOIST_PATH, {"--users", std::to_string(kMember)}, {}, std::nullopt);
    // The socket's file appears when it is bound, a moment before it listens: wait for an answer.
    ASSERT_TRUE(waitUntil([&] { return hoistAnswers(0); }, 60s));
  }

  // The runtime folder of user beneath the local root, where a root engine working for
  // that user finds its switchboard.
  std::string runtimeOf(uid_t user) const { return root_->path() + "/run/user/" + std::to_string(user); }

  // A run of the tool as user, with that user's switchboard running.
  void prepareUser(ProgramRun& run, uid_t user) {
    const std::string runtime = runtimeOf(user);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
    run.setUser(user, user);
    run.setEnvironment("KAVRELL_LOCAL_ROOT", root_->path());
    run.setEnvironment("XDG_RUNTIME_DIR", runtime);
    run.giveFolderToUser();
    switchboard_ = start(KAVRELL_SWITCHBOARD_PATH, {},
                         {{"XDG_RUNTIME_DIR", runtime}, {"XDG_DATA_HOME", run.dataHome()}}, user);
    const std::string socket = runtime + "/kavrell/com.kavrell.switchboard." + std::to_string(user);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 60s));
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

  // A connection to the hoist made with the user's identity; whether it answers.
  bool hoistAnswers(uid_t user) {
    KLServiceConnection hoist("com.kavrell.hoist", std::nullopt, hoistingProtocol());
    hoist.setConnectAsUser(user);
    const bool answered = hoist.ping();
    hoist.disconnect();
    return answered;
  }

  std::unique_ptr<testing::PrivilegedRoot> root_;
  std::unique_ptr<ChildProcess> hoist_;
  std::unique_ptr<ChildProcess> switchboard_;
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
  // The hoist closes the connection; the command runs in the tool, which may not read it.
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
