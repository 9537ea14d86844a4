// CommandInSameThread: a task connection to a command object that lives in this
// process. Messages run directly on the calling thread (see the base).
#pragma once

#include <memory>
#include <string>

#include "ipc/CommandTaskConnection.h"

namespace kavrell {

class CommandInSameThread : public CommandTaskConnection {
 public:
  // Makes the command by name (CommandMessaging::commandForName); nullptr when no
  // command of that name can be made.
  static std::shared_ptr<CommandInSameThread> make(const std::string& commandName);
  // Over a command made elsewhere (must not be null).
  static std::shared_ptr<CommandInSameThread> make(std::shared_ptr<CommandMessaging> command);

  std::shared_ptr<CommandMessaging> command() const override { return command_; }

 protected:
  explicit CommandInSameThread(std::shared_ptr<CommandMessaging> command);

 private:
  const std::shared_ptr<CommandMessaging> command_;
};

}  // namespace kavrell
