/*
 * Checks the selection reductions against one small tree that the fixture builds anew for each
 * test. The tree exists twice, as layer nodes and as browser nodes made over them, so a test can
 * hand in either kind and see which kind comes back. Results are compared by node address, not by
 * name, so an equal copy of a node would not pass. The two volumes differ in their details, and
 * the checks for opaque volumes at the end rely on that difference.
 */
#include "desktop/browser/model/ItemSelectionSets.h"

#include <gtest/gtest.h>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserFile.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

using NodeRef = std::shared_ptr<ItemBrowserNode>;

// A tree of layer nodes and browser nodes over it (no data model: these functions read
// only the nodes):  top / owner / Data (a volume with its record) / A (B, a.txt in A) ...
class SelectionTree : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    auto root = LayerRoot::make();
    auto client = root->nodeForClient(ClientIdentifier::make("office", 1), true);
    auto volume = LayerVolumeNode::makeWithVolumeID(testing::volumeWithUUID("Data", 1), 20);
    client->addNode(volume);
    // This volume gets details too, but flagged transparent, which makes it the counterexample for
    // opaqueOnly. Without the flag it would no longer differ from the other volume in the way the
    // last test needs.
    auto bareVolume = LayerVolumeNode::makeWithVolumeID(testing::volumeWithUUID("Bare", 2));
    client->addNode(bareVolume);
    volume->setDetails(testing::resolvedDetails(std::nullopt, 20));
    auto transparent = testing::resolvedDetails(std::nullopt);
    transparent->transparent = true;
    bareVolume->setDetails(transparent);
    auto folderA = folder("A", 21);
    auto folderB = folder("B", 22);
    auto inner = folder("inner", 23);
    volume->addNode(folderA);
    volume->addNode(folderB);
    folderA->addNode(inner);
    auto file = LayerFileInfo::make(testing::fileRecord("a.txt", 30), folderA);

    // Built from the outside in, since each constructor takes the container made before it. The
    // depths the tests expect follow from this nesting: data holds a and b, and a holds innerA and
    // fileA.
    top = std::make_shared<ItemBrowserRoot>(root, std::weak_ptr<ItemBrowserContainer>(), std::weak_ptr<BrowserDataModel>());
    owner = std::make_shared<ItemBrowserOwner>(client, top, std::weak_ptr<BrowserDataModel>());
    data = std::make_shared<ItemBrowserVolume>(volume, owner, std::weak_ptr<BrowserDataModel>());
    bare = std::make_shared<ItemBrowserVolume>(bareVolume, owner, std::weak_ptr<BrowserDataModel>());
    a = std::make_shared<ItemBrowserFolder>(folderA, data, std::weak_ptr<BrowserDataModel>());
    b = std::make_shared<ItemBrowserFolder>(folderB, data, std::weak_ptr<BrowserDataModel>());
    innerA = std::make_shared<ItemBrowserFolder>(inner, a, std::weak_ptr<BrowserDataModel>());
    fileA = std::make_shared<ItemBrowserFile>(file, a, std::weak_ptr<BrowserDataModel>());
  }

  // The number is used twice, as the package number and in the details, so the two agree for a
  // folder.
  static std::shared_ptr<LayerDirectoryNode> folder(const std::string& name, uint32_t number) {
    auto node = LayerDirectoryNode::makeWithPackageNumber(number, name);
    node->setDetails(testing::resolvedDetails(name, number));
    return node;
  }

  std::shared_ptr<ItemBrowserContainer> top, owner, data, bare, a, b, innerA;
  NodeRef fileA;
};

// A tree view's element standing for a node.
class TreeNode : public ItemTreeNode {
 public:
  // A null node is accepted; the internal-error test uses that to get an element that unwraps to
  // nothing.
  explicit TreeNode(NodeRef node) : node_(std::move(node)) {}
  NodeRef representedObject() const override { return node_; }

 private:
  NodeRef node_;
};

std::shared_ptr<const ItemTreeNode> treeNode(NodeRef node) { return std::make_shared<TreeNode>(std::move(node)); }

// Gives null when the element holds another kind, so a wrong kind shows up as a failed comparison
// and not as the exception std::get would throw.
NodeRef nodeOf(const SelectionElement& element) {
  auto* node = std::get_if<NodeRef>(&element);
  return node ? *node : nullptr;
}

