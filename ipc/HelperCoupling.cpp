/*
 * Hands one endpoint from the thread that delivers it to the thread that launched the engine,
 * through a single process-wide slot under one mutex. The slot goes from idle to waiting in
 * prepare, to delivered in deliver, and back to idle in endpointForLaunchedHelper or abandon. Each
 * prepare must be followed by one of those last two, or the next prepare waits without limit.
 * coupleWithParentService is the other end, run in the engine.
 */
#include "ipc/HelperCoupling.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "foundation/Logr.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/KLConnection.h"
#include "platform/ChildProcess.h"

namespace kavrell {

namespace {

enum class CouplingState { idle, waiting, delivered };

struct Coupling {
  std::mutex mutex;
  std::condition_variable changed;
  CouplingState state = CouplingState::idle;
  std::optional<std::string> serviceName;
  std::string identifier;
  // Weak, so the slot does not keep the child alive; once its owners let go, deliveries are
  // refused.
  std::weak_ptr<ChildProcess> child;
  pid_t childProcess = -1;
  std::shared_ptr<ComponentEndpoint> endpoint;

  // The caller must hold the mutex. serviceName stays, as it belongs to the program and not to one
  // launch. All waiters are woken because launches queued in prepare share this condition with the
  // one awaiting its endpoint.
  void reset() {
    state = CouplingState::idle;
    identifier.clear();
    child.reset();
    childProcess = -1;
    endpoint = nullptr;
    changed.notify_all();
  }
};

// Never destroyed: connection threads may still deliver while the process exits.
Coupling& coupling() {
  static Coupling& shared = *new Coupling;
  return shared;
}

// The launched engine, still this process's unreaped child: its number is its own.
bool isWaitingChild(const Coupling& c, pid_t peerProcess) {
  auto child = c.child.lock();
  // The test for a positive number keeps an unknown peer, given as 0 or -1, from matching. Once an
  // exit status is there, the system may give the number to another process.
  return child && peerProcess > 0 && child->processIdentifier() == peerProcess && !child->exitStatus();
}

}  // namespace

std::optional<std::string> HelperCoupling::serviceName() {
  std::lock_guard guard(coupling().mutex);
  return coupling().serviceName;
}

void HelperCoupling::setServiceName(std::optional<std::string> name) {
  std::lock_guard guard(coupling().mutex);
  coupling().serviceName = std::move(name);
}

void HelperCoupling::prepare(const std::string& identifier, const std::shared_ptr<ChildProcess>& child) {
  Coupling& c = coupling();
  std::unique_lock lock(c.mutex);
  // The mutex is free during the wait. If several launches wake together, the first sets waiting
  // and the others find the slot taken and sleep on.
  c.changed.wait(lock, [&] { return c.state == CouplingState::idle; });
  c.state = CouplingState::waiting;
  c.identifier = identifier;
  c.child = child;
  c.childProcess = child ? child->processIdentifier() : -1;
}

std::shared_ptr<ComponentEndpoint> HelperCoupling::endpointForLaunchedHelper(const std::string& identifier,
                                                                             std::chrono::milliseconds limit) {
  Coupling& c = coupling();
  std::unique_lock lock(c.mutex);
  // Returns at once if the endpoint came before this call.
  if (c.changed.wait_for(lock, limit, [&] { return c.state == CouplingState::delivered; })) {
    // Taken out first, since reset clears the field.
    auto endpoint = std::move(c.endpoint);
    c.reset();
    return endpoint;
  }
  Logr::debugFormat("%s endpoint coupling for command %s failed; resetting",
                    "+[KLConnectionVendor(KLHelperGlue) endpointForLaunchedHelper:]", identifier.c_str());
  // A delivery that comes after the time limit finds the slot idle and is refused.
  c.reset();
  return nullptr;
}

void HelperCoupling::abandon(const std::string& identifier) {
  Logr::debugFormat("%s command %s", "+[KLConnectionVendor(KLHelperGlue) abandonConnectionWithHelper:]",
                    identifier.c_str());
  Coupling& c = coupling();
  std::lock_guard guard(c.mutex);
  c.reset();
}

bool HelperCoupling::deliver(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier,
                             pid_t peerProcess) {
  Coupling& c = coupling();
  std::lock_guard guard(c.mutex);
  // A second message for the same launch fails the first test, as the state is by then delivered,
  // so it cannot replace the endpoint.
  if (c.state != CouplingState::waiting || identifier != c.identifier || !isWaitingChild(c, peerProcess) ||
      !endpoint) {
    Logr::debugFormat("%s unexpected helper connection response from command %s (process %d); not in 'waiting' state",
                      "-[NSObject(KLHelperCoupling) connectWithEndpoint:forCommandID:withReply:]", identifier.c_str(),
                      int(peerProcess));
    return false;
  }
  c.endpoint = endpoint;
  c.state = CouplingState::delivered;
  c.changed.notify_all();
  return true;
}

void coupleWithParentService(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier,
                             std::chrono::milliseconds limit) {
  const char* service = std::getenv("KLHELPER_PARENT_XPC_SERVICE_NAME");
  // Unset and empty count alike: there is no parent to answer to.
  if (!service || !*service) return;
  KLServiceConnection parent(service, std::nullopt, hoistingProtocol());
  std::optional<KLException> failure;
  const bool answered = parent.performSynchronousBlock(
      [&](const RemoteProxy& proxy) {
        // The reply carries no value; the result of performSynchronousBlock tells whether it came.
        HelperCouplingProxy(proxy.connection()).connectWithEndpoint(endpoint, identifier, [] {});
      },
      &failure, limit);
  // A missing answer is only logged; the function returns nothing, so its caller carries on either
  // way.
  if (!answered)
    Logr::debugFormat("%s id<KLHelperCoupling> (%s) did not respond", "-[VarnixHelper runHelperWithCommand:identifier:]",
                      service);
  parent.disconnect();
}

}  // namespace kavrell
