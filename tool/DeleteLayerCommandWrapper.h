// DeleteLayerCommandWrapper: the uncapture verb ("uncapture <archive> --layers <range>").
// Deletes the newest layers of the archive; the range is required, and the command
// refuses any range that is not one run ending with the last layer or that would leave
// no layer. No argument follows the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class DeleteLayerCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit DeleteLayerCommandWrapper(const ToolVerbProfile& profile);

  bool acceptsLayersArgument() const override { return true; }
  // Refuses a run without a layer selection, before anything is opened.
  void setup() override;
};

}  // namespace kavrell
