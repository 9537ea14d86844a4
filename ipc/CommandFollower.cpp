/*
 * Follows a remote command by offering it a listener and waiting for that listener to hear the
 * end. The listener service is set up before the command is asked to report, because the command
 * connects back to it by name. From then on run drains the main queue, where the reports are
 * written as lines, until the end arrives or the grace after a lost link runs out.
 */
#include "ipc/CommandFollower.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "foundation/Logr.h"
#include "ipc/CommandListener.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "platform/Dispatch.h"

namespace kavrell {

namespace {

// Writes what the command reports, on the main thread.
class FollowingListener : public CommandListener {
 public:
  // The end state that run polls comes from the base class, so each override writes its line and
  // then passes the call on.
  explicit FollowingListener(CommandFollower::Output output) : output_(std::move(output)) {}
  void commandDidStart() override {
    output_("started");
    CommandListener::commandDidStart();
  }
  void commandProgressDidUpdate(const PlistDictionary& update) override {
    output_(CommandFollower::reportLine(update));
    CommandListener::commandProgressDidUpdate(update);
  }
  void commandDidStopWithException(const std::optional<KLException>& exception) override {
    output_(exception ? "stopped with exception " + exception->name() + ": " + exception->reason() : "stopped");
    CommandListener::commandDidStopWithException(exception);
  }

 private:
  CommandFollower::Output output_;
};

}  // namespace

CommandFollower::CommandFollower(std::string commandIdentifier, Output output, Options options)
    : commandIdentifier_(std::move(commandIdentifier)), output_(std::move(output)), options_(std::move(options)) {}

// A hard exception gives 2 unless it carries ".Complete"; a soft one gives 4 unless it is a
// cancel.
int CommandFollower::exitStatusFor(const std::optional<KLException>& exception) {
  if (!exception) return 0;
  if (!exception->isSoft()) return exception->hasFlag(".Complete") ? 0 : 2;
  return exception->name() == KLException::Cancel ? 0 : 4;
}

// A task of "Scanning" and a files value that is none give "files=- task=Scanning". An empty
// update gives an empty line.
std::string CommandFollower::reportLine(const PlistDictionary& update) {
  // The dictionary's own order may differ from run to run: the keys are sorted.
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : update) {
    if (value.isNone()) {
      values[key] = "-";
    } else if (const std::string* text = value.string()) {
      values[key] = *text;
    } else {
      values[key] = value.description();
    }
  }
  std::string line;
  for (const auto& [key, value] : values) {
    if (!line.empty()) line += ' ';
    line += key + "=" + value;
  }
  return line;
}

int CommandFollower::run() {
  const std::string serviceName = options_.serviceName.empty()
                                      ? "com.kavrell.follow." + std::to_string(static_cast<unsigned>(::getpid()))
                                      : options_.serviceName;
  EndpointLookup lookup = options_.lookup;
  if (!lookup) {
    std::shared_ptr<KLConnection> switchboard = KLConnection::sharedSwitchboardConnection();
    if (!switchboard) {
      output_("no switchboard to find command " + commandIdentifier_ + " in");
      return 2;
    }
    lookup = switchboardEndpointLookup(switchboard);
  }

  auto service = CommandListenerService::make();
  auto listener = std::make_shared<FollowingListener>(output_);
  service->addListener(listener, commandIdentifier_);
  // A local, so the service stays offered until run returns, through the whole wait.
  CommandListenerServiceVendor vendor(service, serviceName);

  KLPublishedConnection command(commandIdentifier_, lookup, commandMessagingProtocol());
  // Atomic and shared, so the handler may set it from another thread and still holds a live flag
  // whenever it runs.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  command.setInvalidationHandler([lost] { lost->store(true); });
  std::optional<RemoteProxy> proxy = command.serviceProxy();
  if (!proxy) {
    output_("command " + commandIdentifier_ + " not found");
    return 2;
  }
  // The command connects back to the service and asks for the listener; one that
  // already ended tells it everything at once.
  CommandMessagingProxy(proxy->connection()).addListenerToPublishedService(serviceName);

  std::optional<std::chrono::steady_clock::time_point> lostAt;
  // Draining here is what lets queued reports run; without it the listener would not hear the end.
  while (!listener->hasStopped()) {
    drainMainQueue();
    // Set once, so the grace counts from the first time the loss is seen. The end travels over the
    // command's connection back to the service and may still arrive after this link is gone.
    if (lost->load() && !lostAt) lostAt = std::chrono::steady_clock::now();
    if (lostAt && std::chrono::steady_clock::now() - *lostAt > options_.lostGrace) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  command.setInvalidationHandler(nullptr);
  command.disconnect();
  // Asked again because the loop also ends when the grace runs out.
  if (!listener->hasStopped()) {
    output_("command " + commandIdentifier_ + " ended without its end notice");
    return 2;
  }
  return exitStatusFor(listener->exception());
}

}  // namespace kavrell
