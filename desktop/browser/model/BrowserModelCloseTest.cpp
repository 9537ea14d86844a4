// Closing a model while its background readers work: a loader of a folder of 20,000
// files showing "Collating…", a name search of the whole tree and a layer-membership
// scan. Closing returns, and afterwards no open lock is held, no search or membership
// thread is left and the loader's late hand-over changes nothing. A loader that starts
// once closing has begun finds the model not open and reads nothing.
// Only hangs fail these tests: each step has a generous limit (a stuck close ends the
// process with a message); nothing here is timed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/LayerMembershipScanner.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchScanner.h"
#include "desktop/browser/model/testing/HangGuard.h"
#include "desktop/browser/model/testing/ModelWalk.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

constexpr size_t kFlatFiles = 20000;
constexpr int kLayers = 6;
constexpr auto kHangLimit = std::chrono::seconds(300);


// The names of this process's threads.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

// Whether a thread of that name shows up within the limit (a thread names itself once
// it runs).
bool threadAppears(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (threadNames().count(name) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a thread of that name is left once the limit has passed (threads end shortly
// after they are joined; the wait only covers that).
bool threadRemains(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (threadNames().count(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class BrowserModelCloseTest : public ::testing::Test {
 protected:
  // One archive for the suite: the folder "flat" of 20,000 files and an item that
  // changes in every one of six layers.
  static void SetUpTestSuite() {
    registerLayerCatalog();
    run_ = new ProgramRun;
    tree_ = run_->at("tree");
    writeFlatFolder(tree_ + "/flat", kFlatFiles);
    archive_ = run_->at("close.varnia");
    ASSERT_TRUE(run_->run({"create", archive_}).exitedWith(0));
    for (int layer = 0; layer < kLayers; ++layer) {
      std::ofstream(tree_ + "/item.txt") << std::string(size_t(layer) + 1, 'x');
      ASSERT_TRUE(run_->run({"capture", archive_, tree_}).exitedWith(0));
    }
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }

  void SetUp() override {
    criteria_ = std::make_shared<RepositoryViewCriteria>();
    criteria_->setShowInvisibleItems(true);
    model_ = BrowserDataModel::make(criteria_);
    package_ = openArchiveForBrowsing(archive_);
    model_->didOpenRepository(package_);
    flat_ = ModelWalk().findFolder(model_->itemBrowserRoot(), "flat");
    ASSERT_NE(flat_, nullptr);
    ASSERT_EQ(flat_->childLoadState(), ItemBrowserContainer::kNotLoaded);
  }

  void TearDown() override {
    {
      HangGuard guard("freeing the model", kHangLimit);
      flat_.reset();
      model_.reset();
    }
    if (package_) package_->close();
  }

  void close() {
    HangGuard guard("closing the model", kHangLimit);
    model_->willCloseRepository();
  }

  static ProgramRun* run_;
  static std::string tree_;
  static std::string archive_;
  std::shared_ptr<RepositoryViewCriteria> criteria_;
  std::shared_ptr<BrowserDataModel> model_;
  RepositoryPackage::Ref package_;
  std::shared_ptr<ItemBrowserContainer> flat_;
};

ProgramRun* BrowserModelCloseTest::run_ = nullptr;
std::string BrowserModelCloseTest::tree_;
std::string BrowserModelCloseTest::archive_;

TEST_F(BrowserModelCloseTest, CloseWhileLoaderSearchAndMembershipWorkReturnsAndEveryWorkerEnds) {
  // The loader runs on past its wait: the folder shows its placeholder meanwhile.
  flat_->loadChildrenWaiting(std::chrono::nanoseconds(0));
  EXPECT_NE(flat_->childLoadState(), ItemBrowserContainer::kNotLoaded);

  criteria_->setSearchString("7");
  auto scanner = model_->searchScanner();
  scanner->startSearch();
  EXPECT_TRUE(model_->isSearching());

  auto item = ModelWalk().findFolder(model_->itemBrowserRoot(), "flat");
  ASSERT_NE(item, nullptr);
  auto membership = LayerMembership::scanMembershipForItem(item->likeItemIdentifier(), model_->layerMembershipScanner());
  EXPECT_TRUE(threadAppears(SearchScanner::kThreadLabel));
  EXPECT_TRUE(threadAppears(LayerMembershipScanner::kThreadLabel));

  close();

  EXPECT_EQ(model_->state(), BrowserDataModel::kClosed);
  EXPECT_EQ(model_->lockCount(), 0u);
  EXPECT_FALSE(model_->isSearching());
  EXPECT_FALSE(threadRemains(SearchScanner::kThreadLabel));
  EXPECT_FALSE(threadRemains(LayerMembershipScanner::kThreadLabel));
  // A hand-over that the loader left for the main queue finds the model closed.
  drainMainQueue();
  EXPECT_TRUE(flat_->dirNodes().empty());
  EXPECT_TRUE(flat_->fileNodes().empty());
  for (const auto& child : flat_->loadedChildNodes()) EXPECT_TRUE(child->isPlaceholder());
  EXPECT_EQ(model_->itemBrowserRoot(), nullptr);
  scanner.reset();
}

TEST_F(BrowserModelCloseTest, CloseWhileTheFolderLoadsPartWayReturnsEveryTime) {
  // The same race, closing at different points of the loader's walk (the pauses only
  // spread the moments; nothing depends on their length).
  for (int pause : {0, 1, 5, 20}) {
    SCOPED_TRACE("pause " + std::to_string(pause) + " ms");
    if (pause != 0) {
      TearDown();
      SetUp();
    }
    flat_->loadChildrenWaiting(std::chrono::nanoseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    close();
    EXPECT_EQ(model_->lockCount(), 0u);
    drainMainQueue();
  }
}

TEST_F(BrowserModelCloseTest, ALoaderThatStartsAfterClosingBeganReadsNothing) {
  // Every worker of the global queue waits, so the folder's loader stays queued until
  // closing has begun; a lock of our own keeps the model closing meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto global = DispatchQueue::global();
  for (unsigned n = 0; n < DispatchQueue::kDefaultConcurrentWidth; ++n) global.async([released] { released.wait(); });
  flat_->loadChildrenWaiting(std::chrono::nanoseconds(0));
  ASSERT_EQ(flat_->childLoadState(), ItemBrowserContainer::kLoadingWithPlaceholder);

  auto held = model_->aquireLock();
  std::thread helper([&] {
    while (model_->state() != BrowserDataModel::kClosing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    // Once the queue's workers are free, the loader runs in the closing model.
    std::promise<void> ran;
    global.async([&ran] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.reset();
  });
  close();
  helper.join();
  drainMainQueue();

  EXPECT_EQ(model_->lockCount(), 0u);
  EXPECT_TRUE(flat_->dirNodes().empty());
  EXPECT_TRUE(flat_->fileNodes().empty());
  EXPECT_NE(flat_->childLoadState(), ItemBrowserContainer::kLoaded);
}

}  // namespace
}  // namespace kavrell::testing
