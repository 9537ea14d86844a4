// MergeCommandWrapper: the merge verb ("merge <archive> --layers <range>"). Each run of
// adjacent layers the selection names becomes one layer; rolling selections (with "=")
// are allowed. Without --layers the command merges nothing. No argument follows the
// archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class MergeCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit MergeCommandWrapper(const ToolVerbProfile& profile);

  bool acceptsRollingLayerArgument() const override { return true; }
};

}  // namespace kavrell
