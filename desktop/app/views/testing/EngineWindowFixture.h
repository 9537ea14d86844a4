// EngineWindowFixture: the in-process client set up as its start sets it up, so that the
// commands an archive window starts run in real engines: a per-user switchboard of the
// test's own, the switchboard connection and the client's listener service installed,
// administrator privileges off, engines started from the built program. A test run as
// root runs itself again as nobody (the switchboard is per user): each test body begins
// with `if (ranAsUser()) return;`. Test support for window tests; main thread only.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/ClientListenerService.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/shell/model/NewRepositoryPanel.h"
#include "desktop/shell/model/RepairVolumeController.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBFileInfo.h"
#include "ipc/CommandInHelper.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

class EngineWindowFixture : public ::testing::Test {
 protected:
  // Long enough for any command on a busy machine: a hang limit, never a timing.
  static constexpr int kHangLimitMs = 120000;
  static constexpr uid_t kNobody = 65534;
  static constexpr const char* kSeedVariable = "KAVRELL_TEST_SEED";

  void SetUp() override {
    if (::geteuid() == 0) return;  // the body runs itself again as nobody
    runtime_ = run_.at("runtime");
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const std::string preferences = run_.dataHome() + "/kavrell/Library/Preferences";
    std::filesystem::create_directories(preferences);
    std::ofstream(preferences + "/com.kavrell.client.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KLUseAdminPrivileges</key><false/><key>KLHideNoAdminPrompt</key><true/></dict></plist>\n";
    runtimeDir_.emplace("XDG_RUNTIME_DIR", runtime_);
    dataHome_.emplace("XDG_DATA_HOME", run_.dataHome());
    localRoot_.emplace("KAVRELL_LOCAL_ROOT", run_.at("local"));
    std::filesystem::create_directories(run_.at("local"));
    // The program's own runs (create, verify, list) stay in the tool.
    run_.unsetEnvironment("XDG_RUNTIME_DIR");
    startSwitchboard();

    client_.emplace(argc_, argv_);
    registerClientClasses();
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    // The test's volume has no online checker: nothing to offer before a repair.
    setRepairVolumeSheetPresenter(nullptr);
    // A new archive is named through the scripted panels.
    setNewRepositoryPanelPresenter(nullptr);
    WBPersistentViewDocumentWindow::setViewStatesFolder(run_.at("ViewStates"));
    DocumentController::Hooks hooks;
    hooks.windowFactory = [this](const std::shared_ptr<RepositoryDocument>& document)
        -> std::shared_ptr<RepositoryDocumentWindow> { return makeRepositoryWindow(document, &client_->menu(), services()); };
    hooks.runCreate = [this](const std::string& path,
                             const std::optional<PlistDictionary>&) -> std::optional<KLException> {
      auto result = run_.run({"create", path});
      if (!result.exitedWith(0)) return KLException("Test", "create failed: " + result.describe());
      return std::nullopt;
    };
    documents_ = std::make_shared<DocumentController>(hooks, RecentDocuments(run_.at("recent.xbel")));
    DocumentController::setShared(documents_);
  }

  void TearDown() override {
    if (!client_) return;
    for (const auto& document : std::vector<RepositoryDocument::Ref>(documents_->documents())) document->close();
    settle();
    DocumentController::setShared(nullptr);
    setAlertPresenter(nullptr);
    setPanelPresenter(nullptr);
    stopSwitchboard();
  }

  // Stops the user's switchboard and takes the client's connection to it away.
  void stopSwitchboard() {
    listeners_.reset();
    if (switchboardConnection_) {
      SwitchboardNotifications::install(nullptr);
      KLSwitchboardConnection::setShared(nullptr);
      KLConnection::setSharedSwitchboardConnection(nullptr);
      switchboardConnection_->connection->disconnect();
      switchboardConnection_.reset();
    }
    if (switchboard_) {
      switchboard_->terminate();
      switchboard_->wait();
      switchboard_.reset();
    }
  }

  // As root: runs this test again in a process of nobody; true when it did (the body
  // then ends, its verdict being the other process's).
  bool ranAsUser() {
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    TemporaryFolder home("window-commands-home");
    ::chmod(home.path().c_str(), 0755);
    EXPECT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    ChildLaunch request;
    request.program = std::filesystem::read_symlink("/proc/self/exe").string();
    request.arguments = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
                         "--gtest_also_run_disabled_tests"};
    request.environment = {{"PATH", kavrell::ChildProcess::kStandardPath}, {"HOME", home.path()}};
    for (const char* name : {"KAVRELL_TEST_ARTIFACTS", kSeedVariable})
      if (const char* value = std::getenv(name)) request.environment[name] = value;
    request.identity = ChildIdentity{kNobody, kNobody};
    // A file, not a pipe: the engines the test started outlive it by their end checks
    // and would hold a pipe open for seconds after its end.
    const std::string output = home.at("output");
    const int descriptor = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      ADD_FAILURE() << "cannot open " << output;
      return true;
    }
    request.standardOutput = ChildOutput::toDescriptor(descriptor);
    request.standardError = ChildOutput::toDescriptor(descriptor);
    request.workingDirectory = home.path();
    kavrell::ChildProcess child(request);
    ::close(descriptor);
    auto exit = child.waitFor(std::chrono::milliseconds(10 * kHangLimitMs));
    if (!exit) {
      child.kill();
      exit = child.wait();
      ADD_FAILURE() << "the test did not end";
    }
    std::ifstream in(output, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(exit->succeeded()) << text;
    return true;
  }

