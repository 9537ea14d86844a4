/*
 * Starts a command in a separate engine process and hands back a connection to it, either by
 * launching the engine directly or by asking the hoist service to start it with privileges. The
 * flags and the command's need for privileges decide between the two. Both routes end the same
 * way: an identifier goes into a connection, which is then told its command name. The synchronous
 * runner builds on this by stripping its own flags, choosing a route, letting the caller configure
 * the connection, sending the run message and blocking until the reply or a time limit.
 * Configuration must come before the run message.
 */
#include "ipc/CommandInHelper.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/CommandNames.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/KLConnection.h"
#include "ipc/HelperLauncher.h"
#include "ipc/SocketEndpoint.h"
#include "platform/ChildProcess.h"

namespace kavrell {

// The base gets a null endpoint and the shared switchboard lookup, so the engine is reached by
// looking up its identifier rather than through a ready endpoint.
CommandInHelper::CommandInHelper(std::shared_ptr<ChildProcess> engine, const std::string& identifier)
    : CommandOnXPCConnection(nullptr, identifier, sharedSwitchboardLookup()), engine_(std::move(engine)) {}

// The pointer is moved into the thread, which therefore touches nothing of this object after
// destruction.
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

// Gives -1 when no engine is held, so callers must check before using the result as a process
// number.
pid_t CommandInHelper::engineProcessIdentifier() const { return engine_ ? engine_->processIdentifier() : -1; }

namespace {

constexpr const char* kHoistServiceName = "com.kavrell.hoist";
// A launch takes at most the engine's reply limit and the coupling wait; some room on top.
constexpr std::chrono::seconds kHoistLaunchLimit{120};
constexpr std::chrono::seconds kSyncReplyLimit{120};
constexpr std::chrono::seconds kSyncReplyLimitNoRush{1200};

// Shared by both failure exits of the privileged make, so callers see one name and reason whatever
// went wrong; the command name travels as the "Name" detail.
KLException privilegedStartFailed(const std::string& commandName) {
  return KLException(KLException::Process, "Failed to start privileged helper")
      .setDetail(PlistValue(commandName), "Name");
}

// Takes every flag out of flags; answers whether there was one.
bool takeFlag(std::vector<std::string>& flags, const std::string& flag) {
  const auto found = std::remove(flags.begin(), flags.end(), flag);
  // This must be read before the erase, which invalidates the iterator. With {"privileged", "x",
  // "privileged"}, remove returns position 1 of 3, so the answer is true and {"x"} is left.
  const bool had = found != flags.end();
  flags.erase(found, flags.end());
  return had;
}

}  // namespace

// Unlike CommandInHelper, this starts with the endpoint from the hoist's reply and holds no
// ChildProcess, so there is no engine exit to collect here.
CommandInPrivilegedHelper::CommandInPrivilegedHelper(std::shared_ptr<SocketEndpoint> endpoint,
                                                     const std::string& identifier)
    : CommandOnXPCConnection(std::move(endpoint), identifier, sharedSwitchboardLookup()) {}

std::shared_ptr<CommandInPrivilegedHelper> CommandInPrivilegedHelper::make(const std::string& commandName,
                                                                         const std::vector<std::string>& flags) {
  const auto executable = HelperExecutableInfo();
  // Checked before the hoist is contacted, because the request below dereferences the executable
  // for its path.
  if (!executable) throw privilegedStartFailed(commandName);
  PlistArray flagValues;
  for (const auto& flag : flags) flagValues.push_back(PlistValue(flag));
  std::optional<std::string> identifier;
  std::shared_ptr<ComponentEndpoint> endpoint;
  KLServiceConnection hoist(kHoistServiceName, std::nullopt, hoistingProtocol());
  std::optional<KLException> failure;
  hoist.performSynchronousBlock(
      [&](const RemoteProxy& proxy) {
        HoistingProxy(proxy).launchPrivilegedHelper(
            executable->path(), commandName, flagValues,
            [&](std::optional<std::string> id, std::shared_ptr<ComponentEndpoint> end) {
              identifier = std::move(id);
              endpoint = std::move(end);
            });
      },
      &failure, std::chrono::milliseconds(kHoistLaunchLimit));
  hoist.disconnect();
  // The cast gives null both for a missing endpoint and for one of another kind, so the single
  // test below covers both.
  auto socket = std::dynamic_pointer_cast<SocketEndpoint>(endpoint);
  if (!identifier || !socket) {
    KLException raised = privilegedStartFailed(commandName);
    // The underlying cause goes to the debug log alone; the exception thrown to the caller doesn't
    // carry it.
    if (failure) Logr::logMessageWithExceptionDetails(kLogDebug, CommandTaskConnection::logLine(), "hoist did not launch", &*failure);
    throw raised;
  }
  std::shared_ptr<CommandInPrivilegedHelper> made(new CommandInPrivilegedHelper(std::move(socket), *identifier));
  made->settleCommandName(commandName);
  return made;
}

std::shared_ptr<CommandOnXPCConnection> CommandInPrivilegedHelper::connectionWithCommandName(
    const std::string& commandName, std::vector<std::string> flags, bool needsPrivileges) {
  // Taken out before the route is chosen, so neither kind of engine receives it. A command that
  // needs no privileges runs in an ordinary engine even when the flag was given.
  const bool asked = takeFlag(flags, "privileged");
  if (needsPrivileges && (asked || KLPath::usesPrivilegedHelper())) return make(commandName, flags);
  return CommandInHelper::connectionWithCommandName(commandName, flags);
}

// Failures leave in two ways: a launch that fails or a reply that doesn't come in time is thrown,
// while an exception reported by the command itself is returned.
std::optional<KLException> CommandInPrivilegedHelper::runSyncCommandName(const std::string& commandName,
                                                                         const std::vector<std::string>& flags,
                                                                         const Configuration& configure,
                                                                         bool needsPrivileges) {
  std::vector<std::string> remaining = flags;
  const bool noLogging = takeFlag(remaining, "nologging");
  const bool noRush = takeFlag(remaining, "norush");
  auto connection = connectionWithCommandName(commandName, remaining, needsPrivileges);
  Logr::debugFormat("%s running %s", "+[CommandInPrivilegedHelper runSyncCommandName:flags:withConfiguration:]",
                    commandName.c_str());
  if (configure) configure(*connection);

  struct Outcome {
    std::mutex mutex;
    std::condition_variable arrived;
    bool replied = false;
    std::optional<KLException> exception;
  };
  // Shared with the reply handler because the wait may time out and unwind this frame first; a
  // late reply then still writes into a living Outcome.
  auto outcome = std::make_shared<Outcome>();
  connection->command()->runWithReply([outcome](const CommandMessaging::ExceptionData& data) {
    std::lock_guard guard(outcome->mutex);
    if (data) outcome->exception = exceptionFromData(*data);
    outcome->replied = true;
    outcome->arrived.notify_all();
  });
  // Locked only after the run message is sent, so a reply delivered during that call can take the
  // mutex. The replied flag lets the wait end at once if the answer is already there, and ignores
  // spurious wakeups.
  std::unique_lock lock(outcome->mutex);
  if (!outcome->arrived.wait_for(lock, noRush ? kSyncReplyLimitNoRush : kSyncReplyLimit,
                                 [&] { return outcome->replied; }))
    throw KLException(KLException::IPC, "Command never replied or never executed");
  // With "nologging" the exception is still returned; just the log entries are dropped.
  if (outcome->exception && !noLogging) {
    LogLine line = Logr::log(kLogFailure, CommandTaskConnection::logLine(),
                             CommandNames::humanReadableNameForCommandName(commandName) + " command failed");
    Logr::log(kLogDetails, line, *outcome->exception);
  }
  return outcome->exception;
}

// Leaves needsPrivileges at its default of true, so the install goes through the hoist when the
// flag or the preference asks for it.
std::optional<KLException> CommandInPrivilegedHelper::runInstallWithParameters(const PlistDictionary& parameters,
                                                                               const std::vector<std::string>& flags) {
  Logr::log(kLogDebug, CommandTaskConnection::logLine(), "installParams", PlistValue(parameters));
  // Capturing the parameters by reference relies on runSyncCommandName calling this before it
  // returns. It also calls it ahead of the run message, so the parameters are sent first.
  return runSyncCommandName("install", flags, [&](CommandOnXPCConnection& connection) {
    connection.performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
      RemoteProxy(link, installCommandMessagingProtocol()).send("setInstallParameters", parameters);
    });
  });
}

}  // namespace kavrell
