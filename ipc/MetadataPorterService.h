// MetadataPorterService: the one object of a metadata server process. It serves a
// metadata service to the engine whose command it answers for (and to nobody else but
// root: the listener admits its user and root only, by the peer's credentials), and
// ends the process once that command no longer answers (checked every 180 seconds) or
// when the engine sends terminate.
//
// Threads: publish, the end check and terminate run on the main queue in the server
// (any thread in tests); the service answers on the connections' queues.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "platform/Dispatch.h"

namespace kavrell {

inline constexpr const char* kMetadataServerVersion = "MetadataService-3.0.7.7";

class MetadataPorterService {
 public:
  static constexpr DispatchClock::duration kDeadmanPeriod = std::chrono::seconds(180);
  // Calls check every period from now on, for the life of the server.
  using RepeatingCheck = std::function<void(DispatchClock::duration period, std::function<void()> check)>;

  struct Settings {
    uid_t user = ::geteuid();                // who may connect besides root
    std::optional<ServiceAddress> address;   // none: an anonymous endpoint of the user
    mode_t mode = 0600;
    RepeatingCheck schedule;                 // none: a repeating timer on the main queue
    std::function<void()> exitProcess;       // none: the process ends with status 0
  };

  // commandConnection: the link to the command served (its barrier proves it is alive).
  MetadataPorterService(std::shared_ptr<KLConnection> commandConnection, Settings settings);
  MetadataPorterService(const MetadataPorterService&) = delete;
  MetadataPorterService& operator=(const MetadataPorterService&) = delete;

  // "helper.metadata.%u" with the server's process id.
  static std::string publishedName(pid_t server);
  std::shared_ptr<SocketEndpoint> endpoint() const { return vendor_->endpoint(); }
  // Publishes the endpoint under publishedName of this process.
  void publish();
  // Starts the end check, then runs the main queue for good.
  [[noreturn]] void run();
  void startDeadman();
  // The end check: terminates when the command does not answer.
  void deadmanTime();
  // Logs the stop and ends the process (once).
  void terminate();

 private:
  std::shared_ptr<KLConnection> commandConnection_;
  Settings settings_;
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
  DispatchTimer deadmanTimer_;
  std::atomic<bool> terminated_{false};
};

// Looks names up through the process's switchboard connection of the moment (none
// found while there is none).
EndpointLookup sharedSwitchboardEndpointLookup();

// The metadata server's entry: serves the command identified by commandIdentifier until
// it has gone; never returns.
[[noreturn]] void RunMetadataServer(const std::string& commandIdentifier);

}  // namespace kavrell
