// CommandContext: the per-execution state of a command that walks folder trees; it
// holds the command it works for. Made on the command's thread for one execution and
// used there.
#pragma once

#include <memory>

namespace kavrell {

class Command;

class CommandContext {
 public:
  explicit CommandContext(std::shared_ptr<Command> command);
  virtual ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const std::shared_ptr<Command>& command() const { return command_; }
  // Makes the context's status objects; the base makes none.
  virtual void createStatusReporters() {}

 private:
  std::shared_ptr<Command> command_;
};

}  // namespace kavrell
