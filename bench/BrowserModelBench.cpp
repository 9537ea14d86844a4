// The archive browser's model against bare walks of the same composite, in one run, each
// figure printed as a ratio beside its goal:
// - loading a folder of 20,000 files into its container, against a bare walk of the same
//   composite node (its subnodes and its resolved details' file list): goal at most 2;
// - searching 100,000 items for a name, against a bare walk that matches every name of
//   the composite with the same criteria: goal at most 1.5; once for a name found in
//   most folders and once for a name found nowhere (the search then reads every name);
// - the layer membership of one item over 51 layers, against building the 51 composites
//   the scan needs alone: goal at most 1.3; a second line compares it with those
//   composites plus the item's look-ups in each layer (what the scan itself must read);
// - the resident memory that a fully loaded 100,000-item tree adds, against a bare walk
//   that holds the same layer nodes: goal at most 1.5. Each side runs in a child process
//   of its own (this program, started again with "--rss model" or "--rss bare"), which
//   prints the growth of its VmRSS over the work.
// "--membership" runs the membership comparison alone.
// Times are the median of KAVRELL_BENCH_ROUNDS rounds (5 unless set; ten times as many for
// the membership's few milliseconds); every round works on a composite built afresh,
// outside the timed part. Memory is the median of three runs of each side. The archives are captured once, in a
// temporary folder, as the capture command does.
#include <sys/wait.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/LayerMembershipScanner.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchScanner.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "processing/testing/CaptureDriver.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFlatFiles = 20000;
constexpr size_t kTreeFolders = 100;
constexpr size_t kTreeFilesPerFolder = 999;  // 100 folders of 999 files: 100,000 items
constexpr int kMembershipLayers = 51;
// A needle found in most folders (the search settles a folder at its first match) and
// one found nowhere (the search reads every name, as the bare walk does).
const char* const kCommonNeedle = "7";
const char* const kMissingNeedle = "no such name";

