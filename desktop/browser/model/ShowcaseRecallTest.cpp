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
#include "commands/RecallCommand.h"
#include "desktop/browser/model/QuickLookSizeLimit.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcaseLedger.h"
#include "desktop/browser/model/ShowcaseRoot.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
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

// Gives each test its own cache and ledger inside a temporary folder. The ledger's limit is
// INT64_MAX and its scheduler drops every block, so no trim takes a copy away while a test is
// looking at it.
class ShowcaseRecallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  ShowcaseRecallTest() {
    fs::create_directories(folder_.at("tmp"));
    char resolved[PATH_MAX];
    ShowcaseCache::Environment environment;
    // realpath resolves links in the path and returns null for a missing one, so the folder has to
    // be created first.
    environment.temporaryFolder = ::realpath(folder_.at("tmp").c_str(), resolved);
    // Both preference roots lie in the temporary folder, which keeps the limits independent of the
    // settings of whoever runs the tests.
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
    // Empties the ledger's strong list first, so items that nothing else holds delete their copies
    // while their root still exists.
    ledger_->appWillTerminate();
    ShowcaseRoot::removeRootsOfThisProcess();
  }

  // The browser nodes of the named files of the captured "docs" folder, as the model
  // shows them in its current range.
  static std::vector<ShowcaseSubject> docs(testing::OpenedBrowserModel& opened, const std::vector<std::string>& names) {
    auto folder = opened.containerAt(testing::sharedSampleHistory().tree() + "/docs");
    std::vector<ShowcaseSubject> subjects;
    if (!folder) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and do not compile in
      // a function that returns one.
      ADD_FAILURE() << "no docs folder";
      return subjects;
    }
    for (const auto& name : names) {
      auto node = testing::OpenedBrowserModel::child(folder, name);
      if (!node) {
        ADD_FAILURE() << "no " << name;
        // A missing name is left out and the rest are still collected, so the result can be
        // shorter than the list of names.
        continue;
      }
      subjects.push_back(showcaseSubjectOfNode(*node));
    }
    return subjects;
  }

  ShowcaseRecallSettings settings(int64_t first, int64_t last, bool includeDeleted = false) const {
    ShowcaseRecallSettings recall;
    recall.archive = RepositoryPathReference::referenceToPath(testing::sharedSampleHistory().archive());
    recall.firstLayer = first;
    recall.lastLayer = last;
    recall.includeDeleted = includeDeleted;
    recall.verb = ShowcaseRecall::kQuickLookVerb;
    return recall;
  }

  // Recalls the burst and serves the main queue until the completion has run.
  std::optional<KLException> recall(const ShowcaseBurst& burst, const ShowcaseRecallSettings& recall) {
    // The completion writes these two locals by reference, so this frame has to outlive it.
    bool done = false;
    std::optional<KLException> failure;
    auto command = ShowcaseRecall::recallBurst(burst, recall, [&](const std::optional<KLException>& ended) {
      failure = ended;
      done = true;
    });
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          // The reply is posted to the main queue and no event loop runs here; without draining,
          // done would stay false until the time limit.
          drainMainQueue();
          return done && command->finished();
        },
        std::chrono::minutes(2)));
    // Empty means success, so the tests write ASSERT_FALSE around a recall that should work and
    // ASSERT_TRUE around one that should fail.
    return failure;
  }

  // Declared first and so destroyed last, after the cache and the ledger that work inside it.
  testing::TemporaryFolder folder_{"showcase-recall-test"};
  std::shared_ptr<ShowcaseLedger> ledger_;
  std::unique_ptr<ShowcaseCache> cache_;
};

