// Containers over real archives made by the built program: loading within the wait and
// past it ("Collating…" and progress), visibility changes as index changes, the merge
// of a new layer range (kept objects, a kind change in the same row, vanished and new
// items), finding items, and a loader whose records cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "catalog/layer/LayerDirectoryNode.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserPlaceholder.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "platform/NotificationCenter.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;
using Names = std::set<std::string>;

// Compares names as a set, so neither the order of rows nor a name that occurs twice shows here.
// Tests that care about a row's place look at indexes or at the vector itself.
Names nameSet(const std::vector<ItemBrowserNode::Ref>& nodes) {
  Names names;
  for (const auto& node : nodes) names.insert(node->displayName());
  return names;
}

// Every announced change of a container's childNodes.
struct ChildChanges {
  // The callback captures this, so a ChildChanges has to stay where it was built: a copy would not
  // receive the later announcements.
  explicit ChildChanges(ItemBrowserContainer& container) {
    token = container.observe("childNodes", [this](const KeyValueChange& change) { changes.push_back(change); });
  }
  // Counts announcements, not rows. One Insertion that carries three indexes counts as 1.
  size_t count(KeyValueChangeKind kind) const {
    return size_t(std::count_if(changes.begin(), changes.end(), [&](const auto& c) { return c.kind == kind; }));
  }
  std::vector<KeyValueChange> changes;
  // Declared after changes, so it is destroyed before the vector its callback appends to.
  ObservationToken token;
};

// Runs the main queue until the container has loaded (a generous hang limit only).
void drainUntilLoaded(ItemBrowserContainer& container) {
  // Running out of time is not reported here. The function just returns, and the caller's own
  // checks of the state or the names then fail.
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (container.childLoadState() != ItemBrowserContainer::kLoaded && std::chrono::steady_clock::now() < limit) {
    drainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more pass, so that whatever was still queued when the state turned to kLoaded has run
  // before the caller looks.
  drainMainQueue();
}

// Keeps no state between tests: each test opens its own model, and only the static helper is
// shared.
class ItemBrowserContainerTest : public ::testing::Test {
 protected:
  // The model browsing the captured folder (or one below it).
  static std::shared_ptr<ItemBrowserContainer> browse(OpenedBrowserModel& opened, const std::string& below = "") {
    // This container serves only to supply an identifier. The object returned is the one the model
    // itself holds as its root, which need not be the same object.
    auto container = opened.containerAt(testing::sharedSampleHistory().tree() + below);
    if (!container) return nullptr;
    opened.model->setItemBrowserRootToNodeID(container->likeItemIdentifier());
    return opened.model->itemBrowserRoot();
  }
};

TEST_F(ItemBrowserContainerTest, AFolderThatLoadsInTimeNeverShowsThePlaceholder) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto docs = browse(opened, "/docs");
  ASSERT_NE(docs, nullptr);
  // Becoming the root does not load a folder; the children are first asked for below, after the
  // observer is in place.
  EXPECT_EQ(docs->countOfLoadedChildNodes(), 0u);
  ChildChanges changes(*docs);
  auto children = OpenedBrowserModel::children(docs);
  // edit.txt was deleted by the newest layer.
  EXPECT_EQ(nameSet(children), (Names{"keep.txt", "file 2.txt", "file 10.txt", "caf\u00e9.txt"}));
  EXPECT_EQ(docs->childLoadState(), ItemBrowserContainer::kLoaded);
  EXPECT_FALSE(docs->hasPlaceholderChildren());
  for (const auto& child : children) EXPECT_FALSE(child->isPlaceholder());
  // A placeholder that came and went during the load would leave a Removal behind, even if the
  // final rows looked right.
  EXPECT_EQ(changes.count(KeyValueChangeKind::Removal), 0u);
}

