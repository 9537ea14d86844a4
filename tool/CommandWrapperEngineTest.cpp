// The built tool with a per-user switchboard running: create, capture, recall and restore
// run in engine processes of their own, a quit signal and a lost engine end the run as
// they should, --async leaves the command to its engine, and without a switchboard the
// command runs in the tool. Run as nobody when the tests run as root (the built program,
// root's then, starts engines for that user).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/metadata/ForkDataList.h"
#include "platform/ChildProcess.h"
#include "platform/testing/ProcessMark.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/PackageList.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProcessMark;
using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;
using kavrell::testing::SignalPlan;
using kavrell::testing::waitUntil;

constexpr uid_t kNobody = 65534;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EngineToolRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }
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
    if (::geteuid() == 0) run_.setUser(user_, user_);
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
    ASSERT_TRUE(result.exitedWith(0)) << result.describe() << "--- the log's last lines:\n" << lastLogLines(60);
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
  // How many captures of the big tree have started, by the log.
  size_t capturesStarted() const {
    const std::string log = readWhole(run_.logPath());
    size_t count = 0;
    for (size_t at = log.find("Capture big"); at != std::string::npos; at = log.find("Capture big", at + 1)) ++count;
    return count;
  }
  // The log's last lines, for a failure's message (backtrace frames left out).
  std::string lastLogLines(size_t count) const {
    std::istringstream log(readWhole(run_.logPath()));
    std::deque<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("#debug#  ") != std::string::npos) continue;
      lines.push_back(line);
      if (lines.size() > count) lines.pop_front();
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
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

  // The one engine the command ran in, and that it is none of the tool's processes.
  void expectOneEngine(const std::string& commandName, size_t runs = 1) const {
    const std::vector<pid_t> found = engines(commandName);
    ASSERT_EQ(found.size(), runs) << commandName;
    EXPECT_EQ(toolProcesses().count(found.back()), 0u) << commandName;
  }
  // The files under the folder by their path inside it.
  static std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file())
        files[std::filesystem::relative(entry.path(), folder).string()] = readWhole(entry.path());
    }
    return files;
  }
  // Flips one byte of the captured data of the file, so that the archive cannot give it back.
  void damageDataOf(const std::string& path) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive() + ".varnia");
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeAllLayers();  // the nodes hold it weakly
    LayerNodeRef node = root->volumeNodes().front();
    for (const auto& name : std::filesystem::path(ProgramRun::itemSpecifier(path).substr(1)).relative_path()) {
      auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
      ASSERT_TRUE(container) << name;
      auto details = container->resolvedDetails();  // loads the folder's subnodes
      auto next = container->subnodes()->nodeMatchingName(name.string());
      if (!next && details && details->fileList()) next = details->fileList()->nodeMatchingName(name.string());
      node = next;
    }
    auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
    ASSERT_TRUE(file) << path;
    auto record = std::dynamic_pointer_cast<FilePackage>(
        package->packageStore()->packageSource()->package(file->packageNumber(), kPackageTypeFile));
    ASSERT_TRUE(record);
    const uint32_t data = record->forkAtIndex(0)->packageList()->packageListIterator()->next();
    const uint64_t at = package->packageIndex()->positionOfPackage(data) + kEnvelopeHeaderLength + 50;
    package->close();
    std::fstream bytes(archive() + ".varnia/repository.data", std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekg(std::streamoff(at));
    char byte = 0;
    bytes.read(&byte, 1);
    bytes.seekp(std::streamoff(at));
    byte = char(byte ^ 0x20);
    bytes.write(&byte, 1);
  }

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

  // What the recall gives back is what the engines captured.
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

  // A capture that finished before the signal reached it (nothing said) shows nothing
  // about the signal: it is tried again with new contents, so that every file is read.
  SignalPlan plan;
  plan.waitFor = "Capture big";
  plan.inLog = true;
  constexpr int kAttempts = 5;
  bool signalStoppedACapture = false;
  for (int attempt = 1; attempt <= kAttempts && !signalStoppedACapture; ++attempt) {
    if (attempt > 1) {
      writeTree("big", 120, 1000000);
      run_.giveFolderToUser();
    }
    const ProgramResult stopped = run_.runAndSignal({"capture", archive(), run_.at("big")}, plan);
    ASSERT_TRUE(stopped.signalSent);
    ASSERT_TRUE(stopped.exitedWith(0)) << stopped.describe();
    signalStoppedACapture = stopped.err.find("capture process incomplete:") != std::string::npos;
  }

  // The engine killed mid-capture: the tool ends with 2 and does not hang. New contents each
  // time, so that the capture reads every file again instead of passing over them at once;
  // should the capture have finished before the kill came, it is tried again.
  std::optional<ProgramResult> lost;
  for (int attempt = 0; attempt < 3 && (!lost || lost->exitedWith(0)); ++attempt) {
    writeTree("big", 120, 1000000);
    run_.giveFolderToUser();
    const size_t capturesBefore = capturesStarted(), enginesBefore = engines("capture").size();
    lost.reset();
    std::thread tool([&] { lost = run_.run({"capture", archive(), run_.at("big")}); });
    // The new engine has named itself before it starts capturing.
    std::optional<ProcessMark> engine;
    const bool started = waitUntil(
        [&] {
          const std::vector<pid_t> found = engines("capture");
          if (capturesStarted() <= capturesBefore || found.size() <= enginesBefore) return false;
          engine = ProcessMark::of(found.back());
          return true;
        },
        60s, 5ms);
    if (started && !engine->ended()) ::kill(engine->pid(), SIGKILL);
    tool.join();
    ASSERT_TRUE(lost);
    ASSERT_TRUE(started) << lost->describe();
  }
  EXPECT_TRUE(lost->exitedWith(2)) << lost->describe();
  EXPECT_NE(lost->err.find("capture process failed: could not send message to helper process"), std::string::npos)
      << lost->describe();

  // The next capture succeeds.
  succeed({"capture", archive(), run_.at("tree")});
  if (!signalStoppedACapture)
    GTEST_SKIP() << "the capture finished before the signal reached it in each of " << kAttempts << " attempts";
}

