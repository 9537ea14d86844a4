// CaptureCommandServices: the running capture command as its processors see it, beyond
// the checkpoints and status monitor every command offers. The capture command
// implements it; tests give a recording stand-in, or none (then folders whose changes
// were ignored are not recorded and no decision lines are written).
//
// Threads: called on the capture command's thread.
#pragma once

#include <memory>

namespace kavrell {

class WBDirectory;

class CaptureCommandServices {
 public:
  virtual ~CaptureCommandServices() = default;
  // Records the folder's volume-relative path among those whose changes this capture
  // ignored (the new event bookmark keeps them).
  virtual void addIgnoredDirectory(const std::shared_ptr<WBDirectory>& directory) = 0;
  // Whether the "Capture Decision" lines of the processors are written.
  virtual bool logCaptureDecisions() const = 0;
};

}  // namespace kavrell