TEST_F(ItemBrowserContainerTest, ASlowFolderShowsCollatingThenItsChildrenAndEndsItsProgressWithDone) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto root = browse(opened);
  ASSERT_NE(root, nullptr);
  std::vector<Notification> progress;
  // Registered for this root's address, so progress of other containers is not collected.
  auto token = NotificationCenter::defaultCenter().addObserver(
      ItemBrowserContainer::kProgressNotification, static_cast<const void*>(root.get()),
      [&](const Notification& n) { progress.push_back(n); });
  ChildChanges changes(*root);

  opened.model->lockComposite();  // the loader waits for it: the asker's wait runs out
  // Five milliseconds is short enough on a machine of any speed, because the loader cannot pass
  // the lock before unlockComposite() below.
  root->loadChildrenWaiting(std::chrono::milliseconds(5));
  auto shown = root->loadedChildNodes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0]->isPlaceholder());
  EXPECT_EQ(shown[0]->displayName(), "Collating\u2026");
  EXPECT_EQ(shown[0]->displayPath(), "..");
  EXPECT_EQ(shown[0]->aggregateSize(), -1);
  EXPECT_EQ(shown[0]->iconPackageNumber(), ItemBrowserNode::kGenericFolderIcon);
  EXPECT_TRUE(root->hasPlaceholderChildren());
  opened.model->unlockComposite();

  drainUntilLoaded(*root);
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(nameSet(root->loadedChildNodes()), (Names{"docs", "turn", "Thing.pkg"}));
  ASSERT_FALSE(changes.changes.empty());
  EXPECT_EQ(changes.changes[0].kind, KeyValueChangeKind::Setting);  // the placeholder
  EXPECT_EQ(changes.count(KeyValueChangeKind::Removal), 1u);        // ... taken away
  // The end of loading is told by content, not by count: earlier notifications carry an empty
  // userInfo, and just the last one has kDoneKey set to true. The number of earlier ones may vary,
  // hence at least two.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().userInfo.at(ItemBrowserContainer::kDoneKey), PlistValue(true));
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& n) { return !n.userInfo.empty(); }), 1);
}

TEST_F(ItemBrowserContainerTest, ShowingInvisibleItemsInsertsThemWithoutDisturbingTheOthers) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto& model = *opened.model;
  auto criteria = model.viewCriteria();
  // The test passes the criteria's notification on to the model itself. The rows are read straight
  // after each setter with no drain between, so the whole chain from setter to changed rows has to
  // run synchronously.
  auto token = NotificationCenter::defaultCenter().addObserver(
      kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
      [&](const Notification& n) { model.viewCriteriaDidChangeNotification(n); });
  auto root = browse(opened);
  auto before = OpenedBrowserModel::children(root);
  // Created after the first load, so the changes counted are those made by the criteria alone.
  ChildChanges changes(*root);

  criteria->setShowInvisibleItems(true);
  auto after = root->loadedChildNodes();
  EXPECT_EQ(nameSet(after), (Names{"docs", "turn", "Thing.pkg", ".hidden", ".dotfile", ".kavrell_exclude_patterns.txt"}));
  // Going from three rows to six is announced as one Insertion with several indexes, not as one
  // announcement for each item.
  ASSERT_EQ(changes.changes.size(), 1u);
  EXPECT_EQ(changes.changes[0].kind, KeyValueChangeKind::Insertion);
  // The indexes are places in the array as it is after the insertion, so they can be used on after
  // directly.
  for (size_t index : changes.changes[0].indexes) EXPECT_EQ(after[index]->displayName().front(), '.');
  for (const auto& node : before)  // the same objects stay
    EXPECT_NE(std::find(after.begin(), after.end(), node), after.end()) << node->displayName();

  // Excluded items come the same way; hiding both again removes exactly what came.
  criteria->setShowExcludedItems(true);
  EXPECT_NE(OpenedBrowserModel::child(root, "skip"), nullptr);
  criteria->setShowInvisibleItems(false);
  criteria->setShowExcludedItems(false);
  // Compares the node pointers and their order, which is stricter than nameSet(): a rebuilt node
  // or a moved row would fail here.
  EXPECT_EQ(root->loadedChildNodes(), before);
  NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ItemBrowserContainerTest, AFolderLoadedDuringASearchShowsOnlyMatchesWhenAskedTo) {
  // The search is set up before the model opens, so the load itself has to apply it; no change of
  // criteria follows that could filter the rows later.
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  // The search text is in capitals and the file is keep.txt, so the match below holds only if case
  // is ignored.
  criteria->setSearchString("KEEP");
  criteria->setShowOnlyHot(true);
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive(), criteria);
  auto docs = browse(opened, "/docs");
  ASSERT_NE(docs, nullptr);
  auto children = OpenedBrowserModel::children(docs);
  ASSERT_EQ(nameSet(children), (Names{"keep.txt"}));
  EXPECT_EQ(children[0]->searchState(), ItemBrowserNode::kNameMatches);
  EXPECT_EQ(docs->fileNodes().size(), 4u);  // the others are read, and hidden
}

