// The archive window's commands against the real engine: the in-process client opens an
// archive the built program made, starts each command from the window (a drop, a menu
// command, the layer range commands the layer list calls), and the engine runs it in a
// process of its own beside the user's switchboard, with administrator privileges off.
// After each command the built program's verify passes and its list shows the effect.
// A test run as root runs itself again as nobody (the switchboard is per user).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app/model/ClientListenerService.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/ItemViewing.h"
#include "desktop/shell/model/NewRepositoryPanel.h"
#include "desktop/shell/model/RepairVolumeController.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/CommandInHelper.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any command on a busy machine: a hang limit, never a timing.
constexpr int kHangLimitMs = 120000;
constexpr uid_t kNobody = 65534;
constexpr const char* kSeedVariable = "KAVRELL_TEST_SEED";

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Confirms the repair options sheet once with the action chosen.
class RepairOptionsScript : public RepositoryRepairOptionsSheetPresenter {
 public:
  void beginSheet(AlertWindow, RepositoryRepairOptionsController& controller, std::function<void(long)> done) override {
    controller.values().repairAction = action;
    done(1);
  }
  int action = RepositoryRepairOptionsController::kActionReindex;
};

class RepositoryCommandsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) return;  // the body runs itself again as nobody
    runtime_ = run_.at("runtime");
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const std::string preferences = run_.dataHome() + "/kavrell/Library/Preferences";
    fs::create_directories(preferences);
    std::ofstream(preferences + "/com.kavrell.client.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KLUseAdminPrivileges</key><false/><key>KLHideNoAdminPrompt</key><true/></dict></plist>\n";
    runtimeDir_.emplace("XDG_RUNTIME_DIR", runtime_);
    dataHome_.emplace("XDG_DATA_HOME", run_.dataHome());
    localRoot_.emplace("KAVRELL_LOCAL_ROOT", run_.at("local"));
    fs::create_directories(run_.at("local"));
    // The program's own runs (create, verify, list) stay in the tool.
    run_.unsetEnvironment("XDG_RUNTIME_DIR");
    startSwitchboard();

    client_.emplace(argc_, argv_);
    registerClientClasses();
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    setRepositoryRepairOptionsSheetPresenter(repairOptions_);
    // The test's volume has no online checker: nothing to offer before a repair.
    setRepairVolumeSheetPresenter(nullptr);
    // The recovery's new archive is named through the scripted panels.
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
    setRepositoryRepairOptionsSheetPresenter(nullptr);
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
    kavrell::testing::TemporaryFolder home("window-commands-home");
    ::chmod(home.path().c_str(), 0755);
    EXPECT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    ChildLaunch request;
    request.program = fs::read_symlink("/proc/self/exe").string();
    request.arguments = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
                         "--gtest_also_run_disabled_tests"};
    request.environment = {{"PATH", ChildProcess::kStandardPath}, {"HOME", home.path()}};
    for (const char* name : {"KAVRELL_TEST_ARTIFACTS", kSeedVariable})
      if (const char* value = std::getenv(name)) request.environment[name] = value;
    request.identity = ChildIdentity{kNobody, kNobody};
    request.standardOutput = ChildOutput::pipe();
    request.standardError = ChildOutput::pipe();
    request.workingDirectory = home.path();
    ChildProcess child(request);
    const auto output = child.collectOutput(std::chrono::milliseconds(10 * kHangLimitMs));
    const auto exit = child.wait();
    EXPECT_TRUE(exit.succeeded()) << output.standardOutput << output.standardError;
    return true;
  }

  void startSwitchboard() {
    ChildLaunch request;
    request.program = KAVRELL_SWITCHBOARD_PATH;
    request.environment = {{"PATH", ChildProcess::kStandardPath},
                           {"XDG_RUNTIME_DIR", runtime_},
                           {"XDG_DATA_HOME", run_.dataHome()}};
    switchboard_ = std::make_unique<ChildProcess>(request);
    const std::string socket = runtime_ + "/kavrell/com.kavrell.switchboard." + std::to_string(::geteuid());
    ASSERT_TRUE(kavrell::testing::waitUntil([&] { return fs::exists(socket); }, 30s));
    // As the client's start does: the window reaches the engines it starts by the names
    // they publish with this switchboard.
    switchboardConnection_.emplace(installSocketSwitchboardConnection());
    ASSERT_TRUE(switchboardConnection_->connection->ping());
    // As the client's start does: the engines report to the window's progress sheets.
    listeners_.emplace();
  }

  // The client's services, with engines started from the built program (this test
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
  // A launch that fails at once has its sheet gone before the first look: its failure
  // alert ends the wait.
  bool runCommand(const std::function<void()>& start) {
    const size_t confirmations = alerts_->shown().size();
    const auto failedAtLaunch = [&] {
      const auto shown = alerts_->shown();
      for (size_t i = confirmations; i < shown.size(); ++i)
        if (shown[i].messageText.ends_with(" failed")) return true;
      return false;
    };
    start();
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

  bool dropFiles(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += "file://" + path + "\r\n";
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), QByteArray::fromStdString(list));
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &enter);
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &dropped);
    return enter.isAccepted() && dropped.isAccepted();
  }

  // ---- The browser ----
  std::vector<std::shared_ptr<ItemBrowserNode>> loaded(const std::shared_ptr<ItemBrowserNode>& node) {
    auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node);
    if (!container) return {};
    container->loadChildrenWaiting(std::chrono::milliseconds(kHangLimitMs));
    EXPECT_TRUE(waitFor([&] { return container->childLoadState() == ItemBrowserContainer::kLoaded; }));
    return container->childNodes();
  }
  std::shared_ptr<ItemBrowserNode> child(const std::shared_ptr<ItemBrowserNode>& node, const std::string& name) {
    for (const auto& item : loaded(node))
      if (item->name() == name) return item;
    return nullptr;
  }
  // The browser item of a captured path: owner, volume, then the path below the mount.
  std::shared_ptr<ItemBrowserNode> itemOf(const std::string& path) {
    auto& items = *controller().itemBrowserController();
    items.setRootItemID(nullptr);
    settle();
    auto owners = loaded(controller().dataModel()->itemBrowserRoot());
    if (owners.empty()) return nullptr;
    auto volumes = loaded(owners.front());
    if (volumes.empty()) return nullptr;
    std::shared_ptr<ItemBrowserNode> node = volumes.front();
    const std::string mount = WBVolumeInfo::volumeInfoForPath(path)->path();
    for (const auto& component : fs::path(path).lexically_relative(mount)) {
      if (component == ".") continue;
      node = child(node, component.string());
      if (!node) return nullptr;
    }
    return node;
  }
  // Selects the items of a path's folder by name, the folder being the browser's root.
  void select(const std::string& folder, const std::vector<std::string>& names) {
    auto root = itemOf(folder);
    ASSERT_TRUE(root) << folder;
    auto& items = *controller().itemBrowserController();
    items.setRootItem(root);
    settle();
    std::vector<std::shared_ptr<ItemBrowserNode>> chosen;
    for (const auto& name : names) {
      auto item = child(controller().dataModel()->itemBrowserRoot(), name);
      ASSERT_TRUE(item) << name;
      chosen.push_back(item);
    }
    items.activeViewController()->view()->setSelectedObjects(chosen);
    settle();
    ASSERT_EQ(items.selectedRealItems().size(), names.size());
  }

  // The volumes the browser shows under the archive's first owner.
  std::vector<std::shared_ptr<ItemBrowserNode>> volumesOfFirstOwner() {
    controller().itemBrowserController()->setRootItemID(nullptr);
    settle();
    auto owners = loaded(controller().dataModel()->itemBrowserRoot());
    if (owners.empty()) return {};
    return loaded(owners.front());
  }
  // Selects every volume of the first owner, the owner being the browser's root.
  void selectVolumes() {
    controller().itemBrowserController()->setRootItemID(nullptr);
    settle();
    auto owners = loaded(controller().dataModel()->itemBrowserRoot());
    ASSERT_FALSE(owners.empty());
    auto& items = *controller().itemBrowserController();
    items.setRootItem(owners.front());
    settle();
    auto volumes = loaded(controller().dataModel()->itemBrowserRoot());
    items.activeViewController()->view()->setSelectedObjects(volumes);
    settle();
    ASSERT_EQ(items.selectedItems().size(), volumes.size());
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
  std::string itemsIn(const std::string& archive, const std::string& folder) {
    return listing({"list", archive, testing::ProgramRun::itemSpecifier(folder)});
  }

  // A tree of files to capture.
  std::string makeTree(const std::string& name) {
    const std::string tree = run_.at(name);
    fs::create_directories(tree + "/inner");
    std::ofstream(tree + "/a.txt") << "alpha";
    std::ofstream(tree + "/b.txt") << "beta";
    std::ofstream(tree + "/inner/c.txt") << "gamma";
    return tree;
  }
  std::string makeArchive(const std::string& name) {
    const std::string archive = run_.at(name);
    auto made = run_.run({"create", archive});
    EXPECT_TRUE(made.exitedWith(0)) << made.describe();
    return archive;
  }

  int argc_ = 1;
  char name_[16] = "kavrell-client";
  char* argv_[2] = {name_, nullptr};
  testing::ProgramRun run_;
  std::string runtime_;
  std::optional<kavrell::testing::ScopedEnvironment> runtimeDir_, dataHome_, localRoot_;
  std::unique_ptr<ChildProcess> switchboard_;
  std::optional<InstalledSwitchboard> switchboardConnection_;
  std::optional<ClientListenerService> listeners_;
  std::optional<ClientApplication> client_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
  std::shared_ptr<RepairOptionsScript> repairOptions_ = std::make_shared<RepairOptionsScript>();
  std::shared_ptr<DocumentController> documents_;
  RepositoryDocument::Ref document_;
  pid_t lastEngine_ = -1;
  std::string enginePath_ = KAVRELL_PROGRAM_PATH;
};

