/*
 * Checks, announces and guards a service through a connection to its running process, on top of
 * the file work done by InstallComponent and the carried executable. The version and build
 * questions, the waiting loop and the notices all go through serviceConnection(), which creates
 * the connection once and keeps it. Verification runs from files to configuration to the live
 * version. Install, remove and update end their use of the old process with disconnect(). Wait
 * limits are process-wide and guarded by a mutex.
 */
#include "ipc/InstallService.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/KLConnection.h"

namespace kavrell {

namespace {

struct SharedWaitLimits {
  std::mutex mutex;
  ServiceWaitLimits limits;
};

// Never destroyed: an installer still running at exit must find it.
SharedWaitLimits& sharedWaitLimits() {
  static SharedWaitLimits& shared = *new SharedWaitLimits;
  return shared;
}

// In seconds; must match the 200 ms sleep in serviceProxyWaiting, which subtracts it once per
// sleep.
constexpr double kWaitStep = 0.2;

}  // namespace

ServiceWaitLimits ServiceWaitLimits::defaults() {
  auto& shared = sharedWaitLimits();
  std::lock_guard<std::mutex> guard(shared.mutex);
  // The copy is made before the guard releases the mutex, so a caller never sees half-changed
  // limits.
  return shared.limits;
}

void ServiceWaitLimits::setDefaults(const ServiceWaitLimits& limits) {
  auto& shared = sharedWaitLimits();
  std::lock_guard<std::mutex> guard(shared.mutex);
  shared.limits = limits;
}

InstallService::InstallService(std::string serviceIdentifier) : serviceIdentifier_(std::move(serviceIdentifier)) {}

InstallService::~InstallService() { disconnect(); }

std::string InstallService::displayName() const {
  std::string name = InstallComponent::displayName();
  if (name.empty() && component_) name = component_->displayName();
  return name.empty() ? serviceIdentifier_ : name;
}

std::vector<std::string> InstallService::cleanupPaths() const {
  auto paths = InstallComponent::cleanupPaths();
  if (!component_) return paths;
  // An executable both forms share stays while the other form may still use it.
  auto twin = twin_.lock();
  // An expired or unset twin locks to null, and the executable's paths are then listed.
  if (twin && twin->component() && twin->component()->installedPath() == component_->installedPath()) return paths;
  for (const auto& path : component_->cleanupPaths()) paths.push_back(path);
  return paths;
}

bool InstallService::installed() { return component_ && component_->installed(); }

// ---- the running service ----

std::optional<uid_t> InstallService::serviceUser() const { return Process::userID(); }

std::shared_ptr<KLConnection> InstallService::serviceConnection() {
  // Names set after the connection exists have no effect on it. With both names set, the Mach
  // service name wins.
  if (connection_) return connection_;
  if (!machServiceName_.empty()) {
    std::optional<uid_t> user = serviceUser();
    connection_ = std::make_shared<KLServiceConnection>(machServiceName_, user, componentServingProtocol());
    // Root reaches a user's service as that user, so the service admits it.
    if (user && ::geteuid() == 0 && *user != 0) connection_->setConnectAsUser(user);
  } else if (!switchboardName_.empty()) {
    connection_ = std::make_shared<KLPublishedConnection>(
        switchboardName_, switchboardEndpointLookup(KLConnection::sharedSwitchboardConnection()),
        componentServingProtocol());
  }
  return connection_;
}

void InstallService::setServiceConnection(std::shared_ptr<KLConnection> connection) {
  // Handing in the connection already held leaves it connected.
  if (connection_ != connection) disconnect();
  connection_ = std::move(connection);
}

void InstallService::disconnect() {
  // The object is kept, not reset, so a connection that was handed in stays in use afterwards.
  if (connection_) connection_->disconnect();
}

std::optional<RemoteProxy> InstallService::serviceProxy() {
  auto connection = serviceConnection();
  if (!connection) return std::nullopt;
  return connection->serviceProxy();
}

std::optional<RemoteProxy> InstallService::serviceProxyWaiting(double seconds) {
  // A service without a socket or a published name never answers: nothing to wait for.
  if (!serviceConnection()) return std::nullopt;
  // The budget counts only sleeps, not the time the checks take. With 0.4 the service is asked at
  // 0.4, 0.2 and 0, so up to three times; a negative value asks nothing.
  while (seconds >= 0 && !verifyServiceResponse()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seconds -= kWaitStep;
  }
  return serviceProxy();
}

bool InstallService::verifyServiceResponse() {
  auto connection = serviceConnection();
  // The block is empty because only the result of running it matters.
  return connection && connection->performSynchronousBlock([](const RemoteProxy&) {});
}

std::optional<std::string> InstallService::componentVersion() {
  auto connection = serviceConnection();
  if (!connection) return std::nullopt;
  // Shared with the reply block, so a reply that runs after this function has returned still
  // writes to live memory.
  auto version = std::make_shared<std::optional<std::string>>();
  bool answered = connection->performSynchronousBlock([version](const RemoteProxy& proxy) {
    proxy.ask("queryComponentVersionWithReply",
              std::function<void(std::string)>([version](std::string text) { *version = std::move(text); }));
  });
  return answered ? *version : std::nullopt;
}

uint32_t InstallService::buildNumber() {
  auto connection = serviceConnection();
  if (!connection) return 0;
  auto build = std::make_shared<uint32_t>(0);
  bool answered = connection->performSynchronousBlock([build](const RemoteProxy& proxy) {
    proxy.ask("queryBuildNumberWithReply", std::function<void(uint32_t)>([build](uint32_t number) { *build = number; }));
  });
  // Zero stands for no answer, which tooNew() treats as not newer.
  return answered ? *build : 0;
}

bool InstallService::verifyServiceVersion() {
  if (!serviceConnection()) return true;
  std::optional<std::string> version = componentVersion();
  if (!version) return false;
  // Exact match: a prefix or a later version fails too.
  if (*version == installVersion_) {
    Logr::debugFormat("%s (%s) service verified", displayName().c_str(), version->c_str());
    return true;
  }
  Logr::debugFormat("%s version (%s) is incorrect, should be %s", displayName().c_str(), version->c_str(),
                    installVersion_.c_str());
  return false;
}

bool InstallService::tooNew() {
  uint32_t build = buildNumber();
  // 0x30707 passes as not newer and 0x30708 is too new. kUnknownBuild lies above the threshold, so
  // it needs its own exclusion.
  if (build < kFirstNewerBuild || build == kUnknownBuild) return false;
  Logr::logFormat(kLogDebug, installLogLine(), "%s service too new: service reports build %s, this build is %s",
                  displayName().c_str(), stringWithReadableBuildVersion(build).c_str(),
                  stringWithReadableBuildVersion(kComponentBuildNumber).c_str());
  return true;
}

// ---- the operations ----

bool InstallService::verifyInstallation() {
  // File and configuration checks come first, so a failure there returns without waiting for the
  // service.
  if (component_ && !component_->verifyInstallation()) return false;
  if (!verifyServiceInstallation()) return false;
  // A service started a moment ago gets time to come up before it is asked.
  serviceProxyWaiting(ServiceWaitLimits::defaults().beforeVerify);
  return verifyServiceVersion();
}

bool InstallService::install() {
  bool result = InstallComponent::install();
  // Must precede the wait, or the old process could answer in place of the new one.
  disconnect();
  if (result) {
    serviceProxyWaiting(ServiceWaitLimits::defaults().afterInstall);
    if (auto connection = serviceConnection()) {
      // The outcome of this notice is ignored; the install result stands without it.
      connection->performSynchronousBlock([](const RemoteProxy& proxy) { proxy.send("didInstallComponent"); });
    }
  }
  return result;
}

bool InstallService::remove() {
  // Asked before the notice, so a refused removal leaves the service untold. A silent service
  // reports build 0 and can be removed.
  if (tooNew()) return false;
  if (auto connection = serviceConnection()) {
    // Sent while the service is still installed to hear it.
    connection->performSynchronousBlock([](const RemoteProxy& proxy) { proxy.send("willUninstallComponent"); });
  }
  bool result = InstallComponent::remove();
  disconnect();
  return result;
}

bool InstallService::update() {
  bool result = InstallComponent::update();
  // Done whether or not the update succeeded, since either way the process may have changed.
  disconnect();
  return result;
}

}  // namespace kavrell
