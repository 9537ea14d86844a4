/*
 * Carries messages to a command in another process and repeats them when the link fails.
 * performOnCommand wraps its block for performOnLink, whose loop calls attempt() and acts on one
 * of three outcomes: return, pause and try again, or give up with the exception lostHelper builds.
 * The link may differ from one attempt to the next, so a block must use the one it is handed and
 * keep none. make() settles the command name before any caller sees the object.
 */
#include "ipc/CommandOnXPCConnection.h"

#include <algorithm>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/SocketEndpoint.h"

namespace kavrell {

namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
// attempt() compares an exception's reason with this text, so it has to equal the connection's own
// wording for a timeout; otherwise timeouts would be retried.
constexpr const char* kTimedOut = "message timed out";

KLException lostHelper(const std::optional<KLException>& last) {
  KLException failure(KLException::IPC, "could not send message to helper process");
  if (last) failure.setDetail(PlistValue(last->description()), "Error");
  return failure;
}

}  // namespace

EndpointLookup CommandOnXPCConnection::sharedSwitchboardLookup() {
  return [](const std::string& name) -> std::shared_ptr<SocketEndpoint> {
    auto switchboard = KLConnection::sharedSwitchboardConnection();
    return switchboard ? switchboardEndpointLookup(switchboard)(name) : nullptr;
  };
}

CommandOnXPCConnection::CommandOnXPCConnection(std::shared_ptr<SocketEndpoint> endpoint, const std::string& publishedID,
                                               EndpointLookup lookup)
    : connectionID_(publishedID),
      connection_(std::make_shared<KLPublishedEndpointConnection>(std::move(endpoint), publishedID, std::move(lookup),
                                                                  commandMessagingProtocol())),
      retryAttempts_(retryAttemptsForTolerance(tolerance())) {}

CommandOnXPCConnection::~CommandOnXPCConnection() { connection_->disconnect(); }

std::shared_ptr<CommandOnXPCConnection> CommandOnXPCConnection::make(const std::optional<std::string>& commandName,
                                                                     std::shared_ptr<SocketEndpoint> endpoint,
                                                                     const std::string& publishedID,
                                                                     EndpointLookup lookup) {
  // The constructor is protected, which rules out make_shared here. With the shared_ptr already
  // holding the object, an exception from settleCommandName releases it and the destructor closes
  // the link.
  std::shared_ptr<CommandOnXPCConnection> made(
      new CommandOnXPCConnection(std::move(endpoint), publishedID, std::move(lookup)));
  made->settleCommandName(commandName);
  return made;
}

std::shared_ptr<CommandOnXPCConnection> CommandOnXPCConnection::makeOnPublishedID(const std::string& publishedID,
                                                                                  EndpointLookup lookup) {
  return make(std::nullopt, nullptr, publishedID, std::move(lookup));
}

void CommandOnXPCConnection::settleCommandName(const std::optional<std::string>& commandName) {
  if (commandName) {
    commandName_ = *commandName;
    return;
  }
  std::string name;
  const bool answered = connection_->performSynchronousBlock([&name](const RemoteProxy& proxy) {
    CommandMessagingProxy(proxy.connection()).queryNameWithReply([&name](std::string answer) { name = std::move(answer); });
  });
  // An empty answer counts as no answer, whereas an empty name given by the caller is kept as it
  // is.
  if (!answered || name.empty())
    throw KLException(KLException::IPC, "could not obtain command name from remote process")
        .setDetail(PlistValue(connectionID_), "id");
  commandName_ = name;
}

std::shared_ptr<CommandMessaging> CommandOnXPCConnection::command() const {
  auto proxy = connection_->serviceProxy();
  if (!proxy) throw lostHelper(std::nullopt).setDetail(PlistValue(connectionID_), "id");
  return std::make_shared<CommandMessagingProxy>(proxy->connection());
}

int64_t CommandOnXPCConnection::retryAttempts() const { return retryAttempts_.load(); }