  // The client's services, with engines started from the built program (the test
  // binary's folder holds none) or from enginePath_ when a test sets it; the last engine
  // is kept to be killed.
  RepositoryWindowController::Services services() {
    auto services = RepositoryWindowController::defaultServices();
    services.connectCommand = [this](const std::string& name) -> std::shared_ptr<CommandOnXPCConnection> {
      auto engine = CommandInHelper::make(name, {}, ::getuid(), WBFileInfo::infoForPath(enginePath_));
      lastEngine_ = engine->engineProcessIdentifier();
      return engine;
    };
    return services;
  }

  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      drainMainQueue();
    }
  }
  static bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(
        [&] {
          drainMainQueue();
          return condition();
        },
        kHangLimitMs);
  }

  RepositoryWindow* open(const std::string& path) {
    ErrorValue error;
    document_ = documents_->openDocumentWithContentsOfPath(path, true, &error);
    if (!document_) return nullptr;
    auto controller = std::dynamic_pointer_cast<RepositoryWindowController>(document_->mainWindowController());
    RepositoryWindow* window = controller ? repositoryWindowOf(*controller) : nullptr;
    if (window && !QTest::qWaitForWindowExposed(window)) return nullptr;
    return window;
  }
  RepositoryWindowController& controller() {
    return *std::dynamic_pointer_cast<RepositoryWindowController>(document_->mainWindowController());
  }
  RepositoryWindow& window() { return *repositoryWindowOf(controller()); }
  bool browsing() { return document_->mainWindowController() && controller().dataModel()->isOpen(); }

  // Runs what starts an exclusive command, then waits for its sheet to come and go and
  // the archive to be browsed again; false when no sheet came or it did not end so.
  bool runCommand(const std::function<void()>& start) {
    const size_t confirmations = alerts_->shown().size();
    start();
    // A launch that fails at once has its sheet gone before the first look: its failure
    // alert ends the wait.
    const auto failedAtLaunch = [&] {
      const auto shown = alerts_->shown();
      for (size_t i = confirmations; i < shown.size(); ++i)
        if (shown[i].messageText.ends_with(" failed")) return true;
      return false;
    };
    if (!waitFor([&] { return controller().activeProgressWindowController() != nullptr || failedAtLaunch(); }) ||
        !controller().activeProgressWindowController()) {
      reportAlertsSince(confirmations);
      return false;
    }
    const size_t alertsBefore = alerts_->shown().size();
    const bool ended = waitFor([&] { return controller().activeProgressWindowController() == nullptr && browsing(); });
    settle();
    reportAlertsSince(alertsBefore);
    return ended;
  }
  void reportAlertsSince(size_t first) {
    const auto shown = alerts_->shown();
    for (size_t i = first; i < shown.size(); ++i)
      ADD_FAILURE() << "alert: " << shown[i].messageText << ": " << shown[i].informativeText;
  }

  // ---- The program's view of the archive ----
  void expectVerifies(const std::string& archive, const std::string& after) {
    auto verified = run_.run({"verify", archive});
    EXPECT_TRUE(verified.exitedWith(0)) << after << ": " << verified.describe();
  }
  std::string listing(const std::vector<std::string>& arguments) {
    auto listed = run_.run(arguments);
    EXPECT_TRUE(listed.exitedWith(0)) << listed.describe();
    return listed.out;
  }
  // The count the program's layer listing starts with ("2 layers").
  size_t layerCount(const std::string& archive) {
    const std::string listed = listing({"list", archive, "layers"});
    return size_t(std::strtoul(listed.c_str(), nullptr, 10));
  }

  int argc_ = 1;
  char name_[16] = "kavrell-client";
  char* argv_[2] = {name_, nullptr};
  ProgramRun run_;
  std::string runtime_;
  std::optional<ScopedEnvironment> runtimeDir_, dataHome_, localRoot_;
  std::unique_ptr<kavrell::ChildProcess> switchboard_;
  std::optional<InstalledSwitchboard> switchboardConnection_;
  std::optional<ClientListenerService> listeners_;
  std::optional<ClientApplication> client_;
  std::shared_ptr<ScriptedAlertPresenter> alerts_ = std::make_shared<ScriptedAlertPresenter>();
  std::shared_ptr<ScriptedPanelPresenter> panels_ = std::make_shared<ScriptedPanelPresenter>();
  std::shared_ptr<DocumentController> documents_;
  RepositoryDocument::Ref document_;
  pid_t lastEngine_ = -1;
  std::string enginePath_ = KAVRELL_PROGRAM_PATH;

  void startSwitchboard() {
    using namespace std::chrono_literals;
    ChildLaunch request;
    request.program = KAVRELL_SWITCHBOARD_PATH;
    request.environment = {{"PATH", kavrell::ChildProcess::kStandardPath},
                           {"XDG_RUNTIME_DIR", runtime_},
                           {"XDG_DATA_HOME", run_.dataHome()}};
    switchboard_ = std::make_unique<kavrell::ChildProcess>(request);
    const std::string socket = runtime_ + "/kavrell/com.kavrell.switchboard." + std::to_string(::geteuid());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 30s));
    // As the client's start does: the window reaches the engines it starts by the names
    // they publish with this switchboard.
    switchboardConnection_.emplace(installSocketSwitchboardConnection());
    ASSERT_TRUE(switchboardConnection_->connection->ping());
    // As the client's start does: the engines report to the window's progress sheets.
    listeners_.emplace();
  }
};

}  // namespace kavrell::testing
