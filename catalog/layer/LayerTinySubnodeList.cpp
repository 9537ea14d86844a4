/*
 * Keeps up to two nodes in a pair of slots and answers reads with an array copied under the lock,
 * so names can be compared and results walked without holding it. An addition takes the first
 * empty slot in place and answers this same list, or answers a separate big list once both slots
 * are taken. Callers therefore have to keep whichever list the addition returns.
 */
#include "catalog/layer/LayerTinySubnodeList.h"

#include "catalog/layer/LayerBigSubnodeList.h"

namespace kavrell {

LayerTinySubnodeList::~LayerTinySubnodeList() = default;

LayerNodeArray LayerTinySubnodeList::filledSlots() const {
  std::lock_guard guard(lock_);
  LayerNodeArray nodes;
  for (const auto& slot : slots_) {
    if (slot) nodes.push_back(slot);
  }
  return nodes;
}

uint64_t LayerTinySubnodeList::count() const {
  std::lock_guard guard(lock_);
  // Slots fill from the front, so a node in slot 1 implies one in slot 0.
  if (slots_[1]) return 2;
  return slots_[0] ? 1 : 0;
}

LayerNodeArray LayerTinySubnodeList::unorderedNodes() const { return filledSlots(); }

LayerNodeArray LayerTinySubnodeList::alphabeticalNodes() {
  LayerNodeArray nodes = filledSlots();
  if (nodes.size() == 2 && nodes[1]->name() < nodes[0]->name()) std::swap(nodes[0], nodes[1]);
  return nodes;
}

LayerNodeArray LayerTinySubnodeList::mutableNodes() { return filledSlots(); }

void LayerTinySubnodeList::setMutableNodes(LayerNodeArray nodes) {
  // Nulls go first so the remaining nodes close up: {null, a} leaves a in slot 0, as count()
  // relies on.
  std::erase(nodes, nullptr);
  // Nodes let go here are released after the lock (releasing a subtree is not quick).
  std::array<LayerNodeRef, 2> previous;
  std::lock_guard guard(lock_);
  previous.swap(slots_);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i] = i < nodes.size() ? nodes[i] : nullptr;
}

LayerSubnodeListRef LayerTinySubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  LayerNodeArray full;
  {
    std::lock_guard guard(lock_);
    for (auto& slot : slots_) {
      if (!slot) {
        slot = node;
        return shared_from_this();
      }
    }
    full.assign(slots_.begin(), slots_.end());
  }
  // Both slots taken: the nodes move on to a big list (this list stays as it was).
  auto big = std::make_shared<LayerBigSubnodeList>(std::move(full));
  return big->mutatedListAddingNode(node);
}

LayerNodeArray LayerTinySubnodeList::enumerationNodes() { return filledSlots(); }

}  // namespace kavrell
