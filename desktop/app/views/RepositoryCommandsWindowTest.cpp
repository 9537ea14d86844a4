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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/app/views/testing/EngineWindowFixture.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/ItemViewing.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class RepositoryCommandsWindowTest : public testing::EngineWindowFixture {
 protected:
  void SetUp() override {
    EngineWindowFixture::SetUp();
    if (client_) setRepositoryRepairOptionsSheetPresenter(repairOptions_);
  }
  void TearDown() override {
    EngineWindowFixture::TearDown();
    setRepositoryRepairOptionsSheetPresenter(nullptr);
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

  std::shared_ptr<RepairOptionsScript> repairOptions_ = std::make_shared<RepairOptionsScript>();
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

}  // namespace
}  // namespace kavrell