void CommandOnXPCConnection::setTolerance(double tolerance) {
  CommandTaskConnection::setTolerance(tolerance);
  // Reads the value back from the base class instead of using the parameter, so what the base
  // settled on decides the count. A message already in its loop keeps the count it started with.
  retryAttempts_.store(retryAttemptsForTolerance(this->tolerance()));
}

std::chrono::milliseconds CommandOnXPCConnection::retryPause(int64_t attempt) {
  std::chrono::milliseconds pause = kFirstPause;
  // Stopping at 2 s keeps the doubling from overflowing for large attempt numbers. Attempt 4 gives
  // 1600 ms; attempt 5 reaches 3200 ms, which the line below cuts to 2000 ms.
  for (int64_t i = 0; i < attempt && pause < std::chrono::milliseconds(2000); ++i) pause *= 2;
  return std::min(pause, std::chrono::milliseconds(2000));
}

// Runs the block once on the current link and judges the result. The barrier can fail after the
// messages have arrived, so a failed attempt may have taken effect, and the next one runs the
// whole block again: blocks must stand being repeated.
CommandOnXPCConnection::Attempt CommandOnXPCConnection::attempt(const LinkBlock& block,
                                                                std::optional<KLException>& failure) {
  auto proxy = connection_->serviceProxy();
  if (!proxy) {
    // Its socket refuses or its name has left the switchboard: the process has ended.
    failure = KLException(KLException::IPC, "helper process cannot be reached");
    return Attempt::final;
  }
  try {
    block(proxy->connection());
  } catch (const KLException& e) {
    // IPC exceptions are taken as link trouble. Others go straight to the caller, without a retry.
    if (e.name() != KLException::IPC) throw;
    failure = e;
    connection_->disconnect(proxy->connection());
    return Attempt::failed;
  }
  std::optional<KLException> error;
  if (connection_->syncReturningError(&error)) return Attempt::succeeded;
  // May be empty when the barrier failed without details; that is retried too, and lostHelper then
  // leaves out the "Error" detail.
  failure = error;
  // A peer that let a call run out is stopped or stuck; asking again only waits again.
  return error && error->reason() == kTimedOut ? Attempt::final : Attempt::failed;
}

void CommandOnXPCConnection::logRetry(int64_t attempt) const {
  // The first five failures are logged, then one in ten: attempts 8, 18, 28 and so on.
  if (attempt >= 5 && attempt % 10 != 8) return;
  LogLine line = Logr::log(attempt == 0 ? kLogCurious : kLogDebug, CommandTaskConnection::logLine(),
                           "Problem communicating with helper, retrying...");
  Logr::log(kLogDetails, line, "id", PlistValue(connectionID_));
}

void CommandOnXPCConnection::performOnCommand(const CommandBlock& block) {
  performOnLink([&block](const std::shared_ptr<MessageConnection>& link) {
    CommandMessagingProxy command(link);
    block(command);
  });
}

void CommandOnXPCConnection::performOnLink(const LinkBlock& block) {
  std::optional<KLException> failure;
  const int64_t attempts = retryAttempts();
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    const Attempt result = this->attempt(block, failure);
    if (result == Attempt::succeeded) return;
    // The last attempt leaves before the log line and the pause, as no further try follows.
    if (result == Attempt::final || attempt + 1 == attempts) break;
    logRetry(attempt);
    std::this_thread::sleep_for(std::min(retryPause(attempt), longestPause_));
  }
  KLException lost = lostHelper(failure);
  LogLine line = Logr::logMessageWithExceptionDetails(kLogWarning, CommandTaskConnection::logLine(),
                                                      "Lost connection with helper", &lost);
  Logr::log(kLogDetails, line, "id", PlistValue(connectionID_));
  throw lost;
}

void CommandOnXPCConnection::connectToListener(const std::shared_ptr<CommandListener>& listener) {
  auto service = CommandListenerService::sharedService();
  // The listener must be in the service before the command hears of it, because the command may
  // look it up as soon as the message arrives.
  service->addListener(listener, processIdentifier());
  const std::string serviceName = service->serviceIdentifier();
  performOnCommand([&serviceName](CommandMessaging& command) { command.addListenerToPublishedService(serviceName); });
  setListenerIdentifier(serviceName);
}

}  // namespace kavrell
