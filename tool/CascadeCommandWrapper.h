// CascadeCommandWrapper: the cascade verb ("cascade <archive> [ --stack <stack> ]"). It
// copies the archive's new layers into a stack, or with --restore brings slices back
// into the archive; --verify reads new slices back before they count, --force lets a
// transfer through that is only possible, not advised. It always works on a stack: the
// one named, or the archive's only one. Takes no argument after the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <vector>

#include "tool/StackCommandWrapper.h"

namespace kavrell {

class CascadeCommandWrapper : public StackCommandWrapper {
 public:
  explicit CascadeCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), StackCommandWrapper::optionTables());
  }

  bool stackCommand() const override { return true; }

  // Option handlers.
  void postVerifyOption();
  void forceOption();

  // Sends the stack, the matching mode and the direction, then runs the command.
  void doIt() override;
};

}  // namespace kavrell
