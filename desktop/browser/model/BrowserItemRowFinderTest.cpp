/*
 * Runs the finder over a small tree of folder nodes, with a lambda standing in for the view's
 * arranged children. The nodes' parent links describe the full tree, while the children map holds
 * only what the view shows, so the two differ on purpose. A counter in the lambda shows how often
 * the finder asks for a level.
 */
#include "desktop/browser/model/BrowserItemRowFinder.h"

#include <gtest/gtest.h>

#include <map>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "desktop/browser/model/ItemBrowserContainer.h"

namespace kavrell {
namespace {

using NodeRef = std::shared_ptr<ItemBrowserNode>;

std::shared_ptr<ItemBrowserContainer> folder(const std::string& name, const std::shared_ptr<ItemBrowserContainer>& parent) {
  auto node = LayerDirectoryNode::makeWithPackageNumber(1, name);
  node->setDetails(testing::resolvedDetails(name, 1));
  return std::make_shared<ItemBrowserFolder>(node, parent, std::weak_ptr<BrowserDataModel>());
}

// root: a (a1, a2 (deep)), b; the view arranges every level in reverse, and hides b.
TEST(BrowserItemRowFinder, FindsRowsThroughParentsInTheArrangedOrder) {
  registerLayerCatalog();
  auto root = folder("root", nullptr);
  auto a = folder("a", root), b = folder("b", root), a1 = folder("a1", a), a2 = folder("a2", a);
  auto deep = folder("deep", a2);
  auto stranger = folder("stranger", folder("elsewhere", nullptr));
  std::map<const ItemBrowserNode*, std::vector<NodeRef>> children = {
      {root.get(), {a}}, {a.get(), {a2, a1}}, {a2.get(), {deep}}};
  std::map<IndexPath, NodeRef> atPath = {{{0}, a}, {{0, 0}, a2}, {{0, 1}, a1}, {{0, 0, 0}, deep}};
  int reads = 0;
  BrowserItemRowFinder finder([&](const IndexPath& path) {
    ++reads;
    // A path that no shown row has makes at() throw, so a wrongly built path fails the test.
    NodeRef parent = path.empty() ? NodeRef(root) : atPath.at(path);
    return children.count(parent.get()) ? children[parent.get()] : std::vector<NodeRef>{};
  });
  // Looking up deep climbs to a at {0}, then reads a and a2 on the way down; a1 then comes from
  // the cache. The repeated deep yields its path twice, while b, stranger and null yield nothing.
  EXPECT_EQ(finder.selectionIndexPathsOfItems({deep, a1, b, stranger, nullptr, a, deep}),
            (std::vector<IndexPath>{{0, 0, 0}, {0, 1}, {0}, {0, 0, 0}}));
  EXPECT_EQ(finder.pathOfBrowserItem(root), std::nullopt);  // the tree's root has no row
  EXPECT_EQ(reads, 3);  // each level once: the top, a, a2
}

}  // namespace
}  // namespace kavrell
