// Browser nodes over a real archive made by the built program: kind texts and drag
// types by class and state, identity across layer ranges, the search state and the
// keys that follow it, icons that load in the background, and leaves in the volume list.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DeferredBrowserIcon.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserFile.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;

class ItemBrowserNodeTest : public ::testing::Test {
 protected:
  static std::shared_ptr<ItemBrowserContainer> treeOf(OpenedBrowserModel& opened) {
    return opened.containerAt(testing::sharedSampleHistory().tree());
  }
};

// One table row per node class shown here, so the class name, the kind text and the drag type are
// checked together. The fold and vol strings and the missing drag type come from the class, while
// txt goes with the file's name and the "(Excluded)" suffix with the node's state.
TEST_F(ItemBrowserNodeTest, KindAndDragTypeFollowTheClassAndTheState) {
  // The folder "skip" is an excluded item and is fetched as a child below, so the criteria have to
  // show excluded items before the model is opened.
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  criteria->setShowExcludedItems(true);
  criteria->setShowInvisibleItems(true);
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive(), criteria);
  auto tree = treeOf(opened);
  ASSERT_NE(tree, nullptr);
  auto docs = std::dynamic_pointer_cast<ItemBrowserContainer>(OpenedBrowserModel::child(tree, "docs"));
  ASSERT_NE(docs, nullptr);
  // The walk starts at the composite's own node and takes the first child twice: root, then owner,
  // then volume, as the class names in the table confirm.
  auto top = std::dynamic_pointer_cast<ItemBrowserContainer>(
      ItemBrowserNode::browserNodeForLayerNode(opened.model->compositeNode(), nullptr, opened.model));
  auto owner = std::dynamic_pointer_cast<ItemBrowserContainer>(OpenedBrowserModel::children(top).at(0));
  auto volume = OpenedBrowserModel::children(owner).at(0);
  // A file entry made without a record: no metadata at all.
  auto bare = ItemBrowserNode::browserNodeForLayerNode(LayerFileInfo::make(nullptr, nullptr), nullptr, opened.model);
  struct Case {
    ItemBrowserNode::Ref node;
    const char* className;
    const char* kind;
    std::optional<std::string> dragType;
  };
  // The bare entry has neither record nor name extension to go by, and its drag type is expected
  // to fall back to "doc". The owner is the one row with no drag type.
  const Case cases[] = {
      {OpenedBrowserModel::child(docs, "keep.txt"), "ItemBrowserFile", "File", "txt"},
      {bare, "ItemBrowserFile", "File", "doc"},
      {docs, "ItemBrowserFolder", "Folder", "fold"},
      {OpenedBrowserModel::child(tree, "skip"), "ItemBrowserFolder", "Folder (Excluded)", "fold"},
      {volume, "ItemBrowserVolume", "Volume", "vol"},
      {owner, "ItemBrowserOwner", "Owner", std::nullopt},
      {top, "ItemBrowserRoot", "", "klroot"},
  };
  for (const Case& c : cases) {
    // An ASSERT leaves the test at once, which matters here because the next lines dereference the
    // node.
    ASSERT_NE(c.node, nullptr) << c.className << " " << c.kind;
    EXPECT_EQ(c.node->className(), c.className);
    EXPECT_EQ(c.node->kind(), c.kind) << c.node->name();
    EXPECT_EQ(c.node->dragType(), c.dragType) << c.node->name();
  }
  EXPECT_EQ(OpenedBrowserModel::child(docs, "keep.txt")->aggregateSize(), 4);
  EXPECT_TRUE(OpenedBrowserModel::child(tree, "skip")->isExcluded());
  // A folder without a known size answers -1, the same value as the base node, so -1 must not be
  // added up or shown as a size.
  EXPECT_EQ(OpenedBrowserModel::child(tree, "skip")->aggregateSize(), -1);
}

// Reads edit.txt under two layer ranges. Node against node compares dataItemIdentifier, which
// holds the layer's session number; node against identifier compares likeItemIdentifier, which is
// the same in every layer. Code that looks for "the same item" after a range change therefore
// needs the second form.
TEST_F(ItemBrowserNodeTest, VersionsOfOneItemDifferButEachEqualsTheItem) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto& model = *opened.model;
  model.setFirstLayer(0, 0);
  auto first = OpenedBrowserModel::child(opened.containerAt(testing::sharedSampleHistory().tree() + "/docs"), "edit.txt");
  model.setFirstLayer(0, 1);
  auto second = OpenedBrowserModel::child(opened.containerAt(testing::sharedSampleHistory().tree() + "/docs"), "edit.txt");
  // A second fetch under the same range: second and again must be equal and hash alike even if
  // they are two objects.
  auto again = OpenedBrowserModel::child(opened.containerAt(testing::sharedSampleHistory().tree() + "/docs"), "edit.txt");
  ASSERT_TRUE(first && second && again);
  EXPECT_FALSE(first->isEqual(*second));
  EXPECT_TRUE(second->isEqual(*again));
  EXPECT_EQ(second->hash(), again->hash());
  EXPECT_TRUE(first->isEqual(*second->likeItemIdentifier()));
  EXPECT_TRUE(second->isEqual(*first->likeItemIdentifier()));
  // The node fetched under the range (0, 0) still answers layer 0 after the model has moved on to
  // (0, 1), where edit.txt comes from layer 1.
  EXPECT_EQ(first->layerIndex(), 0);
  EXPECT_EQ(second->layerIndex(), 1);
  EXPECT_EQ(first->itemMatchingIdentifier(second->likeItemIdentifier()), first);
}

