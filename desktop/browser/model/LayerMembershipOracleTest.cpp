// Layer membership of archives the built program made from seeded random histories,
// against oracles that do not ask the scanner's trees: the layers an item was captured
// in are those whose own listing (`kavrell list -r k-k`) shows it, and the layers it
// exists in are those whose capture saw it (folders turned into files and back among them).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/LayerMembershipScanner.h"
#include "desktop/browser/model/LayerMembershipSource.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/ArchiveListing.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"
#include "desktop/browser/model/testing/MembershipCompletion.h"

namespace kavrell {

static void PrintTo(const IndexSet& set, std::ostream* out) { *out << set.description(); }

namespace {

using namespace std::chrono_literals;
using testing::ArchiveListing;
using testing::ProgramRun;
using testing::RandomHistory;
using testing::RandomHistoryShape;

constexpr auto kHangLimit = std::chrono::seconds(120);

// Splits "a/b/c" into its names.
std::vector<std::string> namesOf(const std::string& relative) {
  std::vector<std::string> names;
  for (const auto& part : std::filesystem::path(relative)) {
    const std::string name = part.string();
    if (!name.empty() && name != "/") names.push_back(name);
  }
  return names;
}

FullyQualifiedIdentifierRef appending(FullyQualifiedIdentifierRef identifier, const std::string& relative) {
  for (const std::string& name : namesOf(relative))
    identifier = identifier->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue(name));
  return identifier;
}

// The identifier of the captured folder: its path below its volume, under whichever
// captured volume holds it.
FullyQualifiedIdentifierRef identifierOfTree(LayerSet& layers, const std::string& tree) {
  auto volume = WBVolumeInfo::volumeInfoForPath(tree);
  const std::string below = std::filesystem::path(tree).lexically_relative(volume ? volume->path() : "/").string();
  auto composite = layers.compositeAllLayers();
  for (const LayerNodeRef& node : composite->volumeNodes()) {
    auto identifier = appending(node->fullyQualifiedIdentifier(), below);
    if (composite->nodeIdentifiedBy(identifier)) return identifier;
  }
  return nullptr;
}

// The relative paths that a listing shows below the captured folder.
std::set<std::string> listedPaths(const ArchiveListing& listing, const std::string& treeName) {
  std::string top;
  for (const auto& [path, items] : listing.folders()) {
    if (path.ends_with("/" + treeName) && (top.empty() || path.size() < top.size())) top = path;
  }
  std::set<std::string> paths;
  if (top.empty()) return paths;
  for (const auto& [path, items] : listing.folders()) {
    if (path != top && !path.starts_with(top + "/")) continue;
    const std::string relative = path == top ? "" : path.substr(top.size() + 1);
    for (const auto& item : items) paths.insert(relative.empty() ? item.name : relative + "/" + item.name);
  }
  return paths;
}

// "D0 D0 F1 -": the item's kind and version in each layer, for failure messages.
std::string historyOf(const std::vector<RandomHistory::State>& states, const std::string& path) {
  std::string text;
  for (const auto& state : states) {
    auto it = state.find(path);
    text += it == state.end() ? "-" : (it->second.folder ? "D" : "F") + std::to_string(it->second.version);
    text += " ";
  }
  return text;
}

TEST(LayerMembershipOracleTest, RandomHistoriesAgreeWithPerLayerListings) {
  registerLayerCatalog();
  for (uint32_t seed : {11u, 29u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ProgramRun run;
    const RandomHistoryShape shape{.seed = seed, .layers = 5, .items = 30, .changesPerLayer = 10};
    RandomHistory history(run, shape);
    const auto& states = history.states();
    const std::string treeName = std::filesystem::path(history.tree()).filename().string();

    // The oracles, item by item.
    std::map<std::string, IndexSet> captured, existing;
    for (size_t k = 0; k < states.size(); ++k) {
      for (const auto& [path, item] : states[k]) existing[path].addIndex(k);
      const auto own = ArchiveListing::ofArchive(run, history.archive(), int64_t(k) + 1, int64_t(k) + 1, false, false);
      for (const std::string& path : listedPaths(own, treeName)) captured[path].addIndex(k);
    }
    existing["never there"];

    auto package = testing::openArchiveForBrowsing(history.archive());
    auto layers = package->layerSet();
    ASSERT_EQ(layers->count(), states.size());
    auto tree = identifierOfTree(*layers, history.tree());
    ASSERT_NE(tree, nullptr);

    auto scanner = std::make_shared<LayerMembershipScanner>(std::make_shared<LayerSetMembershipSource>(layers));
    scanner->start();
    std::map<std::string, LayerMembershipRef> memberships;
    std::vector<LayerMembershipRef> all;
    for (const auto& [path, layersOfItem] : existing) {
      memberships[path] = LayerMembership::scanMembershipForItem(appending(tree, path), scanner);
      all.push_back(memberships[path]);
    }
    testing::waitForCompletion(all, kHangLimit);
    for (const auto& [path, membership] : memberships) {
      const std::string history = historyOf(states, path);
      EXPECT_EQ(*membership->layerExistence(), existing[path]) << path << ": " << history;
      EXPECT_EQ(*membership->layerMembership(), captured[path]) << path << ": " << history;
      EXPECT_EQ(membership->hasLayers(), !existing[path].empty()) << path;
    }
    scanner->stop();
  }
}

// Through the data model, whose criteria show deleted items: the folder "turn" became a
// file in layer 1 and exists in every layer (the deleted folder the composite shows
// beside the file does not hide it); "docs/edit.txt", deleted in layer 2, was captured
// in 0 and 1. Closing the model while a scan works returns, and stops the scanner.
TEST(LayerMembershipOracleTest, TheDataModelsScannerServesItsArchive) {
  registerLayerCatalog();
  ProgramRun run;
  testing::SampleHistoryArchive sample(run);
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  criteria->setShowDeletedItems(true);
  auto model = BrowserDataModel::make(criteria);
  model->didOpenRepository(testing::openArchiveForBrowsing(sample.archive()));
  auto layers = model->repository()->layerSet();
  auto tree = identifierOfTree(*layers, sample.tree());
  ASSERT_NE(tree, nullptr);

  auto scanner = model->layerMembershipScanner();
  ASSERT_EQ(model->layerMembershipScanner(), scanner);
  auto turn = LayerMembership::scanMembershipForItem(appending(tree, "turn"), *model);
  auto edit = LayerMembership::scanMembershipForItem(appending(tree, "docs/edit.txt"), *model);
  testing::waitForCompletion({turn, edit}, kHangLimit);
  EXPECT_EQ(*turn->layerExistence(), IndexSet({0, 1, 2}));
  EXPECT_EQ(*edit->layerMembership(), IndexSet({0, 1}));
  EXPECT_EQ(*edit->layerExistence(), IndexSet({0, 1}));

  // Close while an item is being scanned: close returns and the scanner has ended.
  auto keep = LayerMembership::scanMembershipForItem(appending(tree, "docs/keep.txt"), scanner);
  model->willCloseRepository();
  EXPECT_FALSE(scanner->isRunning());
  EXPECT_EQ(model->lockCount(), 0u);
  drainMainQueue();
}

}  // namespace
}  // namespace kavrell