// Containment reaches through levels that are not selected: fileA drops out under data although a,
// which lies between them, is not in the list. With {innerA, b} neither holds the other, so both
// stay, and b moves to the front because it lies one level higher.
TEST_F(SelectionTree, MinimalTreeKeepsTheOutermostItems) {
  struct Case {
    std::string name;
    std::vector<NodeRef> items;
    std::vector<NodeRef> expected;  // in depth order; equal depths as given
  } cases[] = {
      {"a file in A, A and its sibling B", {fileA, a, b}, {a, b}},
      {"a folder inside A given first", {innerA, fileA, a}, {a}},
      {"siblings at different depths", {innerA, b}, {b, innerA}},
      {"the volume holds everything below it", {fileA, b, data, innerA}, {data}},
      {"the top holds everything", {b, top, owner}, {top}},
      {"a file does not hold anything", {fileA, fileA}, {fileA, fileA}},
      {"the same folder twice stays twice", {a, a}, {a, a}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so order and repeats count as well as membership.
    EXPECT_EQ(MinimalTreeOfItems(c.items), c.expected);
  }
}

TEST_F(SelectionTree, MinimalTreeUnwrapsTreeNodesAndAnswersLayerNodesWhenAsked) {
  // All three kinds of element are mixed, and containment must be seen across them: the wrapped
  // fileA and the layer node of innerA both lie in a, so four elements shrink to a and b.
  SelectionElements items = {treeNode(fileA), SelectionElement(a), treeNode(b), SelectionElement(innerA->layerNode())};
  SelectionElements asNodes = MinimalTreeOfItems(items, false);
  ASSERT_EQ(asNodes.size(), 2u);
  EXPECT_EQ(nodeOf(asNodes[0]), a);
  EXPECT_EQ(nodeOf(asNodes[1]), b);

  SelectionElements asLayerNodes = MinimalTreeOfItems(items, true);
  ASSERT_EQ(asLayerNodes.size(), 2u);
  EXPECT_EQ(std::get<LayerNodeRef>(asLayerNodes[0]), a->layerNode());
  EXPECT_EQ(std::get<LayerNodeRef>(asLayerNodes[1]), b->layerNode());

  // A layer node given as such is kept as such.
  SelectionElements layerOnly = MinimalTreeOfItems({SelectionElement(innerA->layerNode()), treeNode(fileA)}, false);
  // The two are siblings inside a, so neither drops out, and the result mixes a layer node with a
  // browser node.
  ASSERT_EQ(layerOnly.size(), 2u);
  EXPECT_EQ(std::get<LayerNodeRef>(layerOnly[0]), innerA->layerNode());
  EXPECT_EQ(nodeOf(layerOnly[1]), fileA);
}

TEST_F(SelectionTree, RepresentedObjectsReplaceOnlyTreeNodes) {
  // One element of each kind: the tree node turns into fileA, while the other two come back
  // unchanged in their places.
  SelectionElements items = {treeNode(fileA), SelectionElement(b), SelectionElement(innerA->layerNode())};
  SelectionElements represented = RepresentedObjectsOfItems(items);
  ASSERT_EQ(represented.size(), 3u);
  EXPECT_EQ(nodeOf(represented[0]), fileA);
  EXPECT_EQ(nodeOf(represented[1]), b);
  EXPECT_EQ(std::get<LayerNodeRef>(represented[2]), innerA->layerNode());
}

TEST_F(SelectionTree, AnElementWithoutLayerNodeIsAnInternalError) {
  // The null comes once directly and once through a tree node, there behind a valid item, so a
  // good first element must not hide it.
  for (const SelectionElements& items : {SelectionElements{SelectionElement(NodeRef())},
                                          SelectionElements{a, treeNode(nullptr)}}) {
    try {
      MinimalTreeOfItems(items, false);
      // Reached only when the call returns normally, which would otherwise let the test pass.
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Bug);
    }
  }
}

TEST_F(SelectionTree, FilesFoldersOrVolumes) {
  struct Case {
    std::string name;
    std::vector<NodeRef> items;
    // Expected answers for three calls on the same items: no flag, volumesOnly alone and
    // opaqueOnly alone.
    bool any, volumesOnly, opaqueOnly;
  } cases[] = {
      {"empty", {}, true, true, true},
      {"a file, a folder, a volume", {fileA, a, data}, true, false, true},
      {"the root", {top}, false, false, false},
      {"an owner among folders", {a, owner}, false, false, false},
      {"volumes", {data, bare}, true, true, false},  // Bare has no record of its own
      {"one volume with its record", {data}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ItemsAreFilesFoldersOrVolumes(c.items, false, false), c.any);
    EXPECT_EQ(ItemsAreFilesFoldersOrVolumes(c.items, true, false), c.volumesOnly);
    EXPECT_EQ(ItemsAreFilesFoldersOrVolumes(c.items, false, true), c.opaqueOnly);
  }
  // An empty list fails here although it passes above, because exactly one item is required. For
  // the same reason data given twice fails, even though it is a single volume.
  EXPECT_TRUE(ItemsAreOneOpaqueVolume({data}));
  EXPECT_FALSE(ItemsAreOneOpaqueVolume({data, data}));
  EXPECT_FALSE(ItemsAreOneOpaqueVolume({bare}));
  EXPECT_FALSE(ItemsAreOneOpaqueVolume({a}));
  EXPECT_FALSE(ItemsAreOneOpaqueVolume({}));
}

}  // namespace
}  // namespace kavrell
