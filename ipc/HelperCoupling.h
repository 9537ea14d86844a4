// HelperCoupling: how an engine the hoist started hands the endpoint of its command back
// to the hoist, which passes it on to whoever asked for the launch.
//
// Launcher side (in the hoist): one launch couples at a time, for all users. prepare
// waits until no launch couples, then waits for the endpoint of one engine: the child
// just started, under its identifier. endpointForLaunchedHelper waits (bounded) for it;
// abandon gives up. Either way the coupling is idle again for the next launch.
//
// Serving side (in the hoist): deliver takes an engine's message. It is accepted only
// while a launch waits, from the process that launch started (the peer's process id,
// which cannot belong to anyone else while that child is not reaped), with the waiting
// identifier; anything else is logged and ignored, and is not answered.
//
// Engine side: coupleWithParentService sends the endpoint to the service named in
// KLHELPER_PARENT_XPC_SERVICE_NAME and waits up to 10 s for the answer.
//
// Any thread; the state is process-wide and lives in memory only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kavrell {

class ChildProcess;
class ComponentEndpoint;

class HelperCoupling {
 public:
  // The service engines couple back to; none (the default) in every program but the hoist.
  static std::optional<std::string> serviceName();
  static void setServiceName(std::optional<std::string> name);

  static void prepare(const std::string& identifier, const std::shared_ptr<ChildProcess>& child);
  static std::shared_ptr<ComponentEndpoint> endpointForLaunchedHelper(const std::string& identifier,
                                                                      std::chrono::milliseconds limit);
  static void abandon(const std::string& identifier);

  // Answers whether the endpoint was taken (the caller answers the engine only then).
  static bool deliver(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier,
                      pid_t peerProcess);
};

// The engine's side; does nothing unless KLHELPER_PARENT_XPC_SERVICE_NAME is set.
void coupleWithParentService(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kavrell
