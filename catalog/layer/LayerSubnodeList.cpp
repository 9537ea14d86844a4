/*
 * Supplies the factories that pick a list class by node count, the empty list's answers, and
 * lookups shared by the list classes. The base methods return nothing or ignore edits, so a
 * subclass that stores nodes has to override them. Walks and tests run over enumerationNodes(),
 * while the name and package scans run over unorderedNodes(), which lets a subclass reuse them by
 * supplying those arrays.
 */
#include "catalog/layer/LayerSubnodeList.h"

#include <algorithm>

#include "catalog/layer/LayerBigSubnodeList.h"
#include "catalog/layer/LayerTinySubnodeList.h"

namespace kavrell {

namespace {

// The shared empty list: the base class answers as a list without nodes.
class SharedEmptySubnodeList final : public LayerSubnodeList {};

}  // namespace

LayerSubnodeList::LayerSubnodeList() = default;
LayerSubnodeList::~LayerSubnodeList() = default;

LayerSubnodeListRef LayerSubnodeList::emptyList() {
  static const LayerSubnodeListRef shared = std::make_shared<SharedEmptySubnodeList>();
  return shared;
}

LayerSubnodeListRef LayerSubnodeList::listWithCapacity(uint64_t capacity) {
  if (capacity == 0) return emptyList();
  if (capacity <= 2) return std::make_shared<LayerTinySubnodeList>();
  auto big = std::make_shared<LayerBigSubnodeList>();
  big->reserve(capacity);
  return big;
}

LayerSubnodeListRef LayerSubnodeList::listWithNodes(LayerNodeArray nodes) {
  // Nulls go before the size is judged, because lookups dereference every node: two nodes and a
  // null make a tiny list, not a big one.
  std::erase(nodes, nullptr);
  if (nodes.size() >= 3) return std::make_shared<LayerBigSubnodeList>(std::move(nodes));
  auto list = listWithCapacity(nodes.size());
  // With no nodes left, this reaches the shared empty list, which ignores the call.
  list->setMutableNodes(std::move(nodes));
  return list;
}

// ---- The empty list's answers; the walks and linear lookups serve every kind ----

uint64_t LayerSubnodeList::count() const { return 0; }

LayerNodeArray LayerSubnodeList::unorderedNodes() const { return {}; }

LayerNodeArray LayerSubnodeList::alphabeticalNodes() { return {}; }

LayerNodeArray LayerSubnodeList::mutableNodes() { return {}; }

void LayerSubnodeList::setMutableNodes(LayerNodeArray) {}

LayerSubnodeListRef LayerSubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  // The shared list must stay empty, so the first node goes into a fresh tiny list.
  auto tiny = std::make_shared<LayerTinySubnodeList>();
  return tiny->mutatedListAddingNode(node);
}

void LayerSubnodeList::packageNumbersDidMutate() {}

LayerNodeArray LayerSubnodeList::enumerationNodes() { return {}; }

void LayerSubnodeList::enumerateNodesUsingBlock(const NodeBlock& block) {
  const LayerNodeArray nodes = enumerationNodes();
  bool stop = false;
  for (uint64_t i = 0; i < nodes.size() && !stop; ++i) block(nodes[i], i, stop);
}

LayerNodeRef LayerSubnodeList::nodePassingTest(const NodeTest& test) {
  const LayerNodeArray nodes = enumerationNodes();
  bool stop = false;
  for (uint64_t i = 0; i < nodes.size() && !stop; ++i) {
    // A match wins over stop: a test that sets stop and returns true still yields its node.
    if (test(nodes[i], i, stop)) return nodes[i];
  }
  return nullptr;
}

LayerNodeRef LayerSubnodeList::nodeMatchingNode(const LayerNodeRef& node) {
  if (!node) return nullptr;
  if (const uint32_t number = node->packageNumber(); number != 0) {
    // A number not found here falls through to the name, so a node numbered 99 can still match by
    // name alone.
    if (auto found = nodeMatchingPackageNumber(number)) return found;
  }
  if (node->identifierIsName()) return nodeMatchingName(node->name());
  return nodePassingTest([&](const LayerNodeRef& candidate, uint64_t, bool&) { return candidate->matchesNode(node); });
}

LayerNodeRef LayerSubnodeList::nodeMatchingIdentifier(const PlistValue& identifier) {
  return nodePassingTest(
      [&](const LayerNodeRef& candidate, uint64_t, bool&) { return candidate->matchesIdentifier(identifier); });
}

LayerNodeRef LayerSubnodeList::nodeMatchingName(const std::optional<std::string>& name) {
  for (const auto& node : unorderedNodes()) {
    // Two absent names compare equal, but an absent name differs from an empty one.
    if (node->name() == name) return node;
  }
  return nullptr;
}

LayerNodeRef LayerSubnodeList::nodeMatchingPackageNumber(uint32_t packageNumber) {
  for (const auto& node : unorderedNodes()) {
    if (node->packageNumber() == packageNumber) return node;
  }
  return nullptr;
}

}  // namespace kavrell
