/*
 * Both factories end in the one that takes a command object, whose inherited constructor throws on
 * null; a name that yields no command answers nullptr before that.
 */
#include "ipc/CommandInNewThread.h"

#include <utility>

#include "ipc/CommandMessaging.h"
#include "platform/Dispatch.h"

namespace kavrell {

std::shared_ptr<CommandInNewThread> CommandInNewThread::make(const std::string& commandName) {
  std::shared_ptr<CommandMessaging> command = CommandMessaging::commandForName(commandName);
  if (!command) return nullptr;
  return make(std::move(command));
}

std::shared_ptr<CommandInNewThread> CommandInNewThread::make(std::shared_ptr<CommandMessaging> command) {
  return std::shared_ptr<CommandInNewThread>(new CommandInNewThread(std::move(command)));
}

void CommandInNewThread::connectToListener(const std::shared_ptr<CommandListener>& listener) {
  if (!listener) return;
  setListenerIdentifier(command()->addDirectListener(listener));
}

void CommandInNewThread::performOnCommand(const CommandBlock& block) {
  std::shared_ptr<CommandMessaging> target = command();
  // Capturing block and target by reference works because sync returns only after the lambda has
  // run.
  DispatchQueue::global(DispatchPriority::Default).sync([&] { block(*target); });
}

}  // namespace kavrell
