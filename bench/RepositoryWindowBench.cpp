// The archive window against its model, in one run, printed as a ratio beside its goal:
// opening a window whose browser root is a folder of 20,000 files, in the list view,
// until the rows are drawn (the window and its browser built, the archive relayed to
// them, the root entered, the folder loaded and the window painted), against the
// model's load of that folder alone (browsing into it and loading its children, as the
// browser model's benchmark measures it): goal at most 3.
//
// The window runs on the offscreen platform. Times are the median of
// KAVRELL_BENCH_ROUNDS rounds (5 unless set); every round opens the archive afresh,
// outside the timed part. The archive is captured once, in a temporary folder, as the
// capture command does.
#include <QAbstractItemView>
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "desktop/shell/views/MainQueueBinding.h"
#include "platform/Dispatch.h"
#include "processing/testing/CaptureDriver.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFlatFiles = 20000;

size_t rounds() { return size_t(std::max<uint64_t>(environmentSize("KAVRELL_BENCH_ROUNDS", 5), 1)); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double timed(const std::function<void()>& prepare, const std::function<void()>& work,
             const std::function<void()>& after) {
  std::vector<double> seconds;
  for (size_t n = 0; n < rounds(); ++n) {
    prepare();
    const auto start = Clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    after();
  }
  return median(seconds);
}

std::string makeFlatArchive(const BenchFolder& folder) {
  std::filesystem::create_directories(folder.at("flat-tree/flat"));
  for (size_t n = 1; n <= kFlatFiles; ++n) std::ofstream(folder.at("flat-tree/flat/file " + std::to_string(n) + ".txt")) << n;
  registerLayerCatalog();
  auto package = RepositoryPackage::makeCreatingRepository("flat.varnia", folder.path());
  package->prepareWithMode(PreparationMode::kCreateArchive);
  package->finish();
  package->close();
  auto result = testing::captureFolder(folder.at("flat.varnia"), folder.at("flat-tree"));
  if (!result.layer || result.softException) {
    std::fprintf(stderr, "the capture did not complete\n");
    std::exit(2);
  }
  return folder.at("flat.varnia");
}

RepositoryPackage::Ref openForBrowsing(const std::string& path) {
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->prepareWithMode(PreparationMode::kRestore);
  return package;
}

FullyQualifiedIdentifierRef flatFolderIdentifier(const std::string& archive) {
  auto package = openForBrowsing(archive);
  auto root = package->layerSet()->compositeLayersFrom(0, int64_t(package->layerSet()->count()) - 1, false);
  std::shared_ptr<LayerContainerNode> node = root;
  for (int level = 0; level < 2 && node; ++level) {  // owner, volume
    auto nodes = node->subnodes()->alphabeticalNodes();
    node = nodes.empty() ? nullptr : std::dynamic_pointer_cast<LayerContainerNode>(nodes.front());
  }
  std::shared_ptr<LayerContainerNode> flat;
  if (!node) return nullptr;
  node->resolvedDetails();
  for (const auto& sub : node->subnodes()->alphabeticalNodes())
    if (sub->name() == "flat") flat = std::dynamic_pointer_cast<LayerContainerNode>(sub);
  auto identifier = flat ? flat->fullyQualifiedIdentifier() : nullptr;
  package->close();
  return identifier;
}

void waitUntil(const std::function<bool()>& done) {
  while (!done()) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::yield();
  }
}

void loadContainer(ItemBrowserContainer& container) {
  container.loadChildrenWaiting(std::chrono::seconds(600));
  waitUntil([&] {
    drainMainQueue();
    return container.childLoadState() == ItemBrowserContainer::kLoaded;
  });
  drainMainQueue();
}

// The model alone: browse into the folder and load it.
double modelLoad(const std::string& archive, const FullyQualifiedIdentifierRef& identifier) {
  std::shared_ptr<BrowserDataModel> model;
  RepositoryPackage::Ref package;
  return timed(
      [&] {
        package = openForBrowsing(archive);
        model = BrowserDataModel::make(std::make_shared<RepositoryViewCriteria>());
        model->didOpenRepository(package);
      },
      [&] {
        model->setItemBrowserRootToNodeID(identifier);
        loadContainer(*model->itemBrowserRoot());
      },
      [&] {
        model->willCloseRepository();
        drainMainQueue();
        model.reset();
        package->close();
      });
}

// The window: built with its browser in the list view, the archive relayed, the folder
// entered, until the list holds every row and the window has been painted.
double windowOpen(const std::string& archive, const FullyQualifiedIdentifierRef& identifier, size_t& rows) {
  RepositoryPackage::Ref package;
  std::shared_ptr<RepositoryWindowController> controller;
  return timed(
      [&] { package = openForBrowsing(archive); },
      [&] {
        RepositoryWindowController::Document document;
        document.repository = [&package] { return package; };
        controller = RepositoryWindowController::make(document, {}, {});
        auto* window = new RepositoryWindow(*controller);
        controller->keepWindow(window, [window] { delete window; });
        auto items = ItemBrowserView::makeController(controller->dataModel());
        controller->setItemBrowserController(items);
        auto* browser = new ItemBrowserView(items);
        window->setBrowserWidget(browser);
        controller->windowDidLoad();
        items->setViewIndex(ItemBrowserControllerModel::kListView);
        items->setRootItemID(identifier);
        window->show();
        QAbstractItemView* list = browser->listView();
        waitUntil([&] {
          drainMainQueue();
          return list->model() != nullptr && size_t(list->model()->rowCount(list->rootIndex())) >= kFlatFiles;
        });
        rows = size_t(list->model()->rowCount(list->rootIndex()));
        window->repaint();
        QApplication::processEvents();
      },
      [&] {
        controller->windowWillClose();
        controller.reset();
        drainMainQueue();
        QApplication::processEvents();
        package->close();
      });
}

}  // namespace
}  // namespace kavrell::bench

int main(int argc, char** argv) {
  using namespace kavrell;
  using namespace kavrell::bench;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  MainQueueBinding binding;
  BenchFolder folder("repository-window");
  const std::string archive = makeFlatArchive(folder);
  const auto identifier = flatFolderIdentifier(archive);
  if (!identifier) {
    std::fprintf(stderr, "the folder of the archive was not found\n");
    return 2;
  }
  const double model = modelLoad(archive, identifier);
  size_t rows = 0;
  const double window = windowOpen(archive, identifier, rows);
  if (rows != kFlatFiles) std::printf("the list shows %zu rows, not %zu\n", rows, kFlatFiles);
  const double ratio = model > 0 ? window / model : 0;
  std::printf("%-52s window %10.3f s  model %10.3f s  ratio %5.2f (goal at most 3.0)%s\n",
              "opening a window on a folder of 20,000 files", window, model, ratio, ratio <= 3.0 ? "" : "  OVER");
  return 0;
}
