/*
 * Steers a command through the task connection kept here and ties the listener's life to it.
 * Attaching, running, cancelling and asking whether it finished all go over that connection, while
 * the start and end hooks open and close the chaperone's resource access. The connection and the
 * chaperone are copied out under managerMutex_ and used after it is released, so no message to the
 * command is sent with the lock held.
 */
#include "ipc/CommandManager.h"

#include <exception>
#include <utility>

#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

std::shared_ptr<CommandTaskConnection> CommandManager::connection() const {
  std::lock_guard<std::mutex> guard(managerMutex_);
  return connection_;
}

void CommandManager::setConnection(std::shared_ptr<CommandTaskConnection> connection) {
  std::lock_guard<std::mutex> guard(managerMutex_);
  connection_ = std::move(connection);
}

std::shared_ptr<URLResourceChaparone> CommandManager::resourceChaparone() const {
  std::lock_guard<std::mutex> guard(managerMutex_);
  return chaperone_;
}

void CommandManager::setResourceChaparone(std::shared_ptr<URLResourceChaparone> chaperone) {
  std::lock_guard<std::mutex> guard(managerMutex_);
  chaperone_ = std::move(chaperone);
}

void CommandManager::connectToCommand(std::shared_ptr<CommandTaskConnection> connection) {
  // Stored before attaching, so that a stop or disconnect arriving meanwhile finds it. A null
  // connection just replaces the old one, without detaching from it.
  setConnection(connection);
  if (connection) connection->connectToListener(shared_from_this());
}

// connection_ is kept, so a later call tries to detach again, which succeeds once the command can
// be reached.
void CommandManager::disconnect() {
  if (auto current = connection()) {
    // A command that cannot be told (its link is gone, as after a failed stop request)
    // must not keep the listener in its service.
    try {
      current->disconnectFromListener();
    } catch (const std::exception& e) {
      Logr::logFormat(kLogDebug, CommandTaskConnection::logLine(), "%s failed to detach listener: %s",
                      "-[CommandManager disconnect]", e.what());
    }
  }
  CommandListener::disconnect();
}

bool CommandManager::shouldBeCulledFromService(CommandListenerService&) {
  auto current = connection();
  if (!current) return true;
  // Starts as true, so a call that returns without an answer counts as finished. A running command
  // answers false and its manager stays.
  bool finished = true;
  try {
    current->performOnCommand(
        [&finished](CommandMessaging& command) { command.queryIsFinishedWithReply([&finished](bool answer) { finished = answer; }); });
  } catch (const std::exception& e) {
    Logr::logFormat(kLogDebug, LogLine(), "%s failed to query listener: %s",
                    "-[CommandManager shouldBeCulledFromService:]", e.what());
    return true;
  }
  return finished;
}

// Does nothing without a connection. Unlike in stopCommand, a failure to send reaches the caller.
void CommandManager::runCommand() {
  if (auto current = connection()) current->performOnCommand([](CommandMessaging& command) { command.run(); });
}

void CommandManager::stopCommand() {
  auto current = connection();
  if (!current) return;
  try {
    // A KLException is logged as it is; any other exception is first wrapped in one, since the log
    // call takes a KLException. Both then disconnect, so the manager leaves its service although
    // the command was not told.
    current->performOnCommand([](CommandMessaging& command) { command.cancelFrom(kStopRequestSource); });
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogCaution, CommandTaskConnection::logLine(),
                                         "Unable to send stop request to command", &e);
    disconnect();
  } catch (const std::exception& e) {
    KLException failure(KLException::Bug, e.what());
    Logr::logMessageWithExceptionDetails(kLogCaution, CommandTaskConnection::logLine(),
                                         "Unable to send stop request to command", &failure);
    disconnect();
  }
}

void CommandManager::commandWillStart() {
  CommandListener::commandWillStart();
  if (auto chaperone = resourceChaparone()) chaperone->startAccessing();
}

void CommandManager::commandDidStopWithException(const std::optional<KLException>& exception) {
  // Access ends before the base class handles the end. Both hooks look up the chaperone afresh, so
  // it must not be exchanged between start and end, or the wrong one would be stopped.
  if (auto chaperone = resourceChaparone()) chaperone->stopAccessing();
  CommandListener::commandDidStopWithException(exception);
}

}  // namespace kavrell
