// The data model over real archives made by the built program: the layer range and its
// clamping (also when an archive comes back with fewer layers), the one change notice a
// range change posts, the browsed folder across range changes, and closing while
// background readers hold the model open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelChangeNotification.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "platform/NotificationCenter.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;

// Notices of one name on a center, kept in order.
class NoticeLog {
 public:
  // The callback captures this, so a log has to stay where it was built for as long as it is
  // registered.
  NoticeLog(NotificationCenter& center, const std::string& name) : center_(center) {
    token_ = center.addObserver(name, {}, [this](const Notification& n) { notices.push_back(n); });
  }
  // Unregisters before the vector goes away, since a later post would otherwise write into a dead
  // log. The center must still exist here, so tests declare the log after the model that owns the
  // center.
  ~NoticeLog() { center_.removeObserver(token_); }
  std::vector<Notification> notices;

 private:
  NotificationCenter& center_;
  NotificationCenter::Observer token_;
};

// The tests lean on the shape of the shared sample: three layers, and a "turn" that is a folder in
// layer 0 but a file in the range 1-2.
class BrowserDataModelTest : public ::testing::Test {
 protected:
  static std::string archive() { return testing::sharedSampleHistory().archive(); }
  static std::string tree() { return testing::sharedSampleHistory().tree(); }
};

TEST_F(BrowserDataModelTest, RangeIsClampedToTheLayersAndStoredAsMinusOneWhenItReachesTheNewest) {
  OpenedBrowserModel opened(archive());  // three layers: 0, 1, 2
  auto& model = *opened.model;
  ASSERT_EQ(model.maxLayer(), 2);
  // The first pair is what setFirstLayer is given, the second what the model must hold afterwards.
  // For {7, 0}, first comes down to 2, last may not lie before it and so becomes 2 as well, and 2
  // is the newest layer, which is stored as -1.
  struct Case {
    int64_t first, last;
    int64_t storedFirst, storedLast;
  };
  const Case cases[] = {
      {-5, 1, 0, 1},   // first below 0
      {1, 0, 1, 1},    // last before first
      {0, 2, 0, -1},   // reaching the newest layer
      {1, 20, 1, -1},  // beyond it
      {7, 0, 2, -1},   // first beyond the layers
      {0, 0, 0, 0},
      {2, -1, 2, -1},
  };
  // The cases run on one model, each starting from the range the previous one left. The last row
  // leaves (2, -1), which the checks after the loop need as their starting point.
  for (const Case& c : cases) {
    model.setFirstLayer(c.first, c.last);
    EXPECT_EQ(model.firstLayer(), c.storedFirst) << c.first << "," << c.last;
    EXPECT_EQ(model.storedLastLayer(), c.storedLast) << c.first << "," << c.last;
    // lastLayer never shows the -1: it resolves it to the newest layer, here 2.
    EXPECT_EQ(model.lastLayer(), c.storedLast == -1 ? 2 : c.storedLast);
  }
  // The stored values again change nothing and post nothing.
  NoticeLog log(*model.notificationCenter(), BrowserDataModel::kDidChangeLayersNotification);
  EXPECT_FALSE(model.setFirstLayer(2, -1));
  // 9 is cut to 2, the newest layer, and becomes -1, so the comparison with the stored range finds
  // no difference.
  EXPECT_FALSE(model.setFirstLayer(2, 9));
  EXPECT_TRUE(log.notices.empty());
}

TEST_F(BrowserDataModelTest, ARangeChangePostsOneNoticeWithTheOldRange) {
  OpenedBrowserModel opened(archive());
  auto& model = *opened.model;
  NoticeLog log(*model.notificationCenter(), BrowserDataModel::kDidChangeLayersNotification);
  EXPECT_TRUE(model.setFirstLayer(1, 1));
  // An assertion rather than an expectation, because the next line indexes the vector.
  ASSERT_EQ(log.notices.size(), 1u);
  // This refers into the first element of the log's vector. The second notice below may move the
  // elements, so info must not be read after that point.
  const auto& info = log.notices[0].userInfo;
  EXPECT_EQ(info.at("layers"), PlistValue(true));
  EXPECT_EQ(info.at("oldFrom"), PlistValue(0));
  // The old end is the stored -1, not the layer 2 that it stood for.
  EXPECT_EQ(info.at("oldTo"), PlistValue(-1));
  EXPECT_EQ(log.notices[0].object, model.notificationObject());

  // Inside an outer change, two moves post once, at the outer end, with the last old values.
  model.beginChangeNotification();
  // The range goes from (1, 1) to (0, 0) and then to (2, -1). The second move's old values replace
  // the first's, so the single notice reports 0 and 0 rather than 1 and 1.
  model.setFirstLayer(0, 0);
  model.setFirstLayer(2, -1);
  EXPECT_EQ(log.notices.size(), 1u);
  model.concludeChangeNotification();
  ASSERT_EQ(log.notices.size(), 2u);
  EXPECT_EQ(log.notices[1].userInfo.at("oldFrom"), PlistValue(0));
  EXPECT_EQ(log.notices[1].userInfo.at("oldTo"), PlistValue(0));
}

