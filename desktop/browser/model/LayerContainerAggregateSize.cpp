#include "desktop/browser/model/LayerContainerAggregateSize.h"

#include <memory>
#include <vector>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"

namespace kavrell {
namespace {

constexpr int64_t kUnknown = -1;

// What the node adds itself (its files, or its whole recorded size), whether to add its
// subnodes, or unknown.
struct Share {
  int64_t size = 0;
  bool descend = true;
};

Share shareOf(LayerContainerNode& node, bool complete) {
  auto details = node.details();
  if (!details) return {};
  if (complete && details->knowsAggregateSize()) return {details->aggregateSize(), false};
  if (!details->isResolved()) return {kUnknown, false};
  return {details->aggregateSizeOfFiles(), true};
}

}  // namespace

int64_t aggregateSizeAssumingCompleteHistory(LayerContainerNode& node, bool complete) {
  // The sum is the same in any order, so the tree is walked with a stack of its own.
  int64_t total = 0;
  std::vector<LayerContainerNodeRef> pending;
  auto visit = [&](LayerContainerNode& each) {
    Share share = shareOf(each, complete);
    if (share.size < 0) return false;
    total += share.size;
    if (share.descend) {
      for (const auto& sub : each.subnodes()->unorderedNodes())
        if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(sub)) pending.push_back(container);
    }
    return true;
  };
  if (!visit(node)) return kUnknown;
  while (!pending.empty()) {
    LayerContainerNodeRef next = std::move(pending.back());
    pending.pop_back();
    if (!visit(*next)) return kUnknown;
  }
  return total;
}

}  // namespace kavrell