TEST_F(RepositoryCommandsWindowTest, CaptureRecaptureEraseCompactReindexRepairMergeAndDelete) {
  if (ranAsUser()) return;
  const std::string tree = makeTree("tree");
  const std::string archive = makeArchive("Commands.varnia");
  ASSERT_NE(open(archive), nullptr);

  // Capture by a drop.
  ASSERT_TRUE(runCommand([&] { ASSERT_TRUE(dropFiles({tree})); }));
  expectVerifies(archive, "capture");
  EXPECT_EQ(layerCount(archive), 1u);
  std::string items = itemsIn(archive, tree);
  for (const char* name : {"a.txt", "b.txt", "inner"}) EXPECT_NE(items.find(name), std::string::npos) << name << items;

  // Recapture of the edited tree.
  std::ofstream(tree + "/a.txt") << "alpha, edited";
  ASSERT_NO_FATAL_FAILURE(select(fs::path(tree).parent_path().string(), {fs::path(tree).filename().string()}));
  ASSERT_TRUE(runCommand([&] { window().perform("recaptureToRepository:", 0); }));
  expectVerifies(archive, "recapture");
  EXPECT_EQ(layerCount(archive), 2u);

  // Erase of one file from every layer.
  ASSERT_NO_FATAL_FAILURE(select(tree, {"b.txt"}));
  alerts_->answerWithButton("Delete");
  ASSERT_TRUE(runCommand([&] { window().perform("deleteFromRepository:", 0); }));
  expectVerifies(archive, "erase");
  items = itemsIn(archive, tree);
  EXPECT_EQ(items.find("b.txt"), std::string::npos) << items;
  EXPECT_NE(items.find("a.txt"), std::string::npos) << items;

  // Compact, reindex and repair in place keep what there is.
  ASSERT_TRUE(runCommand([&] { window().perform("compactRepository:", 0); }));
  expectVerifies(archive, "compact");
  repairOptions_->action = RepositoryRepairOptionsController::kActionReindex;
  ASSERT_TRUE(runCommand([&] { controller().reindexRepository(); }));
  expectVerifies(archive, "reindex");
  repairOptions_->action = RepositoryRepairOptionsController::kActionRepair;
  ASSERT_TRUE(runCommand([&] { controller().repairRepository(); }));
  expectVerifies(archive, "repair");
  EXPECT_EQ(layerCount(archive), 2u);
  EXPECT_NE(itemsIn(archive, tree).find("a.txt"), std::string::npos);

  // Merge of both layers into one, as the layer list asks.
  alerts_->answerWithButton("Merge");
  ASSERT_TRUE(runCommand([&] { controller().mergeLayersInRange({0, 2}); }));
  expectVerifies(archive, "merge");
  EXPECT_EQ(layerCount(archive), 1u);

  // A third capture, then the last layer deleted.
  std::ofstream(tree + "/d.txt") << "delta";
  ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));
  EXPECT_EQ(layerCount(archive), 2u);
  EXPECT_NE(itemsIn(archive, tree).find("d.txt"), std::string::npos);
  alerts_->answerWithButton("Delete");
  ASSERT_TRUE(runCommand([&] { controller().deleteLayersInRange({1, 1}); }));
  expectVerifies(archive, "delete");
  EXPECT_EQ(layerCount(archive), 1u);
  EXPECT_EQ(itemsIn(archive, tree).find("d.txt"), std::string::npos);

  // Repair into a new archive: the window goes on with the new one.
  const std::string recovered = run_.at("Recovered.varnia");
  panels_->answerWithPaths({recovered});
  repairOptions_->action = RepositoryRepairOptionsController::kActionRecover;
  ASSERT_TRUE(runCommand([&] { controller().repairRepository(); }));
  expectVerifies(recovered, "recovery");
  expectVerifies(archive, "recovery's source");
  EXPECT_EQ(controller().repositoryPath(), recovered);
  EXPECT_NE(itemsIn(recovered, tree).find("a.txt"), std::string::npos);
}

