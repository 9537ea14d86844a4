// Winnowing: the stack configuration's thresholds holding slice groups back from an
// update. New slices wait until their layers are older than the wait period;
// replacements wait until their layers are older than the keep period and, below a
// threshold of 100, until replacing saves at least the threshold's share of the stack's
// packages; a threshold of 100 or more never replaces. (Operations of the configuration,
// kept here beside the groups they judge.)
#pragma once

#include <optional>
#include <string>

#include "slicing/Slicer.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

// The reason the configuration holds the group back at `now`; none when it does not.
std::optional<std::string> winnowGroupByCriteria(const StackConfiguration& configuration, SliceGroup& group,
                                                 PlistDate now);

// The set without the groups held back: replacements walked from each end up to the
// first that disagrees or is not held back, then the new slices from the newest up to
// the first not held back. The slicer records each reason.
Slicer::IndexSet winnowUpdateSet(const StackConfiguration& configuration, const Slicer::IndexSet& set, Slicer& slicer,
                                 PlistDate now);

}  // namespace kavrell
