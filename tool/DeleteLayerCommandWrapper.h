// DeleteLayerCommandWrapper: the uncapture verb ("uncapture <archive> --layers <range>",
// or "uncapture <archive> -s <stack> -r <range>" for the slices of that stack). Deletes the newest layers of the archive,
// or the last slices of the stack ("deleteslice"); the range is required, and the
// command refuses any range that is not one run ending with the last layer or slice (and
// for layers one that would leave no layer). No argument follows the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <string>

#include "tool/StackCommandWrapper.h"

namespace kavrell {

class DeleteLayerCommandWrapper : public StackCommandWrapper {
 public:
  static constexpr const char* kStackCommandName = "deleteslice";

  explicit DeleteLayerCommandWrapper(const ToolVerbProfile& profile);

  // "deleteslice" when the arguments name a stack, else the row's "delete".
  std::string commandName() const override;
  // Refuses a run without a layer selection, before anything is opened.
  void setup() override;
  // Hands a named stack to the command, then runs it with the selection.
  void doIt() override;
};

}  // namespace kavrell