TEST_F(ItemBrowserContainerTest, ARangeChangeKeepsNodesOfItemsThatStayAndRemovesOrAppendsTheRest) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto& model = *opened.model;
  // Starts with layer 0 alone and then raises the upper end by one at a time, so each step brings
  // in the changes of one layer: edit.txt goes from 3 bytes to 15 and then disappears.
  model.setFirstLayer(0, 0);
  auto root = browse(opened);
  auto before = OpenedBrowserModel::children(root);
  auto docs = std::dynamic_pointer_cast<ItemBrowserContainer>(OpenedBrowserModel::child(root, "docs"));
  auto turn = OpenedBrowserModel::child(root, "turn");
  ASSERT_TRUE(docs && turn && turn->isContainer());
  // Loads docs before the range changes, so that it has nodes which can be kept or dropped.
  auto docChildren = OpenedBrowserModel::children(docs);
  auto edit = OpenedBrowserModel::child(docs, "edit.txt");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->aggregateSize(), 3);
  // Watches only the root's rows. The growth of edit.txt takes place inside docs and adds nothing
  // to these counts.
  ChildChanges changes(*root);

  model.setFirstLayer(0, 1);  // turn becomes a file, edit.txt grows
  // Fatal if it fails, because the observer and the nodes gathered above belong to this root
  // object and would say nothing about another one.
  ASSERT_EQ(model.itemBrowserRoot(), root);
  auto after = root->loadedChildNodes();
  EXPECT_EQ(OpenedBrowserModel::child(root, "docs"), docs);  // kept
  EXPECT_EQ(OpenedBrowserModel::child(docs, "edit.txt"), edit);
  EXPECT_EQ(edit->aggregateSize(), 15);                       // with the new version's values
  auto turnNow = OpenedBrowserModel::child(root, "turn");
  ASSERT_NE(turnNow, nullptr);
  EXPECT_FALSE(turnNow->isContainer());
  EXPECT_EQ(after.back(), turnNow);  // new items come last until sorted
  // A folder that becomes a file gives up its row and a new row is added at the end: one out and
  // one in, so the total stays the same. A link in the path that becomes a captured folder is
  // replaced in its row instead, as the next test shows.
  EXPECT_EQ(changes.count(KeyValueChangeKind::Removal), 1u);
  EXPECT_EQ(changes.count(KeyValueChangeKind::Insertion), 1u);
  // A Setting would mean that the whole array was swapped, and a view would then lose track of the
  // rows that stayed.
  EXPECT_EQ(changes.count(KeyValueChangeKind::Setting), 0u);
  // Every child read is kept, visible or not: the vanished folder is gone from them too.
  auto dirs = root->dirNodes();
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), turn), dirs.end());
  EXPECT_EQ(root->fileNodes().back(), turnNow);
  EXPECT_EQ(before.size(), after.size());

  model.setFirstLayer(0, 2);  // edit.txt deleted
  EXPECT_EQ(OpenedBrowserModel::child(docs, "edit.txt"), nullptr);
  EXPECT_EQ(OpenedBrowserModel::children(docs).size(), docChildren.size() - 1);
}