TEST_F(BrowserDataModelTest, OpeningPostsOpenOnTheDefaultCenterWithTheBuildMuted) {
  // The default center is shared by the whole process, so the counts below hold only while no
  // other model opens or closes during this test.
  NoticeLog opens(NotificationCenter::defaultCenter(), BrowserDataModel::kOpenNotification);
  NoticeLog closes(NotificationCenter::defaultCenter(), BrowserDataModel::kCloseNotification);
  // Built by hand instead of through OpenedBrowserModel, so that the observers are in place before
  // the archive opens.
  auto model = BrowserDataModel::make();
  std::vector<std::string> heardDuringOpen;
  // Nothing the build does reaches the private center's observers.
  auto token = model->notificationCenter()->addObserver("", {}, [&](const Notification& n) {
    heardDuringOpen.push_back(n.name);
  });
  registerLayerCatalog();
  auto archive = testing::openArchiveForBrowsing(testing::sharedSampleHistory().archive());
  model->didOpenRepository(archive);
  EXPECT_TRUE(heardDuringOpen.empty());
  ASSERT_EQ(opens.notices.size(), 1u);
  EXPECT_EQ(opens.notices[0].object, model->notificationObject());
  EXPECT_TRUE(model->isOpen());
  EXPECT_EQ(model->layerItems().size(), 3u);
  ASSERT_NE(model->itemBrowserRoot(), nullptr);
  ASSERT_NE(model->volsBrowserRoot(), nullptr);
  EXPECT_TRUE(model->volsBrowserRoot()->stumpsOnly());

  model->willCloseRepository();
  EXPECT_EQ(closes.notices.size(), 1u);
  EXPECT_FALSE(model->isOpen());
  EXPECT_EQ(model->itemBrowserRoot(), nullptr);
  EXPECT_TRUE(model->layerItems().empty());
  // With no archive the layer count is taken as 0, and the newest index is the count minus 1.
  EXPECT_EQ(model->maxLayer(), -1);
  // The private center outlives the closing, and the callback writes to a local vector that is
  // destroyed before the model, so the observer is taken off here.
  model->notificationCenter()->removeObserver(token);
  archive->close();
}

TEST_F(BrowserDataModelTest, ReopeningWithFewerLayersBringsTheKeptRangeWithinThem) {
  testing::ProgramRun run;
  const std::string small = run.at("small.varnia");
  std::filesystem::create_directories(run.at("t"));
  testing::writeFlatFolder(run.at("t/f"), 2);
  // One create and one capture leave an archive with a single layer, whose only valid index is 0.
  ASSERT_TRUE(run.run({"create", small}).exitedWith(0));
  ASSERT_TRUE(run.run({"capture", small, run.at("t")}).exitedWith(0));

  auto model = BrowserDataModel::make();
  registerLayerCatalog();
  auto three = testing::openArchiveForBrowsing(testing::sharedSampleHistory().archive());
  model->didOpenRepository(three);
  // Layer 2 is the newest of three, so this is stored as (2, -1). The range survives the closing,
  // and its first layer lies outside the one-layer archive opened next.
  model->setFirstLayer(2, 2);
  model->willCloseRepository();
  three->close();

  NoticeLog opens(NotificationCenter::defaultCenter(), BrowserDataModel::kOpenNotification);
  auto one = testing::openArchiveForBrowsing(small);
  ASSERT_NO_THROW(model->didOpenRepository(one));
  EXPECT_EQ(model->firstLayer(), 0);
  // A stored -1 fits whatever the layer count is, so only the first layer has to be brought down,
  // from 2 to 0.
  EXPECT_EQ(model->storedLastLayer(), -1);
  EXPECT_EQ(opens.notices.size(), 1u);
  // The accessor gives nullptr during the build, so a center here shows that the open ran through
  // to its end.
  ASSERT_NE(model->notificationCenter(), nullptr);
  EXPECT_NE(model->compositeNode(), nullptr);
  model->willCloseRepository();
  one->close();
}

