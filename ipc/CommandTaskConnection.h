// CommandTaskConnection: how a program starts, finds and messages one archive command,
// whichever process the command runs in. The base holds what every kind shares: the
// identifier under which the command knows the listener this connection attached, and
// the tolerance (0 to 1, or infinity) that a kind reaching its command over a link
// turns into a number of attempts per message. Every kind supplies command().
//
// Each thread may carry a log line (logLine/setLogLine) under which the connections log
// their retries and failures, so that they appear below the work that caused them.
//
// Connections are held by shared_ptr; one connection stays with one command. Messages
// may be sent from any thread; the listener identifier and tolerance are guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/LogLineIdent.h"

namespace kavrell {

class CommandListener;
class CommandMessaging;

class CommandTaskConnection : public std::enable_shared_from_this<CommandTaskConnection> {
 public:
  using CommandBlock = std::function<void(CommandMessaging&)>;

  virtual ~CommandTaskConnection() = default;
  CommandTaskConnection(const CommandTaskConnection&) = delete;
  CommandTaskConnection& operator=(const CommandTaskConnection&) = delete;

  // The command object (in process) or its stand-in; never null for a made connection.
  virtual std::shared_ptr<CommandMessaging> command() const = 0;

  // The published identifier of a command reached over a link; none here.
  virtual std::optional<std::string> connectionName() const { return std::nullopt; }
  // The command's process identifier, asked of the command through performOnCommand.
  virtual std::string processIdentifier();
  virtual bool isRemote() const { return false; }
  virtual bool isPrivileged() const { return false; }

  // Attaches the listener to the command (nothing in the base).
  virtual void connectToListener(const std::shared_ptr<CommandListener>& listener);
  // When a listener is attached, tells the command removeListenerWithIdentifier with
  // its identifier (through performOnCommand) and forgets it; else sends nothing.
  virtual void disconnectFromListener();
  // Runs the block with the command; here directly on the calling thread. The block's
  // exception reaches the caller.
  virtual void performOnCommand(const CommandBlock& block);

  // Clamped into [0, 1]; infinity stays.
  virtual void setTolerance(double tolerance);
  double tolerance() const;
  std::optional<std::string> listenerIdentifier() const;
  void setListenerIdentifier(std::optional<std::string> identifier);

  // The calling thread's connection log line (null when none); a null line removes it.
  static LogLine logLine();
  static void setLogLine(LogLine line);

 protected:
  CommandTaskConnection() = default;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> listenerIdentifier_;
  double tolerance_ = 1.0;
};

// The tolerance as the connection stores it: below 0 is 0, above 1 is 1 (NaN is 0),
// infinity stays.
double clampedTolerance(double tolerance);
// Attempts per message for a command reached over a link: the integer part of
// 100 x tolerance + 20 (20 at 0, 70 at 0.5, 120 at 1), and INT64_MAX at infinity.
int64_t retryAttemptsForTolerance(double tolerance);

}  // namespace kavrell
