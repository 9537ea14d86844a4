// VarnixSwitchboard: the switchboard process. It reads its mode from the command line
// and its users, makes the registries, listens on its service, announces its start and
// serves until SIGINT (status 0) or SIGTERM (status 2) ends it; SIGHUP is ignored.
//
// One shared instance, made by run() on the main thread; the main queue does all its
// work (the signal handler only notes the signal).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/SwitchboardArguments.h"
#include "agents/SwitchboardListening.h"
#include "platform/Dispatch.h"

namespace kavrell {

class VarnixSwitchboard {
 public:
  static constexpr const char* kVersion = "Switchboard-3.0.7.7";
  static constexpr auto kStartNoticeDelay = std::chrono::seconds(6);
  // The status when the service cannot be listened on.
  static constexpr int kCannotListenStatus = 1;

  struct Environment {
    SwitchboardIdentity identity = SwitchboardIdentity::current();
    // None: this build has no inter-process transport, and the process ends where it
    // would listen.
    SwitchboardListenerFactory listen;
    DispatchClock::duration startNoticeDelay = kStartNoticeDelay;
  };

  // Runs the process on the calling (main) thread; answers its exit status.
  static int run(const std::vector<std::string>& arguments, Environment environment);
  static std::shared_ptr<VarnixSwitchboard> sharedSwitchboard();

  const std::string& serviceName() const { return serviceName_; }

  explicit VarnixSwitchboard(std::string serviceName) : serviceName_(std::move(serviceName)) {}

 private:
  // Listens, or logs why it cannot; answers whether it listens.
  bool listen(const SwitchboardListenerFactory& factory);
  void scheduleStartNotice(DispatchClock::duration delay) const;
  void watchQuitSignals();
  // On the main queue, once a quit signal was noted.
  void stop(int status);
  int serve(DispatchClock::duration startNoticeDelay);

  const std::string serviceName_;
  std::unique_ptr<SwitchboardListening> connectionVendor_;
  DispatchTimer signalWatch_;
  int exitStatus_ = 0;
};

}  // namespace kavrell
