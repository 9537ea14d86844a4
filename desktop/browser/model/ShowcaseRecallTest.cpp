// Preview copies made by the engine's recall over an archive the built program made:
// each burst lands in its cache folder as the visible layers held it, the items are
// then recalled and weigh their copies; a recall that fails leaves them without a copy.
#include "desktop/browser/model/ShowcaseRecall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "commands/RecallCommand.h"
#include "commands/RestoreCommand.h"
#include "desktop/browser/model/QuickLookSizeLimit.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcaseLedger.h"
#include "desktop/browser/model/ShowcaseRoot.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::readFile;
namespace fs = std::filesystem;

class ShowcaseRecallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    run_ = new testing::ProgramRun();
    sample_ = new testing::SampleHistoryArchive(*run_);
  }
  static void TearDownTestSuite() {
    delete sample_;
    delete run_;
  }

  ShowcaseRecallTest() {
    fs::create_directories(folder_.at("tmp"));
    char resolved[PATH_MAX];
    ShowcaseCache::Environment environment;
    environment.temporaryFolder = ::realpath(folder_.at("tmp").c_str(), resolved);
    auto preferences = std::make_shared<WBUserPreferences>(
        std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder_.at("user"), folder_.at("local")}));
    environment.limits = std::make_shared<QuickLookSizeLimits>(preferences, environment.temporaryFolder);
    ledger_ = ShowcaseLedger::make([] { return INT64_MAX; }, [](DispatchClock::duration, DispatchBlock) {},
                                   DispatchQueue::serial("ShowcaseRecallTestRelease"));
    environment.ledger = ledger_;
    environment.templates = ShowcasePlacards::builtInSource();
    cache_ = std::make_unique<ShowcaseCache>(std::move(environment));
  }
  ~ShowcaseRecallTest() override {
    ledger_->appWillTerminate();
    ShowcaseRoot::removeRootsOfThisProcess();
  }

  // The archived file at `relative` (inside the captured tree), as a browser node gives
  // it: its identity from the composite of all layers with deleted items.
  static ShowcaseSubject archivedFile(const std::string& relative) {
    auto package = testing::openArchiveForBrowsing(sample_->archive());
    auto root = package->layerSet()->compositeLayersFrom(0, testing::SampleHistoryArchive::kLayers - 1, true);
    PlistArray list{PlistValue(std::string("*")), PlistValue(std::string("*"))};
    // The tree still exists (some items in it no longer do).
    const std::string inMount = testing::ProgramRun::itemSpecifier(sample_->tree()).substr(1) + "/" + relative;
    for (const auto& part : fs::path(inMount)) {
      if (part != "/") list.emplace_back(part.string());
    }
    auto node = RestoreCommand::convertIDToNode(list, root);
    ShowcaseSubject subject;
    subject.name = fs::path(relative).filename().string();
    subject.displayName = subject.name;
    subject.likeItemIdentifier = node->fullyQualifiedIdentifier();
    subject.dataItemIdentifier = subject.likeItemIdentifier->fullyQualifiedIdentifierByAppendingIdentifier(
        PlistValue(static_cast<int64_t>(relative.size())));
    subject.aggregateSize = 20;
    subject.isFileEntry = true;
    subject.isFile = true;
    package->close();
    return subject;
  }

  ShowcaseRecallSettings settings(int64_t first, int64_t last, bool includeDeleted = false) const {
    ShowcaseRecallSettings recall;
    recall.archive = RepositoryPathReference::referenceToPath(sample_->archive());
    recall.firstLayer = first;
    recall.lastLayer = last;
    recall.includeDeleted = includeDeleted;
    recall.verb = ShowcaseRecall::kQuickLookVerb;
    return recall;
  }

  // Recalls the burst and serves the main queue until the completion has run.
  std::optional<KLException> recall(const ShowcaseBurst& burst, const ShowcaseRecallSettings& recall) {
    bool done = false;
    std::optional<KLException> failure;
    auto command = ShowcaseRecall::recallBurst(burst, recall, [&](const std::optional<KLException>& ended) {
      failure = ended;
      done = true;
    });
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          drainMainQueue();
          return done && command->finished();
        },
        std::chrono::minutes(2)));
    return failure;
  }

  static testing::ProgramRun* run_;
  static testing::SampleHistoryArchive* sample_;
  testing::TemporaryFolder folder_{"showcase-recall-test"};
  std::shared_ptr<ShowcaseLedger> ledger_;
  std::unique_ptr<ShowcaseCache> cache_;
};

