// ListenerDirectConnection: a listener connection to a CommandListener of the same
// process. Every message to the listener runs on the connection's delivery queue, one
// after the other and in order: the start waits until commandPrepare has run there
// (commandStarted follows without waiting); reports and the end do not wait.
//
// The delivery queue is the one given at creation (a program whose main queue runs,
// such as a desktop program, passes DispatchQueue::main()); by default it is a serial
// queue of the connection's own, "listener.direct", so that a process that never runs
// its main queue (the command-line tool, tests) cannot dead-lock on a start notice.
//
// The connection holds the listener strongly until it is dropped.
#pragma once

#include <memory>
#include <string>

#include "ipc/CommandListener.h"
#include "ipc/ListenerConnection.h"
#include "platform/Dispatch.h"

namespace kavrell {

class ListenerDirectConnection : public ListenerConnection {
 public:
  // The connection identifier is "<listener class name>.<listener address>"; the
  // command identifier is the command's process identifier.
  ListenerDirectConnection(std::shared_ptr<CommandListener> listener, const std::string& commandIdentifier,
                           DispatchQueue deliveryQueue = {});

  const std::shared_ptr<CommandListener>& listener() const { return listener_; }
  const DispatchQueue& deliveryQueue() const { return queue_; }

  void sendCommandStarting() override;
  void sendCommandStoppedWithException(const std::optional<KLException>& exception,
                                       Completion completion) override;
  void deliverUpdate() override;

  // "<class name>.<address>" for a listener object.
  static std::string identifierForListener(const CommandListener& listener);

 private:
  // Runs the block on the delivery queue and waits for it (inline when already there).
  void executeOnQueue(const DispatchBlock& block);

  std::shared_ptr<CommandListener> listener_;
  DispatchQueue queue_;
};

}  // namespace kavrell
