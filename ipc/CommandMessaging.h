// CommandMessaging: the messages a program sends to an archive command, whether the
// command lives in this process or (later) behind a connection. The command framework's
// Command implements it; the helper runtime (task connections, the engine process) and
// the command-line tool only ever talk to a command through it, so the runtime needs
// nothing of the command library but the factory registered below.
//
// Every operation may be called from any thread. Replies are callbacks called once,
// on the calling thread for an in-process command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/ComponentProtocols.h"
#include "platform/PlistValue.h"

namespace kavrell {

class WBPath;

class CommandMessaging : public KLComponentServing {
 public:
  // Archived exception data (dataForException), or none for success.
  using ExceptionData = std::optional<PlistData>;
  using ExceptionDataReply = std::function<void(const ExceptionData&)>;
  template <typename T>
  using Reply = std::function<void(T)>;

  // Makes a new command by its table name; nullptr when the name is unknown.
  using Factory = std::function<std::shared_ptr<CommandMessaging>(const std::string& name)>;
  // Installed once at start-up by the command library (registerCommandFactory in
  // commands/); before that, commandForName answers nullptr.
  static void setFactory(Factory factory);
  static std::shared_ptr<CommandMessaging> commandForName(const std::string& name);

  virtual ~CommandMessaging() = default;

  // Component serving: the barrier answers at once (proves the link); an engine answers
  // its version text and build number like every other component.

  virtual void queryNameWithReply(const Reply<std::string>& reply) = 0;
  virtual void queryHumanReadableNameWithReply(const Reply<std::string>& reply) = 0;
  virtual void queryProcessIdentifierWithReply(const Reply<std::string>& reply) = 0;
  virtual void setProcessIdentifier(std::optional<std::string> identifier) = 0;
  virtual void setCustomDescription(const std::optional<std::string>& description) = 0;
  // The action that started the command (none for commands no action started).
  virtual void setActionUUID(std::optional<std::string> uuid) = 0;
  virtual void queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) = 0;
  // The custom description, else the command's own brief description.
  virtual void queryDisplayDescriptionWithReply(const Reply<std::string>& reply) = 0;
  virtual void setPrologScriptPath(std::shared_ptr<WBPath> path) = 0;
  virtual void setEpilogScriptPath(std::shared_ptr<WBPath> path) = 0;
  virtual void setScriptsNeedUI(bool needUI) = 0;
  virtual void setMonitorAutoconnect(bool on) = 0;
  virtual void setPerilousMode(bool on) = 0;
  // Makes a log writer on fd (taken over) the shared logger.
  virtual void redirectLogPathToFile(int fd) = 0;

  // Listeners: one in this process (answers the identifier of its connection), one
  // reached through a published listener service, and detaching either by identifier.
  virtual std::string addDirectListener(const std::shared_ptr<CommandListener>& listener) = 0;
  virtual void addListenerToPublishedService(const std::string& serviceName) = 0;
  virtual void removeListenerWithIdentifier(const std::string& identifier) = 0;

  // running, finished, held.
  virtual void queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) = 0;
  virtual void queryIsRunningWithReply(const Reply<bool>& reply) = 0;
  virtual void queryIsFinishedWithReply(const Reply<bool>& reply) = 0;
  // Whether any listener connection is still attached to the command's status monitor
  // (the engine process lives on while one is).
  // A held command waits before it begins (and shows the reason) until released; a
  // hold that comes once it runs changes nothing until its end.
  virtual void holdWithReason(const std::string& reason) = 0;
  virtual void releaseHold() = 0;
  virtual void queryHasListenersWithReply(const Reply<bool>& reply) { reply(false); }
  // Whether someone took the finished command's end: a listener confirmed it, or the run's
  // reply or a read of the outcome carried it (the engine process waits for that). Asked
  // of the command in its own process only.
  virtual void queryEndTakenWithReply(const Reply<bool>& reply) { reply(true); }

  // Starts the command on a thread of its own (once); the reply comes at its end.
  virtual void run() = 0;
  virtual void runWithReply(ExceptionDataReply reply) = 0;
  virtual void queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) = 0;
  // Cancel sources: 1 a listener's stop request, 4 a quit signal (see Command).
  virtual void cancelFrom(int32_t source) = 0;
  // Whether a cancel would be taken now (a command refuses one while it cannot stop).
  virtual void queryCanCancelWithReply(const Reply<bool>& reply) { reply(true); }
};

}  // namespace kavrell