// Views the same two files through the first layer alone, then through the first two, and checks
// the contents, the weights and the ledger's total.
TEST_F(ShowcaseRecallTest, ABurstLandsInItsFolderAsTheVisibleLayersHeldIt) {
  testing::OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  struct Case {
    int64_t first, last;
    const char* edited;
    size_t recalls;  // items the burst asks for
  } cases[] = {{0, 0, "one", 2}, {0, 1, "two, and longer", 1}};  // the kept file's copy serves both
  // The order of the cases matters because both use cache_: "keep.txt" is recalled in the first
  // round and needs no recall in the second, which leaves only "edit.txt" in the burst.
  for (const auto& c : cases) {
    // Must come before the nodes are looked up and the settings are made, since both read the
    // model's current range.
    opened.model->setFirstLayer(c.first, c.last);
    auto items = cache_->showcaseItemsForItems(docs(opened, {"edit.txt", "keep.txt"}),
                                               opened.model->unshadedRange(), ShowcaseCache::kIntentPreview);
    ASSERT_EQ(items.size(), 2u);
    auto bursts = ShowcaseCache::recallBurstsForItems(items);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].size(), c.recalls);
    const auto recall = ShowcaseRecallSettings::forDataModel(*opened.model, ShowcaseRecall::kQuickLookVerb);
    // This command is only inspected and is not run; the recall below makes its own.
    auto command = ShowcaseRecall::makeCommand(bursts[0], recall);
    EXPECT_EQ(command->rootLineClassification(), ShowcaseRecall::kRootLogClassification);
    EXPECT_EQ(command->recallPath(), items[0]->cacheFolder());

    // The local settings named recall hide the fixture's method, hence this->.
    const auto failure = this->recall(bursts[0], recall);
    ASSERT_FALSE(failure) << c.first << "-" << c.last << ": " << failure->what();
    // Covers both items, including the one that the second round's burst leaves out.
    for (const auto& item : items) ASSERT_TRUE(item->recalled());
    EXPECT_EQ(readFile(*items[0]->previewItemURL()), c.edited) << c.first << "-" << c.last;
    EXPECT_EQ(readFile(*items[1]->previewItemURL()), "kept");
    // The weight must now be the size measured on disk, no longer the one the subject reported.
    EXPECT_EQ(items[0]->weight(), ShowcaseItem::allocatedSizeAt(items[0]->url()));
    EXPECT_GT(items[0]->weight(), 0);
    // Recalled items ask for nothing more, so no burst remains.
    EXPECT_TRUE(ShowcaseCache::recallBurstsForItems(items).empty());
  }
  // The ledger changes its total by differences; summing the listed items afresh shows whether any
  // difference was lost or counted twice.
  int64_t total = 0;
  for (const auto& item : ledger_->disposableItems()) total += item->weight();
  EXPECT_EQ(ledger_->totalWeight(), total);
}

// Lets a recall fail, checks that the item is unchanged, then repeats the same burst with settings
// that can succeed.
TEST_F(ShowcaseRecallTest, AFailedRecallLeavesTheItemsWithoutACopy) {
  testing::OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  // The node is looked up while the range still covers layers that hold the file; only the recall
  // settings move to the third layer.
  opened.model->setFirstLayer(0, 1);
  auto items = cache_->showcaseItemsForItems(docs(opened, {"edit.txt"}), LayerRange{0, 2}, ShowcaseCache::kIntentPreview);
  auto bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_EQ(bursts.size(), 1u);
  // In the third layer alone the edited file is gone, and deleted items are not shown.
  ShowcaseRecallSettings third = ShowcaseRecallSettings::forDataModel(*opened.model, ShowcaseRecall::kQuickLookVerb);
  // 0-based 2 for both ends makes the picker ask for layer 3 and nothing else.
  third.firstLayer = third.lastLayer = 2;
  ASSERT_TRUE(recall(bursts[0], third));
  // recallBurst marks items only when there was no failure, so the flag is still false and there
  // is no preview URL.
  EXPECT_FALSE(items[0]->recalled());
  EXPECT_FALSE(items[0]->previewItemURL());
  EXPECT_EQ(ShowcaseCache::recallBurstsForItems(items).size(), 1u);  // asked for again

  // Shown with deleted items, its last version comes back.
  third.includeDeleted = true;
  // The range is now layers 1 through 3, whose newest copy of the file is the text from the second
  // layer.
  third.firstLayer = 0;
  ASSERT_FALSE(recall(bursts[0], third));
  EXPECT_EQ(readFile(*items[0]->previewItemURL()), "two, and longer");
}

// Uses the cache tied to the model instead of the fixture's cache_, and follows it from the first
// request through the model's close to the removal of its folder.
TEST_F(ShowcaseRecallTest, TheModelsCacheFollowsItsRangeForgetsAtCloseAndItsFolderGoesAtQuit) {
  testing::OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  opened.model->setFirstLayer(0, 0);
  auto cache = ShowcaseCache::showcaseForDataModel(opened.model);
  // Asking again for the same model must return the same cache, not a second one with its own
  // items.
  EXPECT_EQ(ShowcaseCache::showcaseForDataModel(opened.model), cache);
  EXPECT_EQ(cache->dataModel(), opened.model);
  auto items = cache->showcaseItemsForItems(docs(opened, {"edit.txt"}), ShowcaseCache::kIntentPreview);
  ASSERT_EQ(items.size(), 1u);
  // A single item is described by its name; a larger burst would be described by its count.
  EXPECT_EQ(ShowcaseCache::descriptionWithVerb(ShowcaseRecall::kQuickLookVerb, items), "Quick Look at edit.txt");
  auto bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_FALSE(recall(bursts[0], ShowcaseRecallSettings::forDataModel(*opened.model, ShowcaseRecall::kQuickLookVerb)));
  EXPECT_EQ(readFile(*items[0]->previewItemURL()), "one");
  EXPECT_EQ(cache->knownItemCount(opened.model->unshadedRange()), 1u);

  opened.close();  // "BDMClose"
  // The test's own pointer keeps the cache usable after the close, so it can be asked whether it
  // forgot the item.
  EXPECT_EQ(cache->knownItemCount(LayerRange{0, 1}), 0u);
  // The path is noted before the removal so that its absence can be checked afterwards.
  const std::string root = cache->rootTempURL();
  ShowcaseCache::removeCacheFoldersAtQuit();
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace kavrell
