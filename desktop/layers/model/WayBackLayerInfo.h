// WayBackLayerInfo: one layer on the rewind spiral: its number, its date and the nodes
// of the selected items found in it. Gathered from the items' layer memberships, oldest
// first; a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerNode.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "platform/PlistValue.h"

namespace kavrell {

class BrowserDataModel;
class LayerMembership;

struct WayBackLayerInfo {
  int64_t number = 0;
  // Seconds since the reference date (2001-01-01 UTC), always finite.
  double date = 0;
  std::vector<LayerNodeRef> items;

  LayerTint color() const { return LayerRowItem::tintColorForLayer(number); }
  PlistDate plistDate() const;

  using DateOfLayer = std::function<std::optional<PlistDate>(int64_t layer)>;
  // The node of membership m's item in a layer; nullptr when it cannot be read.
  using NodeInLayer = std::function<LayerNodeRef(size_t membership, int64_t layer)>;

  // One entry per layer that any of the sets holds, ascending. A layer without a date
  // takes the nearest older gathered date (else the nearest newer one), so every date is
  // usable; dates out of order are raised to the newest date before them.
  static std::vector<WayBackLayerInfo> gather(const std::vector<IndexSetRef>& memberships, const DateOfLayer& dateOf,
                                              const NodeInLayer& nodeIn);
  static std::vector<WayBackLayerInfo> infoWithItems(const std::vector<std::shared_ptr<LayerMembership>>& memberships,
                                                     BrowserDataModel& dataModel);

  static double secondsSinceReferenceDate(PlistDate date);
  static PlistDate dateFromReferenceSeconds(double seconds);
};

}  // namespace kavrell