TEST_F(BrowserDataModelTest, AnArchiveWithoutLayersOpensEmpty) {
  testing::ProgramRun run;
  const std::string empty = run.at("empty.varnia");
  ASSERT_TRUE(run.run({"create", empty}).exitedWith(0));
  OpenedBrowserModel opened(empty);
  EXPECT_EQ(opened.model->maxLayer(), -1);
  // The newest index is -1, yet the first layer stays at 0 and does not follow it below zero.
  EXPECT_EQ(opened.model->firstLayer(), 0);
  EXPECT_FALSE(opened.model->hasItems());
  // Without layers there is nothing to clamp to, so the request is refused and reports no change.
  EXPECT_FALSE(opened.model->setFirstLayer(3, 5));
  ASSERT_NE(opened.model->itemBrowserRoot(), nullptr);
  EXPECT_TRUE(OpenedBrowserModel::children(opened.model->itemBrowserRoot()).empty());
}

TEST_F(BrowserDataModelTest, TheBrowsedFolderSurvivesARangeChangeOrGivesWayToItsNearestContainer) {
  OpenedBrowserModel opened(archive());
  auto& model = *opened.model;
  model.setFirstLayer(0, 0);  // the first capture: "turn" is a folder
  auto turn = opened.containerAt(tree() + "/turn");
  ASSERT_NE(turn, nullptr);
  // The root is chosen by identifier, not by node, because a range change rebuilds the composite
  // and the item has to be found again in the new one.
  model.setItemBrowserRootToNodeID(turn->likeItemIdentifier());
  auto root = model.itemBrowserRoot();
  ASSERT_EQ(root->name(), "turn");
  EXPECT_EQ(OpenedBrowserModel::names(root), std::vector<std::string>{"inner.txt"});

  // Layers 0-1 still hold it: the same object goes on with its merged children.
  auto docs = opened.containerAt(tree() + "/docs");
  model.setItemBrowserRootToNodeID(docs->likeItemIdentifier());
  auto docsRoot = model.itemBrowserRoot();
  // Loads the children before the range changes, so the reload meets a root that is already
  // filled.
  OpenedBrowserModel::children(docsRoot);
  model.setFirstLayer(0, 1);
  // Compares pointers: the root must be the same object, not an equal one made anew.
  EXPECT_EQ(model.itemBrowserRoot(), docsRoot);

  // In layers 1-2 "turn" is a file: browsing it falls back to the folder that holds it.
  model.setFirstLayer(0, 0);
  model.setItemBrowserRootToNodeID(turn->likeItemIdentifier());
  // The identifier now leads to a file, which cannot be browsed, so the model climbs to the
  // nearest ancestor that is a container.
  model.setFirstLayer(1, 2);
  root = model.itemBrowserRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), std::filesystem::path(tree()).filename().string());
  EXPECT_NE(OpenedBrowserModel::child(root, "turn"), nullptr);
  EXPECT_FALSE(OpenedBrowserModel::child(root, "turn")->isContainer());
}

TEST_F(BrowserDataModelTest, ClosingWaitsForAHeldOpenLockAndLateReadersSeeItClosed) {
  OpenedBrowserModel opened(archive());
  auto model = opened.model;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  // Starts as true so that the check fails if the reader never gets as far as storing its answer.
  std::atomic<bool> lateSawOpen{true};
  // The handshake runs in a fixed order: the reader takes its lock and sets held, the main thread
  // starts closing, the reader sees kClosing and tries a second lock, then lets both go. Only
  // after that can close return.
  std::thread reader([&] {
    auto lock = model->aquireLock();
    EXPECT_TRUE(lock->open());
    held = true;
    while (model->state() != BrowserDataModel::kClosing) std::this_thread::yield();
    auto late = model->aquireLock();  // a reader that starts once closing began
    lateSawOpen = late->open();
    late.reset();
    // Set before the lock is freed. Closing cannot finish while the lock is held, so finding
    // released true after close proves that it waited.
    released = true;
    lock.reset();
  });
  while (!held) std::this_thread::yield();
  opened.close();
  EXPECT_TRUE(released);
  EXPECT_FALSE(lateSawOpen);
  EXPECT_EQ(model->state(), BrowserDataModel::kClosed);
  EXPECT_EQ(model->lockCount(), 0u);
  // The thread uses this function's locals by reference, so it must end before they do.
  reader.join();
}

