/*
 * Builds the list of layers the spiral is laid out from. infoWithItems turns the memberships into
 * index sets and the data model into two callbacks, and gather does the rest from those alone: it
 * unites the sets, makes one info per layer with its date and items, then settles the dates. The
 * result is ascending in layer number, and its dates never descend.
 */
#include "desktop/layers/model/WayBackLayerInfo.h"

#include <chrono>
#include <cmath>
#include <set>

#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerMembership.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00 UTC.
constexpr double kReferenceDateUnixSeconds = 978307200.0;

// The ordered set drops layers shared by several memberships and yields them ascending, which
// settleDates depends on. Null sets are skipped.
std::set<int64_t> unionOf(const std::vector<IndexSetRef>& memberships) {
  std::set<int64_t> layers;
  for (const auto& set : memberships) {
    if (!set) continue;
    for (const IndexRange& range : set->ranges()) {
      for (uint64_t index = range.location; index < range.end(); ++index) layers.insert(int64_t(index));
    }
  }
  return layers;
}

// Fills dates that are missing from their older neighbour (or the first present one),
// then keeps them ascending.
void settleDates(std::vector<WayBackLayerInfo>& infos, const std::vector<bool>& dated) {
  std::optional<double> firstDated;
  for (size_t k = 0; k < infos.size(); ++k) {
    if (dated[k]) {
      firstDated = infos[k].date;
      break;
    }
  }
  // Leading undated layers take the first present date; with no date at all, every layer gets 0.
  double previous = firstDated.value_or(0);
  for (size_t k = 0; k < infos.size(); ++k) {
    // Dates of none, 100, none, 90, 120 become 100, 100, 100, 100, 120.
    if (!dated[k] || infos[k].date < previous) infos[k].date = previous;
    previous = infos[k].date;
  }
}

}  // namespace

double WayBackLayerInfo::secondsSinceReferenceDate(PlistDate date) {
  using namespace std::chrono;
  return duration_cast<duration<double>>(date.time_since_epoch()).count() - kReferenceDateUnixSeconds;
}

PlistDate WayBackLayerInfo::dateFromReferenceSeconds(double seconds) {
  using namespace std::chrono;
  // The cast cuts off what is finer than the clock's tick, so a round trip can differ by a tiny
  // fraction of a second.
  return PlistDate(duration_cast<system_clock::duration>(duration<double>(seconds + kReferenceDateUnixSeconds)));
}

PlistDate WayBackLayerInfo::plistDate() const { return dateFromReferenceSeconds(date); }

std::vector<WayBackLayerInfo> WayBackLayerInfo::gather(const std::vector<IndexSetRef>& memberships,
                                                       const DateOfLayer& dateOf, const NodeInLayer& nodeIn) {
  std::vector<WayBackLayerInfo> infos;
  std::vector<bool> dated;
  for (int64_t layer : unionOf(memberships)) {
    WayBackLayerInfo info;
    info.number = layer;
    const std::optional<PlistDate> date = dateOf ? dateOf(layer) : std::nullopt;
    const double seconds = date ? secondsSinceReferenceDate(*date) : 0;
    // Runs parallel to infos. A date that is not finite counts as missing, so it cannot upset the
    // comparisons in settleDates.
    dated.push_back(date.has_value() && std::isfinite(seconds));
    info.date = dated.back() ? seconds : 0;
    for (size_t m = 0; m < memberships.size(); ++m) {
      // Without a nodeIn callback the layers are still listed, just with no items.
      if (!memberships[m] || !memberships[m]->containsIndex(uint64_t(layer)) || !nodeIn) continue;
      // A null node is left out, so an item's position need not match its membership's.
      if (LayerNodeRef node = nodeIn(m, layer)) info.items.push_back(std::move(node));
    }
    infos.push_back(std::move(info));
  }
  // Must wait for the full list, because a missing first date is filled from a later layer.
  settleDates(infos, dated);
  return infos;
}

std::vector<WayBackLayerInfo> WayBackLayerInfo::infoWithItems(
    const std::vector<std::shared_ptr<LayerMembership>>& memberships, BrowserDataModel& dataModel) {
  std::vector<IndexSetRef> sets;
  // A null membership keeps its place as a null set, so the index m that gather passes to nodeIn
  // still fits memberships.
  for (const auto& membership : memberships) sets.push_back(membership ? membership->layerMembership() : nullptr);
  auto dateOf = [&dataModel](int64_t layer) { return dataModel.dateOfLayerAtIndex(layer); };
  auto nodeIn = [&](size_t m, int64_t layer) -> LayerNodeRef {
    try {
      auto repository = dataModel.repository();
      if (!repository || !memberships[m]) return nullptr;
      auto root = repository->layerSet()->layerAtIndex(layer)->layerRoot();
      return root ? root->nodeIdentifiedBy(memberships[m]->identifier()) : nullptr;
    } catch (const std::exception&) {
      return nullptr;  // the layer's tree is unreadable: the layer shows without the item
    }
  };
  return gather(sets, dateOf, nodeIn);
}

}  // namespace kavrell