// Covers both halves of searching: evaluateSearchState sets a node's state from the criteria, and
// visibleUsingCriteria then reads that state. Changing the criteria alone is not enough for the
// second half, so the nodes are evaluated after each new search string.
TEST_F(ItemBrowserNodeTest, TheSearchStateFollowsTheCriteriaAndRedrawsTheName) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto criteria = opened.model->viewCriteria();
  auto docs = opened.containerAt(testing::sharedSampleHistory().tree() + "/docs");
  auto keep = OpenedBrowserModel::child(docs, "keep.txt");
  auto other = OpenedBrowserModel::child(docs, "file 2.txt");
  int selfChanges = 0;
  auto token = keep->observe("self", [&](const KeyValueChange&) { ++selfChanges; });

  // The upper-case text has to match "keep.txt", so the name match ignores case.
  criteria->setSearchString("KEEP");
  keep->evaluateSearchState();
  other->evaluateSearchState();
  EXPECT_EQ(keep->searchState(), ItemBrowserNode::kNameMatches);
  EXPECT_EQ(other->searchState(), ItemBrowserNode::kNameDoesNotMatch);
  // The observer sits on keep alone: its step from kNotSearching to kNameMatches announces "self"
  // once, and the change of other is not counted.
  EXPECT_EQ(selfChanges, 1);
  // A name that does not match hides a node only once the criteria show nothing but matches, which
  // the next line switches on.
  EXPECT_TRUE(other->visibleUsingCriteria(*criteria));
  criteria->setShowOnlyHot(true);
  EXPECT_TRUE(keep->visibleUsingCriteria(*criteria));
  EXPECT_FALSE(other->visibleUsingCriteria(*criteria));

  criteria->setSearchString("");
  keep->evaluateSearchState();
  EXPECT_EQ(keep->searchState(), ItemBrowserNode::kNotSearching);
  EXPECT_EQ(selfChanges, 2);
  keep->evaluateSearchState();  // unchanged: nothing announced
  EXPECT_EQ(selfChanges, 2);
}

// Follows one icon from the first request to its delivery. The order is request, load on the
// model's lazy queue, then store and announce on the main thread.
TEST_F(ItemBrowserNodeTest, AnIconNotYetCachedLoadsInTheBackgroundAndIsAnnouncedOnce) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto tree = opened.containerAt(testing::sharedSampleHistory().tree());
  auto keep = OpenedBrowserModel::child(tree, "docs");  // folders carry an icon number
  ASSERT_NE(keep->iconPackageNumber(), 0);
  int announced = 0;
  auto token = keep->observe("expedientIconPackage", [&](const KeyValueChange&) { ++announced; });
  // Declared before the deferred icon, whose callback writes to it, so that it is destroyed after
  // it.
  std::vector<IconData> delivered;
  DeferredBrowserIcon deferred(keep, 1, [&](const IconData& image) { delivered.push_back(image); });

  // The archive's cache was made at open and has read nothing yet.
  ASSERT_FALSE(keep->isIconLoaded());
  // This first request finds no icon: it answers nullptr and sets off the load.
  EXPECT_EQ(deferred.image(), nullptr);
  EXPECT_TRUE(deferred.isWaiting());
  // Both waits are needed, in this order: the load has to finish on the lazy queue before the main
  // queue holds the work that stores the icon and announces it.
  opened.model->waitForLazyItemOperations();
  drainMainQueue();
  EXPECT_EQ(announced, 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0], nullptr);
  EXPECT_EQ(deferred.image(), delivered[0]);
  EXPECT_FALSE(deferred.isWaiting());
  ASSERT_TRUE(keep->isIconLoaded());
  // Another node of the same icon finds it cached and answers at once.
  auto other = OpenedBrowserModel::child(tree, "turn");
  // The cached answer can be expected only when both folders use the same icon number, so the
  // check depends on that.
  if (other->iconPackageNumber() == keep->iconPackageNumber()) {
    EXPECT_NE(other->expedientIconPackage(), nullptr);
  }
  EXPECT_NE(keep->miniIconImage(), nullptr);
  // The node keeps its first icon, so the count of announcements stays at 1.
  keep->setIconPackage(other->expedientIconPackage());  // a second icon is not taken
  EXPECT_EQ(announced, 1);
}

// The same kind of node is reached through two roots, and only the tree it hangs in decides
// whether it is a leaf.
TEST_F(ItemBrowserNodeTest, VolumesAreLeavesInTheVolumeListOnly) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto volumeUnder = [](const std::shared_ptr<ItemBrowserContainer>& root) {
    auto owner = std::dynamic_pointer_cast<ItemBrowserContainer>(OpenedBrowserModel::children(root).at(0));
    return OpenedBrowserModel::children(owner).at(0);
  };
  auto listed = volumeUnder(opened.model->volsBrowserRoot());
  // With no identifier the browser root becomes the top of the tree, so the two steps down from it
  // again end at a volume.
  opened.model->setItemBrowserRootToNodeID(nullptr);
  auto browsed = volumeUnder(opened.model->itemBrowserRoot());
  EXPECT_EQ(listed->className(), "ItemBrowserVolume");
  EXPECT_TRUE(listed->isLeaf());
  EXPECT_FALSE(browsed->isLeaf());
}

}  // namespace
}  // namespace kavrell
