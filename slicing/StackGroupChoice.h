// Choosing the slice groups a stack command transfers: the user's selection (a layer
// picker over the selected side, matched by the command's matching mode) or, without
// one, the slicer's recommendations held back by the stack's thresholds; then the groups
// that the chosen ones require. Works on the command's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "slicing/Slicer.h"

namespace kavrell {

class LayerPicker;
class StackCommand;
class StackConfiguration;

// What a choice is made from.
struct SliceGroupChoice {
  int direction = SliceGroup::kUpdate;
  // The user's selection over the selected side (the archive's layers when updating the
  // stack, the stack's slices when recovering); null: the slicer recommends.
  LayerPicker* picker = nullptr;
  // StackCommand::MatchMode; becomes broad when the slicer recommends.
  int32_t matchMode = 0;
  // Holds recommended updates back; none: nothing is held back.
  const StackConfiguration* configuration = nullptr;
  PlistDate now{};
};

// Whether a group whose range on the selected side is `group` is chosen by a selected
// range under the matching mode. A group with nothing on the selected side is never
// chosen by a selection.
bool sliceGroupMatchesRange(SliceGroup::Range group, SliceGroup::Range selected, int32_t matchMode);

// The groups to transfer, in position order. Logs "Deferred %lu slices" for groups held
// back and "Additional slices" for groups the choice requires; the latter raises "Syntax"
// "transfer requires additional slices" (explained "slicereq") unless the mode is broad.
std::vector<SliceGroup::Ref> chooseSliceGroups(Slicer& slicer, SliceGroupChoice& choice);

// The command's choice: its layer picker, matching mode and configuration, at the
// present time; the command's mode becomes broad when the slicer recommends.
std::vector<SliceGroup::Ref> pickGroupsFromSlicer(StackCommand& command, Slicer& slicer, int direction);

}  // namespace kavrell