size_t rounds() { return size_t(std::max<uint64_t>(environmentSize("KAVRELL_BENCH_ROUNDS", 5), 1)); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds of `work` per round, the median; `prepare` runs before each round, untimed.
// Work of a few milliseconds takes `factor` times as many rounds.
double timed(const std::function<void()>& prepare, const std::function<void()>& work, size_t factor = 1) {
  std::vector<double> seconds;
  for (size_t n = 0; n < rounds() * factor; ++n) {
    prepare();
    const auto start = Clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(seconds);
}

void report(const char* what, double model, double bare, double goal, const char* unit) {
  const double ratio = bare > 0 ? model / bare : 0;
  std::printf("%-52s model %10.3f %s  bare %10.3f %s  ratio %5.2f (goal at most %.1f)%s\n", what, model, unit, bare, unit,
              ratio, goal, ratio <= goal ? "" : "  OVER");
  std::fflush(stdout);
}

// ---- Archives ----

void writeFiles(const std::string& folder, size_t count) {
  std::filesystem::create_directories(folder);
  for (size_t n = 1; n <= count; ++n) {
    std::ofstream(folder + "/file " + std::to_string(n) + ".txt") << n;
  }
}

std::string makeArchive(const BenchFolder& folder, const std::string& name) {
  registerLayerCatalog();
  auto package = RepositoryPackage::makeCreatingRepository(name, folder.path());
  package->prepareWithMode(PreparationMode::kCreateArchive);
  package->finish();
  package->close();
  return folder.at(name);
}

void capture(const std::string& archive, const std::string& tree) {
  auto result = testing::captureFolder(archive, tree);
  if (!result.layer || result.softException) {
    std::fprintf(stderr, "the capture of %s did not complete\n", tree.c_str());
    std::exit(2);
  }
}

// The archives of the run, made in the temporary folder.
struct Archives {
  BenchFolder folder{"browser-model"};
  std::string flat;        // one folder "flat" of 20,000 files
  std::string tree;        // 100 folders of 999 files
  std::string layers;      // 51 layers; the file "item.txt" changes in every other one
};

void makeMembershipArchive(Archives& archives) {
  const BenchFolder& folder = archives.folder;
  writeFiles(folder.at("layers-tree/stable"), 50);
  archives.layers = makeArchive(folder, "layers.varnia");
  for (int layer = 0; layer < kMembershipLayers; ++layer) {
    if (layer % 2 == 0) std::ofstream(folder.at("layers-tree/item.txt")) << std::string(size_t(layer) + 1, 'x');
    capture(archives.layers, folder.at("layers-tree"));
  }
}

void makeArchives(Archives& archives) {
  const BenchFolder& folder = archives.folder;
  writeFiles(folder.at("flat-tree/flat"), kFlatFiles);
  archives.flat = makeArchive(folder, "flat.varnia");
  capture(archives.flat, folder.at("flat-tree"));

  for (size_t d = 0; d < kTreeFolders; ++d) writeFiles(folder.at("big-tree/folder " + std::to_string(d)), kTreeFilesPerFolder);
  archives.tree = makeArchive(folder, "tree.varnia");
  capture(archives.tree, folder.at("big-tree"));
  makeMembershipArchive(archives);
}

RepositoryPackage::Ref openForBrowsing(const std::string& path) {
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->prepareWithMode(PreparationMode::kRestore);
  return package;
}

// ---- Bare walks ----

// The composite's node at `names` below the single volume (owner, volume, then names).
std::shared_ptr<LayerContainerNode> folderBelowVolume(const std::shared_ptr<LayerRoot>& root,
                                                      const std::vector<std::string>& names) {
  std::shared_ptr<LayerContainerNode> node = root;
  for (int level = 0; level < 2 && node; ++level) {
    auto nodes = node->subnodes()->alphabeticalNodes();
    node = nodes.empty() ? nullptr : std::dynamic_pointer_cast<LayerContainerNode>(nodes.front());
  }
  for (const auto& name : names) {
    if (!node) break;
    node->resolvedDetails();
    std::shared_ptr<LayerContainerNode> next;
    for (const auto& sub : node->subnodes()->alphabeticalNodes()) {
      if (sub->name() == name) next = std::dynamic_pointer_cast<LayerContainerNode>(sub);
    }
    node = next;
  }
  return node;
}

// What a container's loader reads: the subnodes and the resolved details' file list, in
// the lists' own order.
size_t bareLoad(LayerContainerNode& node, std::vector<LayerNodeRef>* kept = nullptr) {
  size_t count = 0;
  auto details = node.resolvedDetails();
  for (const auto& sub : node.subnodes()->unorderedNodes()) {
    ++count;
    if (kept) kept->push_back(sub);
  }
  if (auto files = details ? details->fileList() : nullptr) {
    for (const auto& file : files->unorderedNodes()) {
      ++count;
      if (kept) kept->push_back(file);
    }
  }
  return count;
}

// Every container of the tree read as a loader reads it; `visit` sees every node.
void bareWalk(const std::shared_ptr<LayerContainerNode>& top, const std::function<void(const LayerNodeRef&)>& visit) {
  std::vector<std::shared_ptr<LayerContainerNode>> pending = {top};
  while (!pending.empty()) {
    auto node = pending.back();
    pending.pop_back();
    auto details = node->resolvedDetails();
    for (const auto& sub : node->subnodes()->unorderedNodes()) {
      visit(sub);
      if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(sub)) pending.push_back(container);
    }
    if (auto files = details ? details->fileList() : nullptr) {
      for (const auto& file : files->unorderedNodes()) visit(file);
    }
  }
}


// ---- The model ----

std::shared_ptr<BrowserDataModel> openModel(const std::string& archive, std::shared_ptr<RepositoryViewCriteria> criteria) {
  auto model = BrowserDataModel::make(std::move(criteria));
  model->didOpenRepository(openForBrowsing(archive));
  return model;
}

void closeModel(std::shared_ptr<BrowserDataModel>& model) {
  auto repository = model->repository();
  model->willCloseRepository();
  drainMainQueue();
  model.reset();
  if (repository) repository->close();
}

// Loads the container as a view asks for it, waiting for the whole load, then runs what
// it left for the main queue.
void loadContainer(ItemBrowserContainer& container) {
  container.loadChildrenWaiting(std::chrono::seconds(600));
  while (container.childLoadState() != ItemBrowserContainer::kLoaded) {
    drainMainQueue();
    std::this_thread::yield();
  }
  drainMainQueue();
}

// Every container of the model's tree loaded; answers the number of nodes.
size_t loadEverything(BrowserDataModel& model) {
  size_t nodes = 0;
  std::vector<std::shared_ptr<ItemBrowserContainer>> pending = {model.itemBrowserRoot()};
  while (!pending.empty()) {
    auto container = pending.back();
    pending.pop_back();
    loadContainer(*container);
    for (const auto& child : container->loadedChildNodes()) {
      ++nodes;
      if (auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) pending.push_back(sub);
    }
  }
  return nodes;
}

// ---- The four comparisons ----

// Browsing into the folder and loading it, from a composite that has not read the
// folder's record yet: the bare side looks the folder up by its identifier, reads its
// details and walks both lists; the model browses it (its node is made, which reads the
// record) and loads its children.
void compareLoading(const Archives& archives) {
  FullyQualifiedIdentifierRef identifier;
  {
    auto finding = openForBrowsing(archives.flat);
    auto root = finding->layerSet()->compositeLayersFrom(0, int64_t(finding->layerSet()->count()) - 1, false);
    identifier = folderBelowVolume(root, {"flat"})->fullyQualifiedIdentifier();
    finding->close();
  }
  std::shared_ptr<LayerRoot> bareRoot;
  std::shared_ptr<BrowserDataModel> model;
  RepositoryPackage::Ref package;
  size_t bareCount = 0, modelCount = 0;
  const double bare = timed(
      [&] {
        bareRoot.reset();
        if (package) package->close();
        package = openForBrowsing(archives.flat);
        bareRoot = package->layerSet()->compositeLayersFrom(0, int64_t(package->layerSet()->count()) - 1, false);
      },
      [&] {
        auto folder = std::dynamic_pointer_cast<LayerContainerNode>(bareRoot->nodeIdentifiedBy(identifier));
        bareCount = bareLoad(*folder);
      });
  bareRoot.reset();
  package->close();
  const double loaded = timed(
      [&] {
        if (model) closeModel(model);
        model = openModel(archives.flat, std::make_shared<RepositoryViewCriteria>());
      },
      [&] {
        model->setItemBrowserRootToNodeID(identifier);
        auto folder = model->itemBrowserRoot();
        loadContainer(*folder);
        modelCount = folder->countOfLoadedChildNodes();
      });
  closeModel(model);
  if (bareCount != kFlatFiles || modelCount != kFlatFiles) {
    std::printf("loading: %zu bare and %zu loaded children, not %zu\n", bareCount, modelCount, kFlatFiles);
  }
  report("loading a folder of 20,000 files", loaded, bare, 2.0, "s");
}

void compareSearching(const Archives& archives, const char* needle, const char* what) {
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  criteria->setSearchString(needle);
  std::shared_ptr<LayerRoot> bareRoot;
  RepositoryPackage::Ref package;
  size_t bareMatches = 0, bareNodes = 0;
  const double bare = timed(
      [&] {
        bareRoot.reset();
        if (package) package->close();
        package = openForBrowsing(archives.tree);
        bareRoot = package->layerSet()->compositeLayersFrom(0, int64_t(package->layerSet()->count()) - 1, false);
      },
      [&] {
        bareMatches = bareNodes = 0;
        bareWalk(bareRoot, [&](const LayerNodeRef& node) {
          ++bareNodes;
          if (criteria->searchMatches(node->displayName().value_or(""))) ++bareMatches;
        });
      });
  bareRoot.reset();
  package->close();
  std::shared_ptr<BrowserDataModel> model;
  bool exhausted = false;
  NotificationCenter::Observer observer = 0;
  const double searched = timed(
      [&] {
        if (model) {
          model->notificationCenter()->removeObserver(observer);
          closeModel(model);
        }
        model = openModel(archives.tree, criteria->copy());
        exhausted = false;
        observer = model->notificationCenter()->addObserver(
            BrowserDataModel::kSearchDidUpdateNotification, model->notificationObject(), [&](const Notification& notice) {
              auto found = notice.userInfo.find("exhausted");
              if (found != notice.userInfo.end() && found->second.boolValue()) exhausted = true;
            });
      },
      [&] {
        model->searchScanner()->startSearch();
        while (!exhausted) {
          drainMainQueue();
          std::this_thread::yield();
        }
      });
  model->notificationCenter()->removeObserver(observer);
  closeModel(model);
  std::printf("searching: %zu nodes walked, %zu names match \"%s\"\n", bareNodes, bareMatches, needle);
  report(what, searched, bare, 1.5, "s");
}

void compareMembership(const Archives& archives) {
  RepositoryPackage::Ref package;
  FullyQualifiedIdentifierRef item;
  auto composites = [&](bool lookUp) {
    auto layers = package->layerSet()->layers();
    // Newest first, in the scan's order.
    for (size_t layer = layers.size(); layer-- > 0;) {
      auto own = layers[layer]->layerRoot();
      auto composite = package->layerSet()->compositeLayersFrom(0, int64_t(layer), false);
      if (lookUp && !own->nodeIdentifiedBy(item)) composite->nodeIdentifiedBy(item);
    }
  };
  {
    auto finding = openForBrowsing(archives.layers);
    auto root = finding->layerSet()->compositeLayersFrom(0, int64_t(finding->layerSet()->count()) - 1, false);
    for (const auto& file : folderBelowVolume(root, {})->resolvedDetails()->fileList()->alphabeticalNodes()) {
      if (file->name() == "item.txt") item = file->fullyQualifiedIdentifier();
    }
    finding->close();
  }
  // Each round reads the layers afresh, as a newly opened model does.
  auto reopen = [&] {
    if (package) package->close();
    package = openForBrowsing(archives.layers);
  };
  const double bare = timed(reopen, [&] { composites(false); }, 10);
  const double lookedUp = timed(reopen, [&] { composites(true); }, 10);
  package->close();
  std::shared_ptr<BrowserDataModel> model;
  std::shared_ptr<LayerMembership> membership;
  const double scanned = timed(
      [&] {
        if (model) closeModel(model);
        membership.reset();
        model = openModel(archives.layers, std::make_shared<RepositoryViewCriteria>());
        model->layerMembershipScanner();
      },
      [&] {
        membership = LayerMembership::scanMembershipForItem(item, model->layerMembershipScanner());
        while (!membership->complete()) {
          drainMainQueue();
          std::this_thread::yield();
        }
      },
      10);
  std::printf("membership: item in %zu of %d layers\n", membership->layerExistence() ? membership->layerExistence()->count() : 0,
              kMembershipLayers);
  membership.reset();
  closeModel(model);
  report("membership of one item over 51 layers", scanned, bare, 1.3, "s");
  report("  the same against composites and the item's look-ups", scanned, lookedUp, 1.3, "s");
}

// ---- Memory, in child processes ----

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child's side: prints the growth of VmRSS over the work, in KiB.
int measureResident(const std::string& side, const std::string& archive) {
  registerLayerCatalog();
  auto package = openForBrowsing(archive);
  const long before = residentKiB();
  size_t nodes = 0;
  std::vector<LayerNodeRef> held;
  std::shared_ptr<BrowserDataModel> model;
  if (side == "bare") {
    auto root = package->layerSet()->compositeLayersFrom(0, int64_t(package->layerSet()->count()) - 1, false);
    bareWalk(root, [&](const LayerNodeRef& node) { held.push_back(node); });
    nodes = held.size();
    held.push_back(root);
  } else {
    model = BrowserDataModel::make(std::make_shared<RepositoryViewCriteria>());
    model->didOpenRepository(package);
    nodes = loadEverything(*model);
  }
  std::printf("%ld %zu\n", residentKiB() - before, nodes);
  std::fflush(stdout);
  std::_Exit(0);  // the measure is taken; tearing the tree down is not part of it
}

// Runs this program again for one side; answers its growth in KiB and its node count.
std::pair<long, size_t> residentOf(const std::string& side, const std::string& archive) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {-1, 0};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> arguments = {self, "--rss", side, archive};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int failed = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(pipe[0]);
  if (failed != 0) return {-1, 0};
  int status = 0;
  ::waitpid(child, &status, 0);
  long kib = -1;
  size_t nodes = 0;
  std::sscanf(text.c_str(), "%ld %zu", &kib, &nodes);
  return {kib, nodes};
}

