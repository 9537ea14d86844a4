// ListenerDirectConnection: a listener connection to a CommandListener of the same
// process. Every message to the listener runs on the connection's delivery queue, one
// after the other and in order: the start runs commandPrepare there and waits for it,
// then schedules commandStarted; reports and the end do not wait. Reports are merged
// while one is on its way (see ListenerConnection), so a busy delivery queue gets
// fewer, fuller reports.
//
// The delivery queue is the main queue, where a listener's hooks run anyway: a process
// that attaches a direct listener serves its main queue (the command-line tool's main
// thread does while its command runs). A test may give a queue of its own.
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
  // command identifier is the command's process identifier. No queue: the main queue.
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
