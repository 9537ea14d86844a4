// The whole model against the program's own listing: for every layer range of real
// archives, with and without deleted items, walking every container of the model (the
// real loaders, the main queue drained by hand) shows exactly the items, kinds, sizes and
// marks that `kavrell list` prints for that range. A model that moves through the ranges
// while a folder is browsed (its loaded children merged, not rebuilt) must agree too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <memory>
#include <utility>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/ArchiveListing.h"
#include "desktop/browser/model/testing/ModelWalk.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// What a window shows: which kinds of items the criteria let through.
struct View {
  bool deleted = false;
  bool excluded = false;
  bool invisible = true;
  std::string describe() const {
    return std::string(deleted ? "deleted" : "no deleted") + ", " + (excluded ? "excluded" : "no excluded") + ", " +
           (invisible ? "invisible" : "no invisible");
  }
};

using Range = std::pair<int64_t, int64_t>;  // layers as the program numbers them, from 1

std::vector<Range> everyRange(int64_t layers) {
  std::vector<Range> ranges;
  for (int64_t first = 1; first <= layers; ++first) {
    for (int64_t last = first; last <= layers; ++last) ranges.emplace_back(first, last);
  }
  return ranges;
}

// Sizes both sides mean the same by: files always; captured folders when the range starts
// at the first layer (only then does a folder's recorded size describe the composite);
// owners, volumes and placeholders never (the listing shows a volume's capacity).
ArchiveListing comparable(const ArchiveListing& listing, bool fromFirstLayer) {
  ArchiveListing result;
  for (const auto& [path, items] : listing.folders()) {
    std::vector<ListedItem> kept = items;
    for (auto& item : kept) {
      const bool sized = item.kind == "file" || (item.kind == "directory" && fromFirstLayer);
      if (!sized) item.size.reset();
    }
    result.addFolder(path, std::move(kept));
  }
  return result;
}

bool invisibleOnLinux(const ListedItem& item) { return item.name.starts_with("."); }

// The folders at and below `top` (by composite path).
ArchiveListing subtree(const ArchiveListing& listing, const std::string& top) {
  ArchiveListing result;
  for (const auto& [path, items] : listing.folders()) {
    if (path == top || path.starts_with(top + "/")) result.addFolder(path, items);
  }
  return result;
}

class BrowserModelOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  std::shared_ptr<BrowserDataModel> openModel(const std::string& archive, const View& view) {
    auto criteria = std::make_shared<RepositoryViewCriteria>();
    criteria->setShowDeletedItems(view.deleted);
    criteria->setShowExcludedItems(view.excluded);
    criteria->setShowInvisibleItems(view.invisible);
    auto model = BrowserDataModel::make(criteria);
    model->didOpenRepository(openArchiveForBrowsing(archive));
    return model;
  }

  static void close(const std::shared_ptr<BrowserDataModel>& model) {
    auto repository = model->repository();
    model->willCloseRepository();
    if (repository) repository->close();
  }

  // The program's listing, asked once per archive, range and kinds of items.
  ArchiveListing expected(const std::string& archive, Range range, const View& view) {
    const auto key = std::make_tuple(archive, range.first, range.second, view.deleted, view.excluded);
    auto known = listings_.find(key);
    if (known == listings_.end()) {
      known = listings_
                  .emplace(key, ArchiveListing::ofArchive(run_, archive, range.first, range.second, view.deleted,
                                                          view.excluded))
                  .first;
    }
    ArchiveListing listing = known->second;
    if (!view.invisible) listing = listing.without(invisibleOnLinux);
    return comparable(listing, range.first == 1);
  }

  ArchiveListing walked(const std::shared_ptr<ItemBrowserContainer>& top, Range range) {
    const ModelWalkResult result = ModelWalk().walk(top);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.closed);
    return comparable(result.listing, range.first == 1);
  }

  // A fresh model for each range, walked from the composite's top.
  void expectEveryRangeFromTheTop(const std::string& archive, int64_t layers, const View& view) {
    for (const Range& range : everyRange(layers)) {
      SCOPED_TRACE("layers " + std::to_string(range.first) + "-" + std::to_string(range.second) + ", " + view.describe());
      auto model = openModel(archive, view);
      model->setFirstLayer(range.first - 1, range.second - 1);
      const ArchiveListing want = expected(archive, range, view);
      const ArchiveListing got = walked(model->itemBrowserRoot(), range);
      EXPECT_EQ(got, want) << ArchiveListing::difference(want, got);
      close(model);
    }
  }

  // One model browsing `folder` (a real path that every layer holds) moves through every
  // range, forwards and back; after each move the browsed folder's tree, merged from the
  // previous range's, equals the listing.
  void expectRangeChangesMerge(const std::string& archive, int64_t layers, const std::string& folder, const View& view) {
    auto model = openModel(archive, view);
    ModelWalk().walk(model->itemBrowserRoot());
    std::shared_ptr<ItemBrowserContainer> browsed;
    std::vector<std::shared_ptr<ItemBrowserContainer>> pending = {model->itemBrowserRoot()};
    const std::string name = std::filesystem::path(folder).filename().string();
    while (!pending.empty() && !browsed) {
      auto container = pending.back();
      pending.pop_back();
      for (const auto& child : container->loadedChildNodes()) {
        auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
        if (!sub) continue;
        if (sub->name() == name && !sub->isStrut()) browsed = sub;
        pending.push_back(sub);
      }
    }
    ASSERT_NE(browsed, nullptr) << folder;
    model->setItemBrowserRootToNodeID(browsed->likeItemIdentifier());
    const auto root = model->itemBrowserRoot();
    const std::string path = root->compositePath();
    std::vector<Range> ranges = everyRange(layers);
    ranges.insert(ranges.end(), ranges.rbegin(), ranges.rend());
    for (const Range& range : ranges) {
      SCOPED_TRACE("moved to layers " + std::to_string(range.first) + "-" + std::to_string(range.second) + ", " +
                   view.describe());
      model->setFirstLayer(range.first - 1, range.second - 1);
      drainMainQueue();
      EXPECT_EQ(model->itemBrowserRoot(), root) << "the browsed folder exists in every range and keeps its node";
      const ArchiveListing want = subtree(expected(archive, range, view), path);
      const ArchiveListing got = walked(model->itemBrowserRoot(), range);
      EXPECT_EQ(got, want) << ArchiveListing::difference(want, got);
    }
    close(model);
  }

  ProgramRun run_;
  std::map<std::tuple<std::string, int64_t, int64_t, bool, bool>, ArchiveListing> listings_;
};

TEST_F(BrowserModelOracleTest, SampleHistoryEveryRangeFromTheTop) {
  SampleHistoryArchive sample(run_);
  for (const View& view : {View{.deleted = false}, View{.deleted = true}, View{.deleted = true, .excluded = true},
                           View{.deleted = false, .invisible = false}}) {
    expectEveryRangeFromTheTop(sample.archive(), SampleHistoryArchive::kLayers, view);
  }
}

TEST_F(BrowserModelOracleTest, SampleHistoryRangeChangesMergeTheBrowsedFolder) {
  SampleHistoryArchive sample(run_);
  for (const View& view : {View{.deleted = false}, View{.deleted = true}}) {
    expectRangeChangesMerge(sample.archive(), SampleHistoryArchive::kLayers, sample.tree(), view);
  }
}

TEST_F(BrowserModelOracleTest, RandomHistoriesEveryRange) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ProgramRun run;
    const RandomHistoryShape shape{.seed = seed, .layers = 4, .items = 60, .changesPerLayer = 14};
    RandomHistory history(run, shape);
    for (const View& view : {View{.deleted = false}, View{.deleted = true}}) {
      expectEveryRangeFromTheTop(history.archive(), shape.layers, view);
      expectRangeChangesMerge(history.archive(), shape.layers, history.tree(), view);
    }
  }
}

}  // namespace
}  // namespace kavrell::testing
