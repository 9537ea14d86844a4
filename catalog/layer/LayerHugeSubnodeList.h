// LayerHugeSubnodeList: a big list past 2048 nodes that finds nodes by name and by package
// number through hash tables (built on the first lookup of each kind) instead of keeping
// sorted views up to date: additions append and drop the name view.
//
// Threads: as LayerBigSubnodeList; the hash tables are guarded by the same lock and built
// outside it.
#pragma once

#include <memory>
#include <unordered_map>

#include "catalog/layer/LayerBigSubnodeList.h"

namespace kavrell {

class LayerHugeSubnodeList : public LayerBigSubnodeList {
 public:
  explicit LayerHugeSubnodeList(LayerNodeArray nodes);
  ~LayerHugeSubnodeList() override;
  std::string className() const override { return "LayerHugeSubnodeList"; }

  LayerSubnodeListRef mutatedListAddingNode(const LayerNodeRef& node) override;
  bool asksAddedNodes() override;
  LayerNodeRef nodeMatchingName(const std::optional<std::string>& name) override;
  LayerNodeRef nodeMatchingPackageNumber(uint32_t packageNumber) override;

 private:
  // One node per key; of several nodes with the same key the first one is kept.
  using NameHash = std::unordered_map<Name, LayerNodeRef>;
  using PackageHash = std::unordered_map<uint32_t, LayerNodeRef>;

  void dropCachesLocked() override;
  void dropPackageCachesLocked() override;

  std::unique_ptr<NameHash> nameHash_;
  std::unique_ptr<PackageHash> packageHash_;
};

}  // namespace kavrell
