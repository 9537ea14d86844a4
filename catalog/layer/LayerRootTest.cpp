// Roots: look-ups by client, volume, folder path and fully qualified identifier, the
// creation of missing nodes (once, however many threads ask), and the deleted-items
// limit of composite roots.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

// The volume counts as the first component, so a folder with three names below its volume has a
// count of four.
SimpleDirectoryIdentifier folderAt(const std::string& volume, std::vector<std::string> components) {
  return SimpleDirectoryIdentifier(VolumeIdentifier::makeWithName(volume), std::move(components));
}

TEST(LayerRootTest, FolderParentsAreFoundOrBuiltDownToTheLastComponent) {
  auto root = LayerRoot::make();
  auto owner = ClientIdentifier::make("bob", 7);
  const auto path = folderAt("Data", {"Users", "ann", "notes"});  // four components

  // Without creating, a missing owner gives nothing and nothing is made.
  EXPECT_EQ(root->parentForDirectoryIdentifier(path, owner, false), nullptr);
  // Even the client node must not appear: with createStruts false the walk ends at
  // nodeForClient(), before a volume or folder is looked at.
  EXPECT_EQ(root->subnodes()->count(), 0u);

  // The cast checks that the folder made on the way is a strut. The last component, notes, is not
  // made, so the node returned is the one for ann.
  auto parent = std::dynamic_pointer_cast<LayerStrutNode>(root->parentForDirectoryIdentifier(path, owner, true));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name(), "ann");
  EXPECT_EQ(parent->displayPath(), "bob:Data:/Users/ann");
  auto client = root->nodeForClient(owner, false);
  ASSERT_TRUE(client);
  auto volume = client->nodeForVolumeID(VolumeIdentifier::makeWithName("Data"), false);
  ASSERT_TRUE(volume);
  // Only Users hangs directly below the volume; ann is a subnode of Users and does not count here.
  EXPECT_EQ(volume->subnodes()->count(), 1u);

  // Asked again, the same nodes answer; a volume's parent is its client.
  EXPECT_EQ(root->parentForDirectoryIdentifier(path, owner, false), parent);
  // With no folder names the identifier has the volume as its single component, and the walk
  // returns the client before any volume look-up.
  EXPECT_EQ(root->parentForDirectoryIdentifier(folderAt("Data", {}), owner, false), client);
  // Users exists but carl does not, so the walk fails at step 2. In the next check it fails
  // sooner, because the client has no volume called Other.
  EXPECT_EQ(root->parentForDirectoryIdentifier(folderAt("Data", {"Users", "carl", "x"}), owner, false), nullptr);
  EXPECT_EQ(root->parentForDirectoryIdentifier(folderAt("Other", {"a", "b"}), owner, false), nullptr);
  EXPECT_EQ(volume->subnodes()->nodeMatchingName("Users")->owner(), volume);
}

// Guards the second look-up under the lock: without it, two threads that both missed at first
// would each add a node. A race may not show in one run, hence the twenty rounds with a fresh root
// each.
TEST(LayerRootTest, ClientsAndVolumesAskedForByEightThreadsAtOnceAreMadeOnce) {
  for (int round = 0; round < 20; ++round) {
    auto root = LayerRoot::make();
    std::atomic<bool> go{false};
    // The vector has its full size before the threads start, so each thread writes its own slot
    // without a lock and no slot moves.
    std::vector<std::shared_ptr<LayerVolumeNode>> volumes(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < volumes.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread builds its own identifier objects, so nodes have to be found by the identity
        // they describe and not by pointer.
        auto client = root->nodeForClient(ClientIdentifier::make("bob", 7), true);
        volumes[i] = client->nodeForVolumeID(VolumeIdentifier::makeWithName("Data"), true);
      });
    }
    // The threads spin until this store, which brings their first look-ups close together on the
    // still empty root.
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(root->subnodes()->count(), 1u);
    ASSERT_EQ(root->volumeNodes().size(), 1u);
    for (const auto& volume : volumes) ASSERT_EQ(volume, volumes[0]);
  }
}

TEST(LayerRootTest, VolumeNodesListEveryClientsVolumesInOrder) {
  auto root = LayerRoot::make();
  auto bob = root->nodeForClient(ClientIdentifier::make("bob", 7), true);
  auto eve = root->nodeForClient(ClientIdentifier::make("eve", 8), true);
  auto a = bob->nodeForVolumeID(testing::volumeWithUUID("A", 1), true);
  auto b = bob->nodeForVolumeID(testing::volumeWithUUID("B", 2), true);
  auto c = eve->nodeForVolumeID(testing::volumeWithUUID("C", 3), true);
  // Asking for B again with an equal identifier must give the stored node; otherwise the lists
  // below would hold a fourth volume.
  EXPECT_EQ(bob->nodeForVolumeID(testing::volumeWithUUID("B", 2), true), b);
  EXPECT_EQ(root->volumeNodes(), (LayerNodeArray{a, b, c}));
  EXPECT_EQ(bob->volumeNodes(), (LayerNodeArray{a, b}));
  // The owner wildcard finds the stored owner.
  EXPECT_EQ(root->nodeForClient(ClientIdentifier::make("*", ClientIdentifier::kWildcardNumber), false), bob);
  // The name alone is not enough: bob is stored with number 7, so a request with number 9 finds
  // nothing.
  EXPECT_EQ(root->nodeForClient(ClientIdentifier::make("bob", 9), false), nullptr);
}

