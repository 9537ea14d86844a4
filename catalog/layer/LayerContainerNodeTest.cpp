// Containers: editing their subnodes, their place in the tree (paths, identifiers, root,
// volume), matching a node across layers, and the queries built on matching.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerPlaceholderDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

// A subnode without a name shows up as "?". The tests compare the result with the order of adding,
// so they also rely on unorderedNodes() keeping that order.
std::vector<std::string> namesIn(const LayerContainerNodeRef& node) {
  std::vector<std::string> names;
  for (const LayerNodeRef& sub : node->subnodes()->unorderedNodes()) names.push_back(sub->name().value_or("?"));
  return names;
}

// Answers the added node, so calls can be chained downwards: each result serves as the parent of
// the next one.
std::shared_ptr<LayerStrutNode> strut(const LayerContainerNodeRef& parent, const std::string& name) {
  auto node = LayerStrutNode::makeWithName(name);
  parent->addNode(node);
  return node;
}

// root / bob(#7) / Data / Users / ann, as a capture would build it.
struct Tree {
  // The members are initialised in the order of their declaration and each is built from an
  // earlier one, so they must stay in this order.
  std::shared_ptr<LayerRoot> root = LayerRoot::make();
  // The root is still empty here; passing true makes the lookup create the client it does not
  // find. The volume below works the same way.
  std::shared_ptr<LayerClientNode> client = root->nodeForClient(ClientIdentifier::make("bob", 7), true);
  std::shared_ptr<LayerVolumeNode> volume = client->nodeForVolumeID(VolumeIdentifier::makeWithName("Data"), true);
  std::shared_ptr<LayerStrutNode> users = strut(volume, "Users");
  std::shared_ptr<LayerStrutNode> ann = strut(users, "ann");
};

// The tree is root/a/b/{old, keep} with z beside a, so the call on the root has to search below
// its own subnodes to reach old.
TEST(LayerContainerNodeTest, ReplaceNodeFindsANodeTwoLevelsDownAndGivesTheNewNodeItsOwner) {
  auto root = LayerRoot::make();
  auto a = strut(root, "a");
  strut(root, "z");
  auto b = strut(a, "b");
  auto old = strut(b, "old");
  strut(b, "keep");
  auto fresh = LayerStrutNode::makeWithName("new");

  EXPECT_FALSE(root->replaceNode(LayerStrutNode::makeWithName("old"), fresh));  // equal, not identical
  EXPECT_EQ(namesIn(b), (std::vector<std::string>{"old", "keep"}));
  EXPECT_FALSE(fresh->owner());

  EXPECT_TRUE(root->replaceNode(old, fresh));
  // The new node takes the place of the old one in the list; removing and appending would give
  // keep, new.
  EXPECT_EQ(namesIn(b), (std::vector<std::string>{"new", "keep"}));
  EXPECT_EQ(fresh->owner(), b);
  // Lookup by name has to follow the replacement too: the new name is found and the old one no
  // longer is.
  EXPECT_EQ(b->subnodes()->nodeMatchingName("new"), fresh);
  EXPECT_FALSE(b->subnodes()->nodeMatchingName("old"));
}

