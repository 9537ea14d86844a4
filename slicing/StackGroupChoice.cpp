/*
 * Decides which slice groups a transfer moves. With a layer picker, its ranges are matched against
 * each group's range on the selected side; without one the slicer's recommendation is taken,
 * thinned out for an update if there is a configuration. The slicer then adds whatever groups the
 * transfer also requires, and additions to a picked set are refused unless matching is broad. The
 * match mode travels both ways: choosing may change it, and the command is given the result.
 */
#include "slicing/StackGroupChoice.h"

#include <algorithm>
#include <chrono>

#include "catalog/layer/LayerPicker.h"
#include "commands/StackCommand.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "slicing/StackWinnowing.h"

namespace kavrell {

namespace {

// A slice or layer of the selected side as the layer picker reads it.
class PickedSlicing : public LayerPicking {
 public:
  explicit PickedSlicing(std::shared_ptr<StackSlicing> slicing) : slicing_(std::move(slicing)) {}
  uint32_t sessionNumber() const override { return slicing_->sessionNumber(); }
  std::optional<PlistDate> sessionDate() const override { return slicing_->sessionDate(); }

 private:
  std::shared_ptr<StackSlicing> slicing_;
};

std::vector<LayerPickingRef> selectedSide(const Slicer& slicer, int direction) {
  std::vector<LayerPickingRef> side;
  if (direction == SliceGroup::kUpdate) {
    for (const auto& item : slicer.upstreamSlices()) side.push_back(std::make_shared<PickedSlicing>(item));
  } else {
    for (const auto& slice : slicer.downstreamSlices()) side.push_back(std::make_shared<PickedSlicing>(slice));
  }
  return side;
}

Slicer::IndexSet selectedGroups(Slicer& slicer, LayerPicker& picker, int direction, int32_t matchMode) {
  // The picker's ranges are positions in this list, so the same direction must also select the
  // group range they are compared with below.
  picker.setLayers(selectedSide(slicer, direction));
  Slicer::IndexSet chosen;
  for (uint64_t r = 0; r < picker.count(); ++r) {
    const LayerRange range = picker.layerRange(r);
    const SliceGroup::Range selected{range.location, range.length};
    for (size_t g = 0; g < slicer.groups().size(); ++g) {
      const SliceGroup& group = *slicer.groups()[g];
      const SliceGroup::Range side = direction == SliceGroup::kUpdate ? group.upstreamRange() : group.downstreamRange();
      // Several picked ranges may hit one group; the set keeps its position once.
      if (sliceGroupMatchesRange(side, selected, matchMode)) chosen.insert(g);
    }
  }
  return chosen;
}

Slicer::IndexSet recommendedGroups(Slicer& slicer, const SliceGroupChoice& choice) {
  if (choice.direction != SliceGroup::kUpdate) return slicer.recommendedRecoverySet();
  const Slicer::IndexSet recommended = slicer.recommendedUpdateSet();
  if (!choice.configuration) return recommended;
  Slicer::IndexSet kept = winnowUpdateSet(*choice.configuration, recommended, slicer, choice.now);
  Slicer::IndexSet deferred;
  // set_difference walks both sets in step and relies on their ascending order.
  std::set_difference(recommended.begin(), recommended.end(), kept.begin(), kept.end(),
                      std::inserter(deferred, deferred.end()));
  if (!deferred.empty()) {
    LogLine line = Logr::logFormat(kLogPlain, nullptr, "Deferred %lu slices", static_cast<unsigned long>(deferred.size()));
    for (const std::string& text : slicer.annotatedTransferDescriptions(deferred, SliceGroup::kUpdate)) {
      Logr::log(kLogDetails, line, text);
    }
  }
  return kept;
}

}  // namespace

// Group {4, 3} against selection {5, 4} overlaps from 5 to 7, which is 2: broad matches, narrow
// does not, as it wants all 3. Selection {3, 5} covers 4 to 7 and satisfies narrow too.
bool sliceGroupMatchesRange(SliceGroup::Range group, SliceGroup::Range selected, int32_t matchMode) {
  if (group.length == 0 || selected.length == 0) return false;
  const uint64_t start = std::max(group.location, selected.location);
  const uint64_t end = std::min(group.location + group.length, selected.location + selected.length);
  // The lengths are unsigned, so ranges that don't meet, such as {1, 2} and {5, 2} with start 5
  // and end 3, would wrap to a huge overlap without this test.
  const uint64_t overlap = end > start ? end - start : 0;
  switch (matchMode) {
    case StackCommand::kMatchBroad:
      return overlap > 0;
    case StackCommand::kMatchNarrow:
      return overlap == group.length;
    default:  // not set, exact
      return overlap == group.length && start == group.location;
  }
}

std::vector<SliceGroup::Ref> chooseSliceGroups(Slicer& slicer, SliceGroupChoice& choice) {
  Slicer::IndexSet chosen;
  if (choice.picker) {
    chosen = selectedGroups(slicer, *choice.picker, choice.direction, choice.matchMode);
  } else {
    // A recommendation has no user's selection to respect, so broad mode lets required groups join
    // it without the refusal below.
    choice.matchMode = StackCommand::kMatchBroad;
    chosen = recommendedGroups(slicer, choice);
  }
  const Slicer::IndexSet required = slicer.enforceTransferRequirements(choice.direction, chosen);
  Slicer::IndexSet added;
  std::set_difference(required.begin(), required.end(), chosen.begin(), chosen.end(),
                      std::inserter(added, added.end()));
  // The additions are logged before the possible throw, so the log names the groups that a refused
  // selection lacked.
  if (!added.empty()) {
    LogLine line = Logr::log(kLogPlain, "Additional slices");
    for (const std::string& text : slicer.annotatedTransferDescriptions(added, choice.direction)) {
      Logr::log(kLogDetails, line, text);
    }
    if (choice.matchMode != StackCommand::kMatchBroad) {
      throw KLException(KLException::Syntax, "transfer requires additional slices").setExplanation("slicereq");
    }
  }
  std::vector<SliceGroup::Ref> groups;
  for (size_t position : required) groups.push_back(slicer.groups().at(position));
  return groups;
}

std::vector<SliceGroup::Ref> pickGroupsFromSlicer(StackCommand& command, Slicer& slicer, int direction) {
  SliceGroupChoice choice;
  choice.direction = direction;
  // The choice holds a bare pointer, so this local keeps the picker alive until the groups are
  // chosen.
  std::shared_ptr<LayerPicker> picker = command.layerPicker();
  choice.picker = picker.get();
  choice.matchMode = command.matchMode();
  choice.configuration = command.configuration().get();
  choice.now = std::chrono::system_clock::now();
  std::vector<SliceGroup::Ref> groups = chooseSliceGroups(slicer, choice);
  // Without a picker the mode has become broad by now, and the command must carry on with that
  // one.
  command.setSliceMatchingMode(choice.matchMode);
  return groups;
}

}  // namespace kavrell
