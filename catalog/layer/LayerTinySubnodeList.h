// LayerTinySubnodeList: a list of one or two nodes held in two slots (slot 0 fills first),
// the common case of a folder with one or two subfolders. A third addition answers a new
// big list; the tiny list itself never holds more than two nodes.
//
// Threads: the slots are guarded by the list's own lock; names are compared and blocks
// called outside it.
#pragma once

#include <array>
#include <mutex>

#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

class LayerTinySubnodeList : public LayerSubnodeList {
 public:
  // Made through std::make_shared (additions answer shared_from_this()).
  LayerTinySubnodeList() = default;
  ~LayerTinySubnodeList() override;
  std::string className() const override { return "LayerTinySubnodeList"; }

  uint64_t count() const override;
  LayerNodeArray unorderedNodes() const override;
  LayerNodeArray alphabeticalNodes() override;
  LayerNodeArray mutableNodes() override;
  // Slot i takes element i for i = 0, 1; further elements are ignored (a tiny list cannot
  // grow this way: callers that add nodes use mutatedListAddingNode).
  void setMutableNodes(LayerNodeArray nodes) override;
  LayerSubnodeListRef mutatedListAddingNode(const LayerNodeRef& node) override;
  LayerNodeArray enumerationNodes() override;

 private:
  LayerNodeArray filledSlots() const;

  mutable std::mutex lock_;  // guards slots_
  std::array<LayerNodeRef, 2> slots_;
};

}  // namespace kavrell
