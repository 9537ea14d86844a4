// RecallCommandWrapper: the wrapper of the recall verb ("recall <archive> <directory>
// <item> ..."). The first positional argument (or item-list line) is the destination: an
// existing folder, made absolute and resolved with its links, handed to the recall
// command at once; every later one is an item, as for restore. Recall takes restore's
// options except --tovolume, which it refuses (a whole volume is restored, not recalled).
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <string>

#include "tool/RestoreCommandWrapper.h"

namespace kavrell {

class RecallCommandWrapper : public RestoreCommandWrapper {
 public:
  explicit RecallCommandWrapper(const ToolVerbProfile& profile);

  // No rows of its own: restore's table serves.
  static const ToolOptionTable& argsDef();

  // The destination first, then items.
  void parseNonOptionArgument(const std::string& argument) override;
  // Refuses a run without destination, then restore's checks.
  void setup() override;
  // Refused whatever the value.
  void altVolumeOption(const std::string& path) override;

  bool gotRecallPath() const { return gotRecallPath_; }

 private:
  bool gotRecallPath_ = false;
};

}  // namespace kavrell
