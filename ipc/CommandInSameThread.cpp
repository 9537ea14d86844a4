/*
 * Builds connections that own a command in this process: a name that yields no command answers
 * nullptr, whereas a null command object throws from the constructor.
 */
#include "ipc/CommandInSameThread.h"

#include <stdexcept>
#include <utility>

#include "ipc/CommandMessaging.h"

namespace kavrell {

CommandInSameThread::CommandInSameThread(std::shared_ptr<CommandMessaging> command) : command_(std::move(command)) {
  // Tests the member, since the parameter was moved from and is null by now.
  if (!command_) throw std::invalid_argument("a command connection needs a command");
}

std::shared_ptr<CommandInSameThread> CommandInSameThread::make(const std::string& commandName) {
  std::shared_ptr<CommandMessaging> command = CommandMessaging::commandForName(commandName);
  if (!command) return nullptr;
  return make(std::move(command));
}

std::shared_ptr<CommandInSameThread> CommandInSameThread::make(std::shared_ptr<CommandMessaging> command) {
  return std::shared_ptr<CommandInSameThread>(new CommandInSameThread(std::move(command)));
}

}  // namespace kavrell
