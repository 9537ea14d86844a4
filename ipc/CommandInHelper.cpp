#include "ipc/CommandInHelper.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/WBFileInfo.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/HelperLauncher.h"
#include "ipc/SocketEndpoint.h"
#include "platform/ChildProcess.h"

namespace kavrell {

CommandInHelper::CommandInHelper(std::shared_ptr<ChildProcess> engine, const std::string& identifier)
    : CommandOnXPCConnection(nullptr, identifier, sharedSwitchboardLookup()), engine_(std::move(engine)) {}

CommandInHelper::~CommandInHelper() {
  // A ChildProcess ends its child when it goes; the engine must outlive this
  // connection, so a thread of its own waits for the engine and lets it go then (at the
  // caller's exit the thread simply vanishes with the engine still running).
  if (engine_) std::thread([engine = std::move(engine_)] { engine->wait(); }).detach();
}

std::shared_ptr<CommandInHelper> CommandInHelper::connectionWithCommandName(const std::string& commandName,
                                                                            const std::vector<std::string>& flags) {
  return make(commandName, flags, ::getuid(), HelperExecutableInfo());
}

std::shared_ptr<CommandInHelper> CommandInHelper::make(const std::string& commandName,
                                                       const std::vector<std::string>& flags, uid_t forUser,
                                                       const WBFileInfo::Ref& executable) {
  std::string identifier;
  std::shared_ptr<ComponentEndpoint> endpoint;
  auto engine = LaunchHelperProcess(executable, commandName, flags, forUser, &identifier, &endpoint);
  std::shared_ptr<CommandInHelper> made(new CommandInHelper(std::move(engine), identifier));
  made->settleCommandName(commandName);
  return made;
}

pid_t CommandInHelper::engineProcessIdentifier() const { return engine_ ? engine_->processIdentifier() : -1; }

std::shared_ptr<CommandOnXPCConnection> CommandInPrivilegedHelper::connectionWithCommandName(
    const std::string& commandName, std::vector<std::string> flags, bool needsPrivileges) {
  const auto privileged = std::remove(flags.begin(), flags.end(), std::string("privileged"));
  const bool asked = privileged != flags.end();
  flags.erase(privileged, flags.end());
  if (needsPrivileges && (asked || KLPath::usesPrivilegedHelper()))
    throw KLException(KLException::Process, "Failed to start privileged helper")
        .setDetail(PlistValue(commandName), "Name");
  return CommandInHelper::connectionWithCommandName(commandName, flags);
}

}  // namespace kavrell
