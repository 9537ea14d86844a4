// CommandContext: the per-execution state of a command that walks folder trees; it
// holds the command it works for, as the walkers see a command: its checkpoints, its
// cancellation and its status monitor. Made on the command's thread for one execution
// and used there; the command outlives it.
#pragma once

#include <memory>

#include "status/ProcessDelegate.h"

namespace kavrell {

class CommandContext {
 public:
  explicit CommandContext(std::shared_ptr<ProcessDelegate> command);
  virtual ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const std::shared_ptr<ProcessDelegate>& command() const { return command_; }
  // Makes the context's status objects; the base makes none.
  virtual void createStatusReporters() {}

 private:
  std::shared_ptr<ProcessDelegate> command_;
};

}  // namespace kavrell
