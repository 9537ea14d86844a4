// CommandOnXPCConnection: a task connection to a command in another process, published
// in the switchboard under an identifier and reached over a socket connection. Messages
// go through performOnCommand: each attempt runs the block on the command's proxy and
// then waits for a barrier round trip, so a success means the messages arrived (and
// their replies were handled). A failed attempt is tried again after a pause (0.1 s,
// doubling up to 2 s) up to the tolerance's number of attempts, but never once the
// command's process is gone (its socket refuses, or its name left the switchboard) or a
// call timed out: those end the message at once with "IPC" / "could not send message
// to helper process".
//
// Releasing the connection closes the link; the command's process then ends by its own
// rules. Any thread may send; attempts of one message run one after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ipc/CommandTaskConnection.h"
#include "ipc/KLConnection.h"

namespace kavrell {

class SocketEndpoint;

class CommandOnXPCConnection : public CommandTaskConnection {
 public:
  // Looks names up through the process's shared switchboard connection at each use.
  static EndpointLookup sharedSwitchboardLookup();

  // The command published under publishedID, reached first at endpoint when one is
  // known. Without a command name the command is asked for it; when that fails, raises
  // "IPC" / "could not obtain command name from remote process".
  static std::shared_ptr<CommandOnXPCConnection> make(const std::optional<std::string>& commandName,
                                                      std::shared_ptr<SocketEndpoint> endpoint,
                                                      const std::string& publishedID,
                                                      EndpointLookup lookup = sharedSwitchboardLookup());
  // A command another program started, found by its published identifier.
  static std::shared_ptr<CommandOnXPCConnection> makeOnPublishedID(const std::string& publishedID,
                                                                   EndpointLookup lookup = sharedSwitchboardLookup());
  ~CommandOnXPCConnection() override;

  // The command's proxy on the current link (connecting first); messages sent to it
  // directly are not retried. Raises "IPC" when the command cannot be reached.
  std::shared_ptr<CommandMessaging> command() const override;
  std::optional<std::string> connectionName() const override { return connectionID_; }
  // The published identifier, without asking.
  std::string processIdentifier() override { return connectionID_; }
  bool isRemote() const override { return true; }
  // Registers the listener in the process's listener service under the command's
  // identifier and has the command reach that service through the switchboard.
  void connectToListener(const std::shared_ptr<CommandListener>& listener) override;
  void performOnCommand(const CommandBlock& block) override;
  // As performOnCommand, for a block that speaks another protocol of the command (one
  // that includes CommandMessaging) over the link itself.
  using LinkBlock = std::function<void(const std::shared_ptr<MessageConnection>& link)>;
  void performOnLink(const LinkBlock& block);
  void setTolerance(double tolerance) override;

  const std::string& commandName() const { return commandName_; }
  int64_t retryAttempts() const;
  const std::shared_ptr<KLPublishedEndpointConnection>& connection() const { return connection_; }

  // The pause after failed attempt number attempt (from 0): 0.1 s doubling, at most 2 s.
  static std::chrono::milliseconds retryPause(int64_t attempt);
  // For tests: the longest pause (2 s otherwise).
  void setLongestRetryPause(std::chrono::milliseconds pause) { longestPause_ = pause; }

 protected:
  CommandOnXPCConnection(std::shared_ptr<SocketEndpoint> endpoint, const std::string& publishedID,
                         EndpointLookup lookup);
  // Takes the name given, or asks the command for it.
  void settleCommandName(const std::optional<std::string>& commandName);

 private:
  enum class Attempt { succeeded, failed, final };
  Attempt attempt(const LinkBlock& block, std::optional<KLException>& failure);
  void logRetry(int64_t attempt) const;

  std::string connectionID_;
  std::string commandName_;
  std::shared_ptr<KLPublishedEndpointConnection> connection_;
  std::atomic<int64_t> retryAttempts_;
  std::chrono::milliseconds longestPause_{2000};
};

}  // namespace kavrell