TEST_F(RepositoryCommandsWindowTest, RecallRestoreEncryptAndDecrypt) {
  if (ranAsUser()) return;
  const std::string tree = makeTree("tree");
  const std::string archive = makeArchive("Recall.varnia");
  ASSERT_NE(open(archive), nullptr);
  ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));

  // Recall into a folder the panel chooses: the same bytes.
  const std::string destination = run_.at("recalled");
  fs::create_directories(destination);
  ASSERT_NO_FATAL_FAILURE(select(tree, {"a.txt", "inner"}));
  panels_->answerWithPaths({destination});
  window().perform("recallFromRepository:", 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(destination + "/inner/c.txt") && fs::exists(destination + "/a.txt"); }));
  ASSERT_TRUE(waitFor([&] { return contentsOf(destination + "/inner/c.txt") == "gamma"; }));
  EXPECT_EQ(contentsOf(destination + "/a.txt"), "alpha");

  // Restore of an edited file brings the captured bytes back.
  std::ofstream(tree + "/a.txt", std::ios::trunc) << "edited after the capture";
  ASSERT_NO_FATAL_FAILURE(select(tree, {"a.txt"}));
  alerts_->answerWithButton("Restore");
  window().perform("restoreFromRepository:", 0);
  EXPECT_TRUE(waitFor([&] { return contentsOf(tree + "/a.txt") == "alpha"; })) << contentsOf(tree + "/a.txt");

  // Encrypt all data, then decrypt: the marker's bytes go and come back.
  const std::string marker = "plaintext-marker-" + std::to_string(::getpid());
  std::ofstream(tree + "/marker.txt") << marker;
  ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));
  auto markerInFiles = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(archive))
      if (entry.is_regular_file() && contentsOf(entry.path()).find(marker) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(markerInFiles());
  alerts_->answerWithButton("Encrypt");
  ASSERT_TRUE(runCommand([&] { window().perform("encryptArchive:", 0); }));
  expectVerifies(archive, "encrypt");
  EXPECT_FALSE(markerInFiles());
  EXPECT_NE(itemsIn(archive, tree).find("marker.txt"), std::string::npos);
  alerts_->answerWithButton("Decrypt");
  ASSERT_TRUE(runCommand([&] { window().perform("decryptArchive:", 0); }));
  expectVerifies(archive, "decrypt");
  EXPECT_TRUE(markerInFiles());
  EXPECT_EQ(layerCount(archive), 2u);
}