TEST(LayerRootTest, IdentifiedNodesAreFoldersOrTheFilesOfTheLastFolder) {
  registerLayerCatalog();
  auto root = LayerRoot::make();
  auto owner = ClientIdentifier::make("bob", 7);
  // Builds client, volume and the struts Users and ann. The notes folder is added by hand further
  // down, so that it can carry a file list.
  auto parent = root->parentForDirectoryIdentifier(folderAt("Data", {"Users", "ann", "notes"}), owner, true);
  auto notes = LayerDirectoryNode::makeWithPackageNumber(0, "notes");
  auto files = LayerSubnodeList::listWithNodes({LayerFileInfo::make(testing::fileRecord("a.txt", 31), notes),
                                                LayerFileInfo::make(testing::fileRecord("b.txt", 32), notes)});
  // The files hang on the details, not among the subnodes of notes, so finding them exercises the
  // fallback at the end of nodeIdentifiedBy().
  auto details = testing::resolvedDetails("notes", 0);
  details->files = files;
  notes->setDetails(details);
  parent->addNode(notes);

  EXPECT_EQ(root->nodeIdentifiedBy(nullptr), root);
  EXPECT_EQ(root->nodeIdentifiedBy(notes->fullyQualifiedIdentifier()), notes);
  EXPECT_EQ(root->nodeIdentifiedBy(parent->fullyQualifiedIdentifier()), parent);

  auto file = root->nodeIdentifiedBy(notes->fullyQualifiedIdentifier()->fullyQualifiedIdentifierByAppendingIdentifier("b.txt"));
  ASSERT_TRUE(std::dynamic_pointer_cast<LayerFileInfo>(file));
  // The number 32 belongs to b.txt; a.txt has 31, so this shows that the name picked the right
  // entry.
  EXPECT_EQ(file->packageNumber(), 32u);
  EXPECT_EQ(root->nodeIdentifiedBy(notes->fullyQualifiedIdentifier()->fullyQualifiedIdentifierByAppendingIdentifier("c.txt")), nullptr);
  // A folder missing on the way: nothing, even when a file of that name exists deeper.
  auto skipping = FullyQualifiedIdentifier::makeWithIdentifierArray(
      {PlistValue(PlistObjectRef(owner)), PlistValue(PlistObjectRef(VolumeIdentifier::makeWithName("Data"))), "Users",
       "nobody", "b.txt"});
  // The name nobody sits at index 3 of five identifiers. As it is not the last, the search stops
  // there and no file list is consulted.
  EXPECT_EQ(root->nodeIdentifiedBy(skipping), nullptr);
}

TEST(LayerRootTest, TheDeletedItemsLimitIsSetClearedAndKept) {
  auto root = LayerRoot::make();
  EXPECT_FALSE(root->compositeIncludesDeletedItems());
  root->setCompositeIncludesDeletedItems(true);
  EXPECT_EQ(root->compositeDeletedItemsLimit(), LayerRoot::distantPast());
  const PlistDate lastYear = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  root->setCompositeDeletedItemsLimit(lastYear);
  // Switching on again must keep the limit already set; only switching off clears it, as the last
  // check shows.
  root->setCompositeIncludesDeletedItems(true);
  EXPECT_EQ(root->compositeDeletedItemsLimit(), lastYear);
  root->setCompositeIncludesDeletedItems(false);
  EXPECT_FALSE(root->compositeDeletedItemsLimit());
}

TEST(LayerRootTest, ARootMatchesOnlyRoots) {
  auto root = LayerRoot::make();
  EXPECT_TRUE(root->matchesNode(LayerRoot::make()));
  // A strut with an empty name has the same name as a root, so this fails if matching ever goes by
  // name.
  EXPECT_FALSE(root->matchesNode(LayerStrutNode::makeWithName("")));
  EXPECT_FALSE(root->matchesNode(nullptr));
  EXPECT_EQ(root->name(), "");
  auto copy = std::dynamic_pointer_cast<LayerRoot>(root->newEmptyCopy());
  ASSERT_TRUE(copy);
  // The copy is a separate tree with its own lock, so work on one does not block the other.
  EXPECT_NE(&copy->layerLock(), &root->layerLock());
}

}  // namespace
}  // namespace kavrell