TEST_F(ItemBrowserContainerTest, AnItemThatChangesKindTakesTheSameRow) {
  // Layer 0 captures only tree/sub, so tree stands there as a bare link in the path;
  // layer 1 captures tree itself, which is then a captured folder.
  testing::ProgramRun run;
  const std::string archive = run.at("kinds.varnia");
  std::filesystem::create_directories(run.at("kinds/tree/sub"));
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before any capture reads it.
  std::ofstream(run.at("kinds/tree/sub/x.txt")) << "x";
  std::ofstream(run.at("kinds/tree/a.txt")) << "a";
  // The same canonical path goes to the captures and to containerAt(), so a temporary folder
  // reached through a symbolic link cannot make the two differ. canonical() throws for a path that
  // does not exist, so the folders are made first.
  const std::string parent = std::filesystem::canonical(run.at("kinds")).string();
  ASSERT_TRUE(run.run({"create", archive}).exitedWith(0));
  ASSERT_TRUE(run.run({"capture", archive, parent + "/tree/sub"}).exitedWith(0));
  ASSERT_TRUE(run.run({"capture", archive, parent + "/tree"}).exitedWith(0));

  OpenedBrowserModel opened(archive);
  auto& model = *opened.model;
  model.setFirstLayer(0, 0);
  auto kinds = opened.containerAt(parent);
  ASSERT_NE(kinds, nullptr);
  model.setItemBrowserRootToNodeID(kinds->likeItemIdentifier());
  auto root = model.itemBrowserRoot();
  auto strut = OpenedBrowserModel::child(root, "tree");
  ASSERT_NE(strut, nullptr);
  ASSERT_TRUE(strut->isStrut());
  // Noted before the range changes, as the old node is no longer among the children afterwards.
  size_t row = root->indexOfChildNode(*strut);
  ChildChanges changes(*root);

  model.setFirstLayer(0, 1);
  ASSERT_EQ(model.itemBrowserRoot(), root);
  auto captured = OpenedBrowserModel::child(root, "tree");
  ASSERT_NE(captured, nullptr);
  // A different object, although the name, the path and the row are the same. Code that holds the
  // old node has to ask the container again after a range change.
  EXPECT_NE(captured, strut);
  EXPECT_FALSE(captured->isStrut());
  EXPECT_EQ(root->indexOfChildNode(*captured), row);
  ASSERT_EQ(changes.count(KeyValueChangeKind::Replacement), 1u);
  EXPECT_EQ(changes.changes.back().indexes, std::vector<size_t>{row});
}

TEST_F(ItemBrowserContainerTest, FindingItemsReachesInvisibleFilesButOnlyLoadedFolders) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto root = browse(opened);
  // Identifiers are built by appending one name to the folder's identifier, so an item can be
  // asked for before there is a node for it.
  auto dotfile = opened.containerAt(testing::sharedSampleHistory().tree())->likeItemIdentifier()->fullyQualifiedIdentifierByAppendingIdentifier(
      PlistValue(".dotfile"));
  auto keep = root->likeItemIdentifier()
                  ->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("docs"))
                  ->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("keep.txt"));
  // Loads the root's own children only; docs stays unloaded for the checks below.
  OpenedBrowserModel::children(root);
  auto docs = std::dynamic_pointer_cast<ItemBrowserContainer>(OpenedBrowserModel::child(root, "docs"));
  ASSERT_NE(docs, nullptr);

  EXPECT_EQ(root->itemMatchingIdentifier(dotfile, true, false), nullptr);  // not visible
  // With the second argument false the search also covers children that were read but are hidden
  // by the criteria.
  auto found = root->itemMatchingIdentifier(dotfile, false, false);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name(), ".dotfile");

  // A null result says only that the item is not among what is loaded, not that the archive lacks
  // it.
  EXPECT_EQ(root->itemMatchingIdentifier(keep, false, false), nullptr);  // docs never loaded
  EXPECT_EQ(docs->childLoadState(), ItemBrowserContainer::kNotLoaded);
  // The state is checked before and after this call, because asking for the count must not start a
  // load.
  EXPECT_EQ(docs->countOfLoadedChildNodes(), 0u);
  EXPECT_EQ(docs->childLoadState(), ItemBrowserContainer::kNotLoaded);
  docs->loadChildrenWaiting(testing::kPatientWait);
  // The identifier that found nothing before now leads to a node: loading docs is all that
  // changed.
  found = root->itemMatchingIdentifier(keep, true, false);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name(), "keep.txt");
  EXPECT_EQ(found->parent(), docs);
}