testing::ProgramRun* ShowcaseRecallTest::run_ = nullptr;
testing::SampleHistoryArchive* ShowcaseRecallTest::sample_ = nullptr;

TEST_F(ShowcaseRecallTest, ABurstLandsInItsFolderAsTheVisibleLayersHeldIt) {
  struct Case {
    int64_t first, last;
    const char* edited;
  } cases[] = {{0, 0, "one"}, {0, 1, "two, and longer"}};
  for (const auto& c : cases) {
    auto items = cache_->showcaseItemsForItems({archivedFile("docs/edit.txt"), archivedFile("docs/keep.txt")},
                                               LayerRange{static_cast<uint64_t>(c.first),
                                                          static_cast<uint64_t>(c.last - c.first + 1)},
                                               ShowcaseCache::kIntentPreview);
    auto bursts = ShowcaseCache::recallBurstsForItems(items);
    ASSERT_EQ(bursts.size(), 1u);
    auto command = ShowcaseRecall::makeCommand(bursts[0], settings(c.first, c.last));
    EXPECT_EQ(command->rootLineClassification(), ShowcaseRecall::kRootLogClassification);
    EXPECT_EQ(command->recallPath(), items[0]->cacheFolder());

    const auto failure = recall(bursts[0], settings(c.first, c.last));
    ASSERT_FALSE(failure) << c.first << "-" << c.last << ": " << failure->what();
    for (const auto& item : items) ASSERT_TRUE(item->recalled());
    EXPECT_EQ(readFile(*items[0]->previewItemURL()), c.edited) << c.first << "-" << c.last;
    EXPECT_EQ(readFile(*items[1]->previewItemURL()), "kept");
    EXPECT_EQ(items[0]->weight(), ShowcaseItem::allocatedSizeAt(items[0]->url()));
    EXPECT_GT(items[0]->weight(), 0);
    EXPECT_TRUE(ShowcaseCache::recallBurstsForItems(items).empty());
    cache_->dataModelDidClose();  // the next case's identities are new to the cache
  }
  EXPECT_EQ(ledger_->totalWeight(), [&] {
    int64_t total = 0;
    for (const auto& item : ledger_->disposableItems()) total += item->weight();
    return total;
  }());
}

TEST_F(ShowcaseRecallTest, AFailedRecallLeavesTheItemsWithoutACopy) {
  // The edited file is gone in the third layer, and deleted items are not shown.
  auto items = cache_->showcaseItemsForItems({archivedFile("docs/edit.txt")}, LayerRange{2, 1},
                                             ShowcaseCache::kIntentPreview);
  auto bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_EQ(bursts.size(), 1u);
  const auto failure = recall(bursts[0], settings(2, 2));
  ASSERT_TRUE(failure);
  EXPECT_FALSE(items[0]->recalled());
  EXPECT_FALSE(items[0]->previewItemURL());
  EXPECT_EQ(ShowcaseCache::recallBurstsForItems(items).size(), 1u);  // asked for again

  // Shown with deleted items, the last version comes back.
  ASSERT_FALSE(recall(bursts[0], settings(0, 2, true)));
  EXPECT_EQ(readFile(*items[0]->previewItemURL()), "two, and longer");
}

}  // namespace
}  // namespace kavrell