TEST_F(BrowserDataModelTest, RowsAndLayersMapOntoEachOtherOverTheVisibleRows) {
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  // With all layers shown the row filter is off, so row and layer numbers coincide.
  criteria->setShowAllLayers(true);
  OpenedBrowserModel opened(archive(), criteria);
  auto& model = *opened.model;
  EXPECT_FALSE(model.layerFilterIncludedOnly());
  ASSERT_EQ(model.visibleLayerItems().size(), 3u);
  struct RowCase {
    int64_t row, layer;
  };
  // Rows out of range are pinned rather than rejected: anything before the first gives -1,
  // anything past the end gives 3, the number of rows.
  for (const RowCase& c : {RowCase{-1, -1}, {0, 0}, {2, 2}, {3, 3}, {9, 3}}) EXPECT_EQ(model.layerOfRow(c.row), c.layer) << c.row;
  // In this direction a layer beyond the last, such as 7, maps to the last row, 2, and not to the
  // row count.
  for (const RowCase& c : {RowCase{0, 0}, {1, 1}, {2, 2}, {2, 7}}) EXPECT_EQ(model.rowOfLayer(c.layer), c.row) << c.layer;
  model.setFirstLayer(1, 1);
  EXPECT_EQ(model.unshadedRange(), (IndexRange{1, 1}));
  EXPECT_EQ(model.visibleUnshadedRange(), (std::pair<int64_t, int64_t>{1, 1}));
  model.setFirstLayer(0, -1);
  // The stored -1 counts as layer 2, so the length is 2 - 0 + 1 = 3.
  EXPECT_EQ(model.visibleUnshadedRange(), (std::pair<int64_t, int64_t>{0, 3}));
  EXPECT_TRUE(model.isAllLayers());
}

TEST_F(BrowserDataModelTest, ACriteriaNoticeWithoutOldStateRebuildsTheRoots) {
  OpenedBrowserModel opened(archive());
  auto& model = *opened.model;
  auto before = model.itemBrowserRoot();
  // Holding the old composite and root keeps their addresses from being reused, so the inequality
  // checks at the end really mean new objects.
  auto composite = model.compositeNode();
  auto criteria = model.viewCriteria();
  auto token = NotificationCenter::defaultCenter().addObserver(
      kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
      [&](const Notification& n) { model.viewCriteriaDidChangeNotification(n); });
  criteria->needsReevaluation();
  criteria->setShowDeletedItems(true);
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_NE(model.compositeNode(), composite);
  EXPECT_TRUE(model.compositeNode()->compositeIncludesDeletedItems());
  EXPECT_NE(model.itemBrowserRoot(), before);
}

// A big folder sorts on keys made once per name; its order must be the criteria's own
// comparator's, ascending and descending, for names alike over long stretches, numbered,
// differing only in case or composition, and not UTF-8 at all.
TEST_F(BrowserDataModelTest, SortingItemsGivesTheCriteriasOrder) {
  OpenedBrowserModel opened(archive());
  const std::string common = "Quarterly report for the northern region ";
  // The long shared beginning puts the first difference far into the name, so a sort key that
  // covered only the start would leave these names unordered.
  std::vector<std::string> names = {"b", "B", "a", "", "caf\xc3\xa9", "cafe\xcc\x81", "x\xff", "x\xfe"};
  for (int n : {1, 2, 10, 9, 100, 11, 20}) {
    names.push_back(common + std::to_string(n) + ".pdf");
    names.push_back(common + "v" + std::to_string(n));
    names.push_back("file " + std::to_string(n));
  }
  names.push_back(common);
  // Differs from the numbered "v2" name only in case.
  names.push_back(common + "V2");
  for (bool ascending : {true, false}) {
    auto criteria = std::make_shared<RepositoryViewCriteria>();
    criteria->setSortOrder(kSortByName, ascending);
    opened.model->setItemSortForViewCriteria(criteria.get());
    std::vector<std::shared_ptr<ItemBrowserNode>> nodes;
    for (size_t n = 0; n < names.size(); ++n)
      nodes.push_back(ItemBrowserNode::browserNodeForLayerNode(
          LayerDirectoryNode::makeWithPackageNumber(uint32_t(0x7FFFFF00 + n), names[n]), nullptr, opened.model));
    // Copied before sorting, so both stable sorts start from the same order and must place equal
    // names alike.
    auto expected = nodes;
    auto comparator = criteria->sortComparator();
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) { return comparator(*a, *b); });
    // A false answer would mean that no order was set and the nodes were left as they were, which
    // makes the comparison below pointless.
    ASSERT_TRUE(opened.model->sortItems(nodes));
    std::vector<std::string> got, wanted;
    for (const auto& node : nodes) got.push_back(node->name());
    for (const auto& node : expected) wanted.push_back(node->name());
    EXPECT_EQ(got, wanted) << "ascending " << ascending;
  }
}

}  // namespace
}  // namespace kavrell