TEST_F(ItemBrowserContainerTest, ALoaderThatCannotReadItsFolderFinishesWithWhatItRead) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  // A second reference to the model, so its lock count can still be read after opened.close().
  auto model = opened.model;
  // A folder whose record cannot be found: resolving its details raises in the loader.
  auto broken = LayerDirectoryNode::makeWithPackageNumber(0x7FFFFFF0, "broken");
  // Guards the premise of the test. If the details could be resolved, the folder would simply load
  // as empty and the checks below would prove nothing.
  ASSERT_ANY_THROW(broken->resolvedDetails());
  // Both ways of waiting are tried: the load fails while the asker still waits, and it fails after
  // the asker has given up and the placeholder is shown. Each round makes a new folder over the
  // same broken layer node.
  for (bool slow : {false, true}) {
    auto folder = std::dynamic_pointer_cast<ItemBrowserContainer>(
        ItemBrowserNode::browserNodeForLayerNode(broken, nullptr, model));
    ASSERT_NE(folder, nullptr);
    if (slow) model->lockComposite();
    folder->loadChildrenWaiting(slow ? std::chrono::milliseconds(5) : testing::kPatientWait);
    if (slow) {
      EXPECT_TRUE(folder->hasPlaceholderChildren());
      model->unlockComposite();
    }
    drainUntilLoaded(*folder);
    EXPECT_EQ(folder->childLoadState(), ItemBrowserContainer::kLoaded) << slow;
    EXPECT_FALSE(folder->hasPlaceholderChildren());
    EXPECT_EQ(folder->countOfLoadedChildNodes(), 0u);
  }
  opened.close();  // returns: nothing holds the model open
  // The loader that raised has given back its lock on the model in both rounds.
  EXPECT_EQ(model->lockCount(), 0u);
}

// A folder whose record cannot be read, counting the reads.
class UnreadableFolder : public LayerDirectoryNode {
 public:
  LayerDetailsRef resolvedDetails() override {
    ++reads;
    throw std::runtime_error("unreadable record");
  }
  // Fails and counts as well, so a question about the link state cannot get round the counter.
  bool isStrut() override {
    ++reads;
    throw std::runtime_error("unreadable record");
  }
  int reads = 0;
};

TEST_F(ItemBrowserContainerTest, AFolderWhoseDetailsCannotBeReadIsReadOncePerLayerNode) {
  OpenedBrowserModel opened(testing::sharedSampleHistory().archive());
  auto unreadable = std::make_shared<UnreadableFolder>();
  auto folder = std::dynamic_pointer_cast<ItemBrowserContainer>(
      ItemBrowserNode::browserNodeForLayerNode(unreadable, nullptr, opened.model));
  ASSERT_NE(folder, nullptr);
  // The reads made so far are the baseline; only those that come on top of it are judged.
  const int readsToMake = unreadable->reads;  // making the node asks whether it is a package
  // What drawing a row asks, twice over.
  for (int draw = 0; draw < 2; ++draw) {
    EXPECT_FALSE(folder->isDamaged());
    EXPECT_FALSE(folder->isIncomplete());
    EXPECT_EQ(folder->metadata(), nullptr);
    EXPECT_EQ(folder->captureDate(), std::nullopt);
    EXPECT_EQ(folder->iconPackageNumber(), 0);
    EXPECT_FALSE(folder->isStrut());
  }
  // Twelve questions in two draws cost one read. The first failure is remembered, and the others
  // are answered from it with plain defaults: not damaged, no metadata, no date, icon 0.
  EXPECT_EQ(unreadable->reads, readsToMake + 1);
  // Another layer node (a new layer) is read afresh.
  auto next = std::make_shared<UnreadableFolder>();
  folder->replaceLayerNode(next);
  EXPECT_EQ(folder->metadata(), nullptr);
  EXPECT_EQ(folder->metadata(), nullptr);
  // The remembered failure belongs to the layer node, not to the folder: the new node is read
  // once, and the second metadata() call does not read it again.
  EXPECT_EQ(next->reads, 1);
  opened.close();
}

}  // namespace
}  // namespace kavrell