TEST(LayerContainerNodeTest, StealingMovesEveryNodeAndItsOwnerAndNothingFromAnEmptyNode) {
  auto thief = LayerStrutNode::makeWithName("thief");
  auto mine = strut(thief, "mine");
  auto empty = LayerStrutNode::makeWithName("empty");
  thief->stealNodesFrom(empty);
  EXPECT_EQ(namesIn(thief), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(empty->subnodes()->count(), 0u);
  // A node that steals from itself must neither lose its subnodes nor hold them twice.
  thief->stealNodesFrom(thief);
  EXPECT_EQ(namesIn(thief), (std::vector<std::string>{"mine"}));

  auto victim = LayerStrutNode::makeWithName("victim");
  auto x = strut(victim, "x");
  auto y = strut(victim, "y");
  strut(victim, "w");
  thief->stealNodesFrom(victim);
  // The stolen nodes follow those already there and keep their own order.
  EXPECT_EQ(namesIn(thief), (std::vector<std::string>{"mine", "x", "y", "w"}));
  EXPECT_EQ(victim->subnodes()->count(), 0u);
  EXPECT_EQ(x->owner(), thief);
  EXPECT_EQ(thief->subnodes()->nodeMatchingName("y"), y);
}

TEST(LayerContainerNodeTest, RemovingDetachesOnlyTheNodesThatWereThere) {
  auto parent = LayerStrutNode::makeWithName("p");
  auto a = strut(parent, "a");
  auto b = strut(parent, "b");
  auto elsewhere = LayerStrutNode::makeWithName("other");
  auto foreign = strut(elsewhere, "f");

  // A node that sits in another container is left alone: its owner must not be cleared just
  // because removal was asked for here.
  parent->removeNode(foreign);
  EXPECT_EQ(foreign->owner(), elsewhere);
  parent->removeNode(a);
  EXPECT_FALSE(a->owner());
  EXPECT_EQ(namesIn(parent), (std::vector<std::string>{"b"}));
  parent->removeAllNodes();
  EXPECT_EQ(parent->subnodes()->count(), 0u);
}

TEST(LayerContainerNodeTest, PathsIdentifiersAndPlaceFollowTheOwnerChain) {
  Tree tree;
  // The display path joins client and volume with colons and the folders below with slashes; the
  // HFS path uses colons throughout. A volume by itself ends in a colon, a client does not.
  EXPECT_EQ(tree.ann->displayPath(), "bob:Data:/Users/ann");
  EXPECT_EQ(tree.ann->hfsPath(), "bob:Data:Users:ann");
  EXPECT_EQ(tree.volume->displayPath(), "bob:Data:");
  EXPECT_EQ(tree.client->displayPath(), "bob");

  EXPECT_EQ(tree.root->fullyQualifiedIdentifier(), nullptr);
  FullyQualifiedIdentifierRef identifier = tree.ann->fullyQualifiedIdentifier();
  ASSERT_TRUE(identifier);
  // The four parts are client, volume, Users and ann. The root adds none and has no identifier of
  // its own, which is also why the client's identifier has no parent.
  EXPECT_EQ(identifier->length(), 4u);
  EXPECT_EQ(tree.ann->pathDepth(), 4u);
  EXPECT_EQ(identifier->identifiers().front(), tree.client->identifier());
  EXPECT_EQ(tree.ann->fullyQualifiedIdentifier(), identifier);  // kept
  EXPECT_FALSE(tree.client->fullyQualifiedIdentifier()->fullyQualifiedIdentifierOfParent());

  EXPECT_EQ(tree.ann->rootNode(), tree.root);
  EXPECT_EQ(tree.root->rootNode(), tree.root);
  EXPECT_EQ(tree.ann->volumeNode(), tree.volume);
  EXPECT_EQ(tree.client->volumeNode(), nullptr);
  EXPECT_EQ(tree.ann->containerNode(), tree.ann);

  auto detached = LayerStrutNode::makeWithName("alone");
  auto below = strut(detached, "below");
  // The topmost node of a detached tree is not taken for a root: rootNode() answers null unless
  // the chain of owners ends in a LayerRoot.
  EXPECT_EQ(detached->rootNode(), nullptr);
  EXPECT_EQ(below->rootNode(), nullptr);
  EXPECT_EQ(below->layerSession(), nullptr);
  EXPECT_EQ(below->displayPath(), "alone/below");
}

// Equal package numbers match whatever the names are. Otherwise the names decide, even between two
// different numbers: 12/a matches 13/a, but not 13/b.
TEST(LayerContainerNodeTest, FoldersMatchByPackageNumberAndElseByName) {
  struct Case {
    uint32_t receiverNumber;
    std::string receiverName;
    uint32_t otherNumber;
    std::string otherName;
    bool matches;
  };
  const Case cases[] = {
      {12, "a", 12, "b", true},   // same record, other name
      {12, "a", 13, "a", true},   // other record, same name
      {12, "a", 13, "b", false},
      {0, "a", 12, "a", true},    // no record: the name decides
      {0, "a", 0, "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiverName + "/" + c.otherName);
    auto receiver = LayerDirectoryNode::makeWithPackageNumber(c.receiverNumber, c.receiverName);
    auto other = LayerDirectoryNode::makeWithPackageNumber(c.otherNumber, c.otherName);
    EXPECT_EQ(receiver->matchesNode(other), c.matches);
  }
  auto folder = LayerDirectoryNode::makeWithPackageNumber(5, "a");
  EXPECT_FALSE(folder->matchesNode(nullptr));
  EXPECT_TRUE(folder->matchesNode(folder));
  // Equality goes by name across classes and ignores the package number: folder 5 named a equals a
  // strut named a. The hashes have to agree as well, or equal nodes would be missed in hashed
  // containers.
  EXPECT_TRUE(folder->isEqual(LayerStrutNode::makeWithName("a")));
  EXPECT_EQ(folder->hash(), LayerStrutNode::makeWithName("a")->hash());
}

TEST(LayerContainerNodeTest, ANodeFindsItsDoppelgangerAndItsPathInAnotherLayer) {
  Tree older;
  Tree newer;
  // Exists in the newer tree only, so looking for it in the older one must find nothing.
  auto stray = strut(newer.users, "ann2");
  EXPECT_EQ(older.ann->doppelgangerInLayer(newer.root), newer.ann);
  EXPECT_EQ(older.ann->doppelgangerInLayer(newer.root, false), newer.ann);
  EXPECT_EQ(stray->doppelgangerInLayer(older.root), nullptr);
  EXPECT_EQ(older.root->doppelgangerInLayer(newer.root), newer.root);

  EXPECT_TRUE(older.ann->matchesPathOfNode(newer.ann));
  // The argument adds a second ann directly below the newer volume. It stays in the tree until it
  // is removed further down.
  EXPECT_FALSE(older.ann->matchesPathOfNode(strut(newer.volume, "ann")));  // same name, other place
  EXPECT_FALSE(older.root->matchesTree(newer.root));  // newer holds more
  // Takes out both additions, ann2 and the misplaced ann, so that the two trees have the same
  // shape again.
  newer.users->removeNode(stray);
  newer.volume->removeNode(newer.volume->subnodes()->nodeMatchingName("ann"));
  EXPECT_TRUE(older.root->matchesTree(newer.root));
  EXPECT_TRUE(newer.root->matchesTree(older.root));
  // Now the older tree holds more. As in the first tree comparison, the receiver is the smaller
  // one, so a walk over the receiver's nodes alone would miss the difference.
  strut(older.ann, "deeper");
  EXPECT_FALSE(newer.root->matchesTree(older.root));
}

TEST(LayerContainerNodeTest, ContainmentIsByIdentityOrByIdentifier) {
  Tree tree;
  Tree other;
  EXPECT_TRUE(tree.users->containsNodeIdenticalTo(tree.ann));
  EXPECT_TRUE(tree.root->containsNodeIdenticalTo(tree.ann));
  // A node does not contain itself; the search starts with its subnodes.
  EXPECT_FALSE(tree.ann->containsNodeIdenticalTo(tree.ann));
  // The other tree's ann has the same path but is another object, so the identity check fails
  // while the two checks below succeed.
  EXPECT_FALSE(tree.users->containsNodeIdenticalTo(other.ann));
  EXPECT_TRUE(tree.users->containsNodeMatching(other.ann));
  EXPECT_TRUE(tree.users->containsNode(other.ann));
  EXPECT_FALSE(tree.ann->containsNode(other.users));
}

TEST(LayerContainerNodeTest, TheOutlineListsTheFirstNodeOnEachPathThatIsNoStrut) {
  Tree tree;
  // Details that are not transparent make the volume no strut.
  tree.volume->setDetails(testing::resolvedDetails("Data"));
  auto second = tree.root->nodeForClient(ClientIdentifier::make("eve", 8), true);
  strut(second, "bare");  // a strut without subnodes adds nothing
  std::vector<FullyQualifiedIdentifierRef> outline;
  tree.root->appendOutlineNodeIdendifiersTo(outline);
  // Only the volume is listed: root and client above it are passed through, Users and ann below it
  // add nothing, and neither does the second client's branch.
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_TRUE(outline[0]->isEqual(*tree.volume->fullyQualifiedIdentifier()));
}

TEST(LayerContainerNodeTest, CollapsingFoldsDetailsAndThenTheDetailsBelow) {
  auto folded = testing::placeholderFor(testing::resolvedDetails("top"), 3);
  auto topDetails = testing::resolvedDetails("top", 3);
  // Collapsing puts back this very placeholder, so the checks below can compare pointers.
  topDetails->folded = folded;
  auto top = LayerDirectoryNode::makeWithPackageNumber(3);
  top->setDetails(topDetails);
  auto child = LayerDirectoryNode::makeWithPackageNumber(4);
  auto childFolded = testing::placeholderFor(testing::resolvedDetails("child"), 4);
  auto childDetails = testing::resolvedDetails("child", 4);
  childDetails->folded = childFolded;
  child->setDetails(childDetails);
  top->addNode(child);

  // Called on the parent only, yet the child's details must fold as well.
  top->collapseDetails();
  EXPECT_EQ(top->details(), folded);
  EXPECT_EQ(child->details(), childFolded);
  // Details that cannot fold stay.
  auto plain = testing::resolvedDetails("plain");
  child->setDetails(plain);
  child->collapseDetails();
  EXPECT_EQ(child->details(), plain);
}

// The placeholder of a folder known only by its record number: answering its name
// resolves it (as reading the record does), once.
class RecordReadingPlaceholder : public LayerPlaceholderDetails {
 public:
  RecordReadingPlaceholder(const LayerContainerNodeRef& owner, std::string name)
      : LayerPlaceholderDetails(owner), name_(std::move(name)) {}
  // The count goes up before the hook runs, and the hook runs before the details are answered, so
  // a test can act in the middle of a resolution.
  LayerDetailsRef resolve() override {
    ++resolutions;
    if (onResolve) onResolve();
    return testing::resolvedDetails(name_, 40);
  }
  int resolutions = 0;
  std::function<void()> onResolve;

 private:
  const std::string name_;
};

// Adding such a folder to a list with lookup views reads it: other threads must still
// be able to read the container's subnodes meanwhile. A list without views asks the
// folder nothing, so it stays unread.
TEST(LayerContainerNodeTest, AddingAFolderThatReadsItsRecordLeavesTheSubnodesReadable) {
  auto parent = LayerStrutNode::makeWithName("parent");
  for (const char* name : {"a", "b", "c"}) strut(parent, name);
  // The folder is made first because its placeholder takes it as owner. Both are returned, so that
  // the test can add the one and watch the other.
  const auto folderNamed = [](const std::string& name) {
    auto folder = std::make_shared<LayerDirectoryNode>();
    auto details = std::make_shared<RecordReadingPlaceholder>(folder, name);
    folder->setDetails(details);
    return std::make_pair(folder, details);
  };

  const auto [unread, unreadDetails] = folderNamed("unread");
  parent->addNode(unread);
  EXPECT_EQ(unreadDetails->resolutions, 0);

  parent->subnodes()->alphabeticalNodes();  // builds the name view
  const auto [read, readDetails] = folderNamed("read");
  // Declared outside the hook, since the thread may still be running when the hook returns; it is
  // joined after addNode.
  std::thread reader;
  std::promise<void> readerDone;
  bool readerGotThrough = false;
  // Runs inside addNode, on the adding thread. If addNode held a lock that the reader needs, the
  // wait would end after ten seconds with the flag still false, instead of hanging; the reader
  // could then finish once addNode returned. The promise gives out its future only once, so the
  // hook can run only once.
  readDetails->onResolve = [&] {
    // The thread holds its own reference to the parent; the promise is used by reference and has
    // to live until the join.
    reader = std::thread([&, parent] {
      parent->subnodes()->count();
      readerDone.set_value();
    });
    readerGotThrough = readerDone.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  parent->addNode(read);
  // Needs the hook to have started the thread: joining a std::thread that was never started
  // raises.
  reader.join();
  EXPECT_TRUE(readerGotThrough);
  EXPECT_EQ(readDetails->resolutions, 1);
  EXPECT_EQ(parent->subnodes()->nodeMatchingName("read"), read);
}

}  // namespace
}  // namespace kavrell
