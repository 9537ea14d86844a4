// CommandInHelper: a task connection whose command runs in an engine process that the
// connection starts with the launcher (ipc/HelperLauncher.h) and then reaches under the
// identifier the engine published. The engine outlives the connection: releasing the
// connection only closes the link, and the engine ends by its own rules once its command
// has ended (its exit is collected in the background, never forced).
//
// CommandInPrivilegedHelper::connectionWithCommandName chooses the kind for a command:
// one that needs privileges, asked for with the "privileged" flag or by the preference
// KLUseAdminPrivileges (domain com.kavrell.client), would be started as root through the
// hoist; no hoist exists yet, so that road raises "Process" / "Failed to start
// privileged helper". Every other command runs in an ordinary engine of the user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/WBFileInfo.h"
#include "ipc/CommandOnXPCConnection.h"

namespace kavrell {

class ChildProcess;

class CommandInHelper : public CommandOnXPCConnection {
 public:
  // Starts an engine for the command as the calling process's real user.
  static std::shared_ptr<CommandInHelper> connectionWithCommandName(const std::string& commandName,
                                                                    const std::vector<std::string>& flags);
  // forUser: the user the engine works for (a root caller hands it over to the engine);
  // executable: the engine program. Launch failures are the launcher's exceptions.
  static std::shared_ptr<CommandInHelper> make(const std::string& commandName, const std::vector<std::string>& flags,
                                               uid_t forUser, const WBFileInfo::Ref& executable);
  ~CommandInHelper() override;

  pid_t engineProcessIdentifier() const;

 private:
  CommandInHelper(std::shared_ptr<ChildProcess> engine, const std::string& identifier);

  std::shared_ptr<ChildProcess> engine_;
};

class CommandInPrivilegedHelper {
 public:
  // Removes every "privileged" from flags; a command that needs privileges (as the
  // command table says: needsPrivileges) and was asked to run privileged, by the flag or
  // by the preference, raises as long as no hoist exists; else a CommandInHelper with
  // the remaining flags.
  static std::shared_ptr<CommandOnXPCConnection> connectionWithCommandName(const std::string& commandName,
                                                                           std::vector<std::string> flags,
                                                                           bool needsPrivileges);
};

}  // namespace kavrell
