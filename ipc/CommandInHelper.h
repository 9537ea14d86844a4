// CommandInHelper: a task connection whose command runs in an engine process that the
// connection starts with the launcher (ipc/HelperLauncher.h) and then reaches under the
// identifier the engine published. The engine outlives the connection: releasing the
// connection only closes the link, and the engine ends by its own rules once its command
// has ended (its exit is collected in the background, never forced).
//
// CommandInPrivilegedHelper: the engine is started by the hoist (agents/VarnixHoister.h),
// as root working for the calling user, and handed back through the hoist's reply (its
// identifier and endpoint). Its connectionWithCommandName chooses the kind for a
// command: one that needs privileges, asked for with the "privileged" flag or by the
// preference KLUseAdminPrivileges (domain com.kavrell.client), goes through the hoist,
// and raises "Process" / "Failed to start privileged helper" when the hoist cannot be
// reached, refuses (a caller who is not a member is closed at once) or gives no
// endpoint. Every other command runs in an ordinary engine of the user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KLException.h"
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

class CommandInPrivilegedHelper : public CommandOnXPCConnection {
 public:
  // Removes every "privileged" from flags; a command that needs privileges (as the
  // command table says: needsPrivileges) and was asked to run privileged, by the flag or
  // by the preference, starts through the hoist; else a CommandInHelper with the
  // remaining flags.
  static std::shared_ptr<CommandOnXPCConnection> connectionWithCommandName(const std::string& commandName,
                                                                           std::vector<std::string> flags,
                                                                           bool needsPrivileges);
  // Starts the command through the hoist; raises "Process" / "Failed to start privileged
  // helper" when the hoist gives no identifier and endpoint.
  static std::shared_ptr<CommandInPrivilegedHelper> make(const std::string& commandName,
                                                         const std::vector<std::string>& flags);

  // Runs a command to its end: configure gets the connection before the command runs.
  // Answers the exception that ended the command, none on success; raises "IPC" /
  // "Command never replied or never executed" without a reply in 120 s (1200 s with the
  // flag "norush"). "nologging" keeps a failure out of the log; neither flag reaches
  // the engine.
  using Configuration = std::function<void(CommandOnXPCConnection& connection)>;
  static std::optional<KLException> runSyncCommandName(const std::string& commandName,
                                                       const std::vector<std::string>& flags,
                                                       const Configuration& configure, bool needsPrivileges = true);
  // Runs "install" with these parameters (setInstallParameters of the install command).
  static std::optional<KLException> runInstallWithParameters(const PlistDictionary& parameters,
                                                             const std::vector<std::string>& flags);

  bool isPrivileged() const override { return true; }

 private:
  CommandInPrivilegedHelper(std::shared_ptr<SocketEndpoint> endpoint, const std::string& identifier);
};

}  // namespace kavrell
