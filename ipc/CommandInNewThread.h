// CommandInNewThread: a task connection to a command in this process whose messages are
// carried out on the default-priority global queue, the caller waiting for each, so
// that the caller may be the main thread while the command's own work runs elsewhere.
// The command-line tool uses it to run a command in its own process.
//
// connectToListener attaches the listener straight on the calling thread (the command's
// addDirectListener; its connection delivers on the main queue): a caller on the main
// thread must not wait for the global queue then, as a catch-up start notice runs
// inline there.
#pragma once

#include <memory>
#include <string>

#include "ipc/CommandInSameThread.h"

namespace kavrell {

class CommandInNewThread : public CommandInSameThread {
 public:
  static std::shared_ptr<CommandInNewThread> make(const std::string& commandName);
  static std::shared_ptr<CommandInNewThread> make(std::shared_ptr<CommandMessaging> command);

  // addDirectListener on the command; keeps the answered connection identifier.
  void connectToListener(const std::shared_ptr<CommandListener>& listener) override;
  // Runs the block on the default global queue and waits; its exception reaches the caller.
  void performOnCommand(const CommandBlock& block) override;

 protected:
  using CommandInSameThread::CommandInSameThread;
};

}  // namespace kavrell
