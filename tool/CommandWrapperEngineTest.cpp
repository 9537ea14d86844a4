// The built tool with a per-user switchboard running: create and capture run in engine
// processes of their own, a quit signal and a lost engine end the run as they should,
// --async leaves the command to its engine, and without a switchboard the command runs
// in the tool. Run as nobody when the tests run as root (the engine program must then
// belong to that user: the launcher starts no other).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::SignalPlan;
using kavrell::testing::waitUntil;

constexpr uid_t kNobody = 65534;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

class EngineToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = ::geteuid() == 0 ? kNobody : ::geteuid();
    runtime_ = run_.at("runtime");
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    // Commands that need privileges take the ordinary engine (no hoist exists).
    const std::string preferences = run_.dataHome() + "/kavrell/Library/Preferences";
    std::filesystem::create_directories(preferences);
    std::ofstream(preferences + "/com.kavrell.client.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KLUseAdminPrivileges</key><false/></dict></plist>\n";
    writeTree("tree", 3, 1000);
    if (::geteuid() == 0) {
      const std::string program = run_.at("kavrell");
      std::filesystem::copy_file(ProgramRun::programPath(), program);
      run_.setProgram(program);
      run_.setUser(user_, user_);
    }
    run_.giveFolderToUser();
    run_.setEnvironment("XDG_RUNTIME_DIR", runtime_);
    startSwitchboard();
  }
  void TearDown() override { stopSwitchboard(); }

  void writeTree(const std::string& name, int files, size_t bytes) {
    std::filesystem::create_directories(run_.at(name + "/inner"));
    std::ifstream random("/dev/urandom", std::ios::binary);
    for (int i = 0; i < files; ++i) {
      std::string content(bytes, '\0');
      random.read(content.data(), std::streamsize(bytes));
      std::ofstream(run_.at(name + (i % 2 ? "/inner/f" : "/f") + std::to_string(i)), std::ios::binary) << content;
    }
  }
  void startSwitchboard() {
    ChildLaunch request;
    request.program = KAVRELL_SWITCHBOARD_PATH;
    request.environment = {{"PATH", ChildProcess::kStandardPath},
                           {"XDG_RUNTIME_DIR", runtime_},
                           {"XDG_DATA_HOME", run_.dataHome()}};
    if (::geteuid() == 0) request.identity = ChildIdentity{user_, user_};
    switchboard_ = std::make_unique<ChildProcess>(request);
    const std::string socket = runtime_ + "/kavrell/com.kavrell.switchboard." + std::to_string(user_);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 30s));
  }
  void stopSwitchboard() {
    if (!switchboard_) return;
    switchboard_->terminate();
    switchboard_->wait();
    switchboard_.reset();
  }
  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  }
  // The engine processes the log names for the command ("identifier: helper.<name>.<pid>").
  std::vector<pid_t> engines(const std::string& commandName) const {
    std::vector<pid_t> found;
    const std::string log = readWhole(run_.logPath());
    const std::regex line("identifier: helper\\." + commandName + "\\.([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      found.push_back(pid_t(std::stol((*it)[1])));
    return found;
  }
  // The processes that logged as the tool: application 5 in the line identifiers.
  std::set<pid_t> toolProcesses() const {
    std::set<pid_t> found;
    const std::string log = readWhole(run_.logPath());
    const std::regex line("\\[5\\.[0-9]+\\.([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      found.insert(pid_t(std::stol((*it)[1])));
    return found;
  }
  std::string archive() const { return run_.at("archive"); }

  ProgramRun run_;
  uid_t user_ = 0;
  std::string runtime_;
  std::unique_ptr<ChildProcess> switchboard_;
};

TEST_F(EngineToolRun, CreateAndCaptureRunInEnginesAndRecallGivesTheTreeBack) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  ASSERT_EQ(engines("create").size(), 1u);
  ASSERT_EQ(engines("capture").size(), 1u);
  const std::set<pid_t> tools = toolProcesses();
  EXPECT_EQ(tools.count(engines("create")[0]), 0u);
  EXPECT_EQ(tools.count(engines("capture")[0]), 0u);

  // On a terminal the status line follows the engine's command to the summary.
  std::ofstream(run_.at("tree/added"), std::ios::binary) << "added between the captures";
  run_.giveFolderToUser();
  const ProgramResult monitored = run_.runOnTerminal({"capture", archive(), run_.at("tree"), "-m"}, 80);
  ASSERT_TRUE(monitored.exitedWith(0)) << monitored.describe();
  EXPECT_NE(monitored.out.find("|- "), std::string::npos) << monitored.out;
  EXPECT_NE(monitored.out.find("Captured "), std::string::npos) << monitored.out;
  EXPECT_EQ(engines("capture").size(), 2u);

  // Recall runs in the tool; what it gives back is what the engines captured.
  std::filesystem::create_directories(run_.at("out"));
  run_.giveFolderToUser();
  succeed({"recall", archive(), run_.at("out"), ProgramRun::itemSpecifier(run_.at("tree"))});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run_.at("tree"))) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), run_.at("tree")).string();
    EXPECT_EQ(readWhole(run_.at("out/tree/" + relative)), readWhole(entry.path())) << relative;
  }
}