TEST_F(EngineToolRun, AsyncEndsTheToolAtOnceAndTheEngineFinishesAlone) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree"), "--async"});
  ASSERT_EQ(engines("capture").size(), 1u);
  const ProcessMark engine = ProcessMark::of(engines("capture")[0]);
  // The engine outlives the tool and captures; nobody took the end, so it keeps it for a
  // listener that comes late, until a quit signal tells it that none will.
  EXPECT_TRUE(waitUntil([&] { return readWhole(run_.logPath()).find("capture waits for a listener to take its end") !=
                                     std::string::npos; },
                        60s, 50ms))
      << lastLogLines(40);
  EXPECT_NE(readWhole(run_.logPath()).find("Capture finished"), std::string::npos);
  EXPECT_FALSE(engine.ended());
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return engine.ended(); }, 60s, 50ms))
      << engine.describe() << "\n" << lastLogLines(40);
}

TEST_F(EngineToolRun, WithoutASwitchboardTheCommandRunsInTheTool) {
  stopSwitchboard();
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  EXPECT_TRUE(engines("capture").empty());
  EXPECT_NE(readWhole(run_.logPath()).find("created local instance of command 'capture'"), std::string::npos);
}

TEST_F(EngineToolRun, RecallAndRestoreRunInEnginesAndGiveTheTreeBack) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  const auto captured = contentsOf(run_.at("tree"));

  std::filesystem::create_directories(run_.at("out"));
  run_.giveFolderToUser();
  succeed({"recall", archive(), run_.at("out"), ProgramRun::itemSpecifier(run_.at("tree"))});
  expectOneEngine("recall");
  EXPECT_EQ(contentsOf(run_.at("out/tree")), captured);

  // A file gone and one changed since the capture come back as captured, in place.
  std::filesystem::remove(run_.at("tree/inner/f1"));
  std::ofstream(run_.at("tree/f0"), std::ios::binary) << "changed since the capture";
  run_.giveFolderToUser();
  succeed({"restore", archive(), ProgramRun::itemSpecifier(run_.at("tree"))});
  expectOneEngine("restore");
  EXPECT_EQ(contentsOf(run_.at("tree")), captured);
}

