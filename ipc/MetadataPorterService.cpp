/*
 * Runs a server process that offers a metadata service on a socket and ends itself when it is no
 * longer needed. RunMetadataServer connects back to the command, queues the publishing of the
 * endpoint and enters the main queue. Two paths lead to terminate(): a call from a client of the
 * service, and a periodic ping of the command that fails.
 */
#include "ipc/MetadataPorterService.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/Logr.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MetadataServicing.h"

namespace kavrell {

namespace {

// The service of the server process: terminate from the engine ends the process.
class ServedMetadataService : public MetadataService {
 public:
  explicit ServedMetadataService(std::function<void()> terminate) : terminate_(std::move(terminate)) {}
  void terminate() override { terminate_(); }

 private:
  std::function<void()> terminate_;
};

// _exit skips exit handlers and stdio's own flushing, so the log is closed and the open output
// streams are flushed by hand first.
[[noreturn]] void exitServerProcess() {
  Logr::closeSharedLogger();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

EndpointLookup sharedSwitchboardEndpointLookup() {
  return [](const std::string& name) -> std::shared_ptr<SocketEndpoint> {
    // Asked afresh at each lookup, so a connection made later is picked up. When this client
    // exists its answer is final, even if null; the other connection is tried only without it.
    if (auto client = KLSwitchboardConnection::shared())
      return std::dynamic_pointer_cast<SocketEndpoint>(client->endpointForName(name));
    auto switchboard = KLConnection::sharedSwitchboardConnection();
    return switchboard ? switchboardEndpointLookup(switchboard)(name) : nullptr;
  };
}

MetadataPorterService::MetadataPorterService(std::shared_ptr<KLConnection> commandConnection, Settings settings)
    : commandConnection_(std::move(commandConnection)), settings_(std::move(settings)) {
  // The service calls back through this, so the object must outlive the calls it serves. The
  // settings parameter has been moved from by now, hence settings_ below.
  auto service = std::make_shared<ServedMetadataService>([this] { terminate(); });
  ServiceAddress address = settings_.address.value_or(KLConnectionVendor::anonymousAddress(settings_.user));
  vendor_ = std::make_unique<KLConnectionServiceSingleton>(address, settings_.mode, PeerAdmission::user(settings_.user),
                                                           exportMetadataServicing(std::move(service)));
}

// Process 1234 gives "helper.metadata.1234".
std::string MetadataPorterService::publishedName(pid_t server) {
  return "helper.metadata." + std::to_string(unsigned(server));
}

void MetadataPorterService::publish() { vendor_->publishWithName(publishedName(::getpid())); }

void MetadataPorterService::startDeadman() {
  auto check = [this] { deadmanTime(); };
  if (settings_.schedule) {
    settings_.schedule(kDeadmanPeriod, check);
  } else {
    deadmanTimer_ = DispatchTimer::repeating(DispatchQueue::main(), kDeadmanPeriod, kDeadmanPeriod, check);
  }
}

void MetadataPorterService::run() {
  startDeadman();
  dispatchMain();
}

void MetadataPorterService::deadmanTime() {
  // A single failed ping is enough; misses are not counted.
  if (!commandConnection_->ping()) terminate();
}

void MetadataPorterService::terminate() {
  // The ping and a client's request may arrive together; exchange lets only the first caller go
  // on, which matters when exitProcess returns.
  if (terminated_.exchange(true)) return;
  Logr::logStopProcess(kMetadataServerVersion, 0);
  if (settings_.exitProcess) {
    settings_.exitProcess();
  } else {
    exitServerProcess();
  }
}

void RunMetadataServer(const std::string& commandIdentifier) {
  LogLine processLine = Logr::logStartProcess(kMetadataServerVersion);
  Logr::log(kLogDebug, processLine, "commandID", PlistValue(commandIdentifier));
  // Without a switchboard nothing finds the server, nor the server its command: the
  // first end check then ends it.
  installSwitchboardWhenAnswering();
  auto command =
      std::make_shared<KLPublishedConnection>(commandIdentifier, sharedSwitchboardEndpointLookup(), componentMessagingProtocol());
  // Lives for the process: it ends by exiting.
  auto* server = new MetadataPorterService(std::move(command), {});
  // Queued before run(), which never returns; it executes once the main queue is being served.
  DispatchQueue::main().async([server] { server->publish(); });
  server->run();
}

}  // namespace kavrell
