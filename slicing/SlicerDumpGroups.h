// SlicerDumpGroups: the slicer's groups as the dump prints them. The slicer is made on the
// archive's layers against the stack state the dump read from the container; each
// group's facts are gathered when the dump asks for them.
#pragma once

#include <memory>

#include "commands/DumpSliceGroups.h"

namespace kavrell {

std::unique_ptr<DumpSliceGroups> makeSlicerDumpGroups(const std::shared_ptr<RepositoryPackage>& repository,
                                                      const StackState& downstream);

}  // namespace kavrell