TEST_F(EngineToolRun, ARecallWithALayerChoiceAndItemsTakesThemFromThatLayer) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  const auto first = contentsOf(run_.at("tree"));
  std::ofstream(run_.at("tree/f0"), std::ios::binary) << "second layer";
  std::ofstream(run_.at("tree/inner/added"), std::ios::binary) << "only in the second layer";
  run_.giveFolderToUser();
  succeed({"capture", archive(), run_.at("tree")});

  std::filesystem::create_directories(run_.at("out"));
  run_.giveFolderToUser();
  succeed({"recall", archive(), run_.at("out"), "--layers", "1-1", ProgramRun::itemSpecifier(run_.at("tree/f0")),
           ProgramRun::itemSpecifier(run_.at("tree/inner"))});
  expectOneEngine("recall");
  EXPECT_EQ(contentsOf(run_.at("out")),
            (std::map<std::string, std::string>{{"f0", first.at("f0")}, {"inner/f1", first.at("inner/f1")}}));
}

TEST_F(EngineToolRun, QuitSignalStopsTheEnginesRecall) {
  // Many files, since a recall's time goes with the number of files more than with their
  // size (it may clone the archive's extents), so that the recall is usually still at work
  // when the signal comes. A recall that finished first (every file back, nothing said)
  // shows nothing about the signal: it is tried again into a new folder.
  constexpr size_t kFiles = 3000;
  writeTree("big", int(kFiles), 4096);
  run_.giveFolderToUser();
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("big")});

  SignalPlan plan;
  plan.waitFor = "Recalling items to";
  plan.inLog = true;
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::string out = run_.at("out-" + std::to_string(attempt));
    std::filesystem::create_directories(out);
    run_.giveFolderToUser();
    const ProgramResult stopped =
        run_.runAndSignal({"recall", archive(), out, ProgramRun::itemSpecifier(run_.at("big"))}, plan);
    ASSERT_TRUE(stopped.signalSent);
    ASSERT_TRUE(stopped.exitedWith(0)) << stopped.describe();
    expectOneEngine("recall", size_t(attempt));
    const size_t recalled = contentsOf(out).size();
    if (stopped.err.find("recall process incomplete:") == std::string::npos) {
      ASSERT_EQ(recalled, kFiles) << "a recall that was not stopped must be whole\n" << stopped.describe();
      continue;
    }
    EXPECT_LT(recalled, kFiles);
    return;
  }
  GTEST_SKIP() << "the recall finished before the signal reached it in each of " << kAttempts << " attempts";
}

TEST_F(EngineToolRun, AnItemTheArchiveCannotGiveBackIsNamedAndTheRestRecalled) {
  succeed({"create", archive()});
  succeed({"capture", archive(), run_.at("tree")});
  const auto captured = contentsOf(run_.at("tree"));
  ASSERT_NO_FATAL_FAILURE(damageDataOf(run_.at("tree/inner/f1")));
  std::filesystem::create_directories(run_.at("out"));
  run_.giveFolderToUser();

  const ProgramResult result =
      run_.run({"recall", archive(), run_.at("out"), ProgramRun::itemSpecifier(run_.at("tree"))});
  EXPECT_TRUE(result.exitedWith(4)) << result.describe();
  EXPECT_NE(result.err.find("recall process incomplete: problems encountered"), std::string::npos)
      << result.describe();
  EXPECT_NE(result.err.find("\n  " + run_.at("out/tree/inner/f1")), std::string::npos) << result.describe();
  expectOneEngine("recall");
  auto expected = captured;
  expected.erase("inner/f1");
  EXPECT_EQ(contentsOf(run_.at("out/tree")), expected);
}

}  // namespace
}  // namespace kavrell