// The median growth of three runs of one side, and its node count.
std::pair<long, size_t> medianResidentOf(const std::string& side, const std::string& archive) {
  std::vector<std::pair<long, size_t>> runs;
  for (int n = 0; n < 3; ++n) runs.push_back(residentOf(side, archive));
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

void compareResident(const Archives& archives) {
  const auto [bare, bareNodes] = medianResidentOf("bare", archives.tree);
  const auto [loaded, modelNodes] = medianResidentOf("model", archives.tree);
  std::printf("resident growth: %zu nodes held bare, %zu nodes loaded\n", bareNodes, modelNodes);
  report("resident memory of a loaded 100,000-item tree", double(loaded) / 1024, double(bare) / 1024, 1.5, "MiB");
}

}  // namespace
}  // namespace kavrell::bench

int main(int argc, char** argv) {
  using namespace kavrell::bench;
  if (argc == 4 && std::strcmp(argv[1], "--rss") == 0) return measureResident(argv[2], argv[3]);
  Archives archives;
  // "--membership" runs that comparison alone, for profiling it.
  if (argc == 2 && std::strcmp(argv[1], "--membership") == 0) {
    makeMembershipArchive(archives);
    compareMembership(archives);
    return 0;
  }
  std::printf("making the archives...\n");
  std::fflush(stdout);
  makeArchives(archives);
  compareLoading(archives);
  compareSearching(archives, kCommonNeedle, "searching 100,000 items, most folders match");
  compareSearching(archives, kMissingNeedle, "searching 100,000 items, nothing matches");
  compareMembership(archives);
  compareResident(archives);
  return 0;
}
