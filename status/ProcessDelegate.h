// ProcessDelegate: the running command as the code that works for it sees it: whether
// it has been cancelled, the checkpoints that raise the command's cancellation or wait
// out a pause, and the status monitor on which progress lines are made.
//
// A long loop never blocks on the command except in pauseCheckpoint: a cancel is stored
// by the command at once and raised by the next checkpoint on the command's own thread.
//
// Ownership and threads: delegates are owned by the command and held weakly by the code
// that calls them. The checkpoints are called on the command's thread; canceled() and
// statusMonitor() from any thread.
#pragma once

#include <memory>

#include "status/CommandStatusMonitoring.h"

namespace kavrell {

class ProcessDelegate {
 public:
  virtual ~ProcessDelegate() = default;
  // Whether a cancellation is stored.
  virtual bool canceled() = 0;
  // Raises the stored cancellation, if any; returns otherwise.
  virtual void cancelCheckpoint() = 0;
  // Waits out a requested pause; returns at once when none is requested.
  virtual void pauseCheckpoint() = 0;
  // Raises the stored cancellation, else waits out a requested pause. A cancel that
  // arrives during the pause ends it and is raised by the next checkpoint.
  virtual void cancelOrPauseCheckpoint() = 0;
  // Drops a stored cancellation, so the checkpoints pass and a new request is accepted.
  virtual void uncancel() = 0;
  // The command's status monitor, or null (code run without a command).
  virtual std::shared_ptr<CommandStatusMonitoring> statusMonitor() = 0;
};

}  // namespace kavrell