// Two volumes of one owner, captured one after the other, combined from the window: the
// later volume takes the earlier one's layers, and the earlier tree is still listed.
TEST_F(RepositoryCommandsWindowTest, CombineOfTwoVolumes) {
  if (ranAsUser()) return;
  // The memory file system is the second volume.
  const fs::path shm = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(run_.at("").c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev ||
      ::access(shm.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no second file system at /dev/shm";
  kavrell::testing::TemporaryFolder other("window-combine", shm.string());
  const std::string first = makeTree("tree");
  const std::string second = other.at("tree");
  fs::create_directories(second);
  std::ofstream(second + "/z.txt") << "zeta";
  const std::string archive = makeArchive("Combine.varnia");
  ASSERT_NE(open(archive), nullptr);
  ASSERT_TRUE(runCommand([&] { controller().captureItems({first}); }));
  ASSERT_TRUE(runCommand([&] { controller().captureItems({second}); }));
  ASSERT_EQ(volumesOfFirstOwner().size(), 2u);

  ASSERT_NO_FATAL_FAILURE(selectVolumes());
  alerts_->answerWithButton("Combine");
  ASSERT_TRUE(runCommand([&] { window().perform("combineInRepository:", 0); }));
  expectVerifies(archive, "combine");
  EXPECT_EQ(layerCount(archive), 2u);
  EXPECT_EQ(volumesOfFirstOwner().size(), 1u);
  EXPECT_NE(itemsIn(archive, second).find("z.txt"), std::string::npos);
}

// A command whose engine cannot be started or reached (its program missing, as in a
// broken install; no switchboard to find it by) ends its sheet with the command's
// alert; once that is answered the archive is open again: the window shows its items
// and, the cause gone, the next command runs.
TEST_F(RepositoryCommandsWindowTest, AFailedLaunchEndsInTheCommandsAlertAndTheArchiveReopens) {
  if (ranAsUser()) return;
  struct Case {
    const char* what;
    std::function<void()> breakLaunch, mendLaunch;
  };
  const Case cases[] = {
      {"engine program missing", [&] { enginePath_ = run_.at("missing/kavrell"); },
       [&] { enginePath_ = KAVRELL_PROGRAM_PATH; }},
      {"no switchboard", [&] { stopSwitchboard(); }, [&] { startSwitchboard(); }},
  };
  const std::string tree = makeTree("tree");
  const std::string archive = makeArchive("Unstarted.varnia");
  ASSERT_NE(open(archive), nullptr);
  ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));
  size_t layers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakLaunch();
    const size_t before = alerts_->shown().size();
    controller().captureItems({tree});
    ASSERT_TRUE(waitFor([&] {
      return alerts_->shown().size() > before && controller().activeProgressWindowController() == nullptr &&
             browsing();
    })) << "alerts " << alerts_->shown().size() - before << ", sheet "
        << bool(controller().activeProgressWindowController()) << ", browsing " << browsing();
    settle();
    const auto shown = alerts_->shown();
    ASSERT_EQ(shown.size(), before + 1);
    const AlertRequest& alert = shown[before];
    EXPECT_EQ(alert.messageText, "Capture failed") << alert.informativeText;
    for (const AlertButton& button : alert.buttons) EXPECT_NE(button.title, "Close");
    EXPECT_NE(itemOf(tree + "/a.txt"), nullptr);
    EXPECT_EQ(layerCount(archive), layers);

    c.mendLaunch();
    const std::string added = "added-after-" + std::to_string(layers);
    std::ofstream(tree + "/" + added) << added;
    ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));
    expectVerifies(archive, "capture after a failed launch");
    EXPECT_EQ(layerCount(archive), ++layers);
    EXPECT_NE(itemOf(tree + "/" + added), nullptr);
  }
}