TEST_F(EngineToolRun, QuitSignalStopsTheEnginesCaptureAndALostEngineFailsTheRun) {
  // Large enough that the capture is still at work when the signal comes.
  writeTree("big", 120, 1000000);
  run_.giveFolderToUser();
  succeed({"create", archive()});

  SignalPlan plan;
  plan.waitFor = "Capture big";
  plan.inLog = true;
  const ProgramResult stopped = run_.runAndSignal({"capture", archive(), run_.at("big")}, plan);
  EXPECT_TRUE(stopped.signalSent);
  EXPECT_TRUE(stopped.exitedWith(0)) << stopped.describe();
  EXPECT_NE(stopped.err.find("capture process incomplete:"), std::string::npos) << stopped.describe();

  // The engine killed mid-capture: the tool ends with 2 and does not hang.
  auto capturesStarted = [&] {
    const std::string log = readWhole(run_.logPath());
    size_t count = 0;
    for (size_t at = log.find("Capture big"); at != std::string::npos; at = log.find("Capture big", at + 1)) ++count;
    return count;
  };
  const size_t before = capturesStarted();
  std::optional<ProgramResult> lost;
  std::thread tool([&] { lost = run_.run({"capture", archive(), run_.at("big")}); });
  pid_t engine = 0;
  const bool started = waitUntil(
      [&] {
        if (capturesStarted() <= before) return false;
        engine = engines("capture").back();
        return true;
      },
      60s, 5ms);
  if (started) ::kill(engine, SIGKILL);
  tool.join();
  ASSERT_TRUE(lost);
  ASSERT_TRUE(started) << lost->describe();
  EXPECT_TRUE(lost->exitedWith(2)) << lost->describe();
  EXPECT_NE(lost->err.find("capture process failed: could not send message to helper process"), std::string::npos)
      << lost->describe();

  // The next capture succeeds.
  succeed({"capture", archive(), run_.at("tree")});
}

TEST_F(EngineToolRun, AsyncEndsTheToolAtOnceAndTheEngineFinishesAlone) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree"), "--async"});
  ASSERT_EQ(engines("capture").size(), 1u);
  const pid_t engine = engines("capture")[0];
  // The engine outlives the tool, captures, and ends some seconds after its command.
  EXPECT_TRUE(waitUntil([&] { return readWhole(run_.logPath()).find("capture has no listeners, terminating process") !=
                                     std::string::npos; },
                        30s, 50ms));
  EXPECT_TRUE(waitUntil([&] { return ended(engine); }, 60s, 50ms));
  EXPECT_NE(readWhole(run_.logPath()).find("Capture finished"), std::string::npos);
}

TEST_F(EngineToolRun, WithoutASwitchboardTheCommandRunsInTheTool) {
  stopSwitchboard();
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  EXPECT_TRUE(engines("capture").empty());
  EXPECT_NE(readWhole(run_.logPath()).find("created local instance of command 'capture'"), std::string::npos);
}

}  // namespace
}  // namespace kavrell