// The engine killed at a seeded random moment of a capture: the sheet ends in "Lost
// connection with process", whose "Close" closes the window; the archive keeps its
// earlier layer and verifies.
TEST_F(RepositoryCommandsWindowTest, EngineKilledDuringACaptureLosesNothingEarlier) {
  if (ranAsUser()) return;
  const char* given = std::getenv(kSeedVariable);
  const unsigned seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("%s=%u\n", kSeedVariable, seed);
  std::fflush(stdout);
  RecordProperty(kSeedVariable, std::to_string(seed));
  std::mt19937 random(seed);

  const std::string tree = makeTree("tree");
  const std::string archive = makeArchive("Killed.varnia");
  ASSERT_NE(open(archive), nullptr);
  ASSERT_TRUE(runCommand([&] { controller().captureItems({tree}); }));
  ASSERT_EQ(layerCount(archive), 1u);

  // Enough files that the capture runs for a while.
  const std::string big = run_.at("big");
  fs::create_directories(big);
  for (int n = 0; n < 4000; ++n) std::ofstream(big + "/f" + std::to_string(n)) << std::string(size_t(n % 97) * 31, 'x');
  alerts_->answerWithButton("Close");
  lastEngine_ = -1;
  controller().captureItems({big});
  ASSERT_TRUE(waitFor([&] { return controller().activeProgressWindowController() != nullptr && lastEngine_ > 0; }));
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
  QTest::qWait(int(delay.count()));
  const bool running = controller().activeProgressWindowController() != nullptr;
  ASSERT_EQ(::kill(lastEngine_, SIGKILL), 0);
  if (running) {
    // "Close" closes the window and its document.
    EXPECT_TRUE(waitFor([&] { return document_->isClosed(); })) << "seed " << seed;
    bool lost = false;
    for (const auto& alert : alerts_->shown()) lost = lost || alert.messageText == "Lost connection with process";
    EXPECT_TRUE(lost) << "seed " << seed;
  }
  settle();
  expectVerifies(archive, "killed capture, seed " + std::to_string(seed));
  EXPECT_GE(layerCount(archive), 1u) << "seed " << seed;
  EXPECT_NE(itemsIn(archive, tree).find("a.txt"), std::string::npos) << "seed " << seed;
}

}  // namespace
}  // namespace kavrell
