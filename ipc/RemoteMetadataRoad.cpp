/*
 * Starts a metadata server for the running command and keeps the link to it.
 * startRemoteMetadataService drops the former link, then launchAndWaitForPublication runs the
 * launcher, waits for the name derived from the process id and stores connection_ and proxy_
 * together. The other methods work on copies of these two taken under lock_, so no remote call is
 * made while it is held. The default launcher asks the scheduler and waits for its answer.
 */
#include "ipc/RemoteMetadataRoad.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"
#include "ipc/ComponentConnections.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MetadataPorterService.h"
#include "ipc/MetadataServicing.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/VarnixHelper.h"

namespace kavrell {

namespace {

constexpr const char* kObserverID = "StartMetadataService";
constexpr auto kSchedulerAnswerLimit = std::chrono::seconds(10);

// Made on first use and never destroyed, so it remains usable while the process exits.
MetadataServerLauncher& sharedLauncher() {
  static MetadataServerLauncher* launcher = new MetadataServerLauncher(launchMetadataServerThroughScheduler);
  return *launcher;
}

std::optional<std::string> runningCommandIdentifier() {
  auto helper = VarnixHelper::sharedHelper();
  if (!helper || !helper->command()) return std::nullopt;
  std::optional<std::string> identifier;
  // An answer counts only when it is given during the call, because identifier is read right after
  // it.
  helper->command()->queryProcessIdentifierWithReply([&identifier](std::string answer) { identifier = answer; });
  return identifier;
}

std::string engineExecutable() {
  std::error_code error;
  // With an error code given, a link that cannot be read yields an empty string instead of an
  // exception.
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace

RemoteMetadataRoad::RemoteMetadataRoad(MetadataServerLauncher launcher, CommandIdentifierSource commandIdentifier,
                                       std::chrono::milliseconds publicationWait)
    : launcher_(std::move(launcher)),
      commandIdentifier_(commandIdentifier ? std::move(commandIdentifier) : runningCommandIdentifier),
      publicationWait_(publicationWait) {}

// After a failed start neither connection nor proxy is left, so connectedService answers null
// until a later start succeeds.
bool RemoteMetadataRoad::startRemoteMetadataService() {
  std::shared_ptr<KLPublishedConnection> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::move(connection_);
    proxy_.reset();
  }
  // Disconnecting waits until lock_ is released, so that other threads are not held up by it and
  // whatever it sets off may take the lock.
  if (previous) previous->disconnect();
  std::optional<std::string> command = commandIdentifier_();
  if (command && launcher_ && launchAndWaitForPublication(*command)) return true;
  Logr::debugFormat("%s %s", "+[MetadataPorterService startRemoteMetadataService]",
                    "failed to start metadata server process");
  return false;
}

bool RemoteMetadataRoad::launchAndWaitForPublication(const std::string& commandIdentifier) {
  // Checked before the launch, so that no server is started whose name could not be awaited.
  auto switchboard = KLSwitchboardConnection::shared();
  if (!switchboard) return false;
  std::optional<pid_t> server = launcher_(engineExecutable(), commandIdentifier);
  if (!server) return false;
  // The name depends on the process id, so the observer can be added only after the launch.
  const std::string name = MetadataPorterService::publishedName(*server);
  struct Signal {
    std::mutex lock;
    std::condition_variable published;
    bool came = false;
  };
  // Shared with the observer's callback, which may still run after the wait has timed out and this
  // function has returned.
  auto signal = std::make_shared<Signal>();
  switchboard->addObserver(
      kObserverID, name,
      [signal] {
        std::lock_guard<std::mutex> guard(signal->lock);
        signal->came = true;
        signal->published.notify_all();
      },
      {});
  bool came = false;
  {
    std::unique_lock<std::mutex> guard(signal->lock);
    // The predicate covers a notification that came before the wait began as well as a spurious
    // wake-up. This wait starts once the launcher has answered, so its limit comes on top of the
    // time the launcher took.
    came = signal->published.wait_for(guard, publicationWait_, [&] { return signal->came; });
  }
  switchboard->removePublishedObserver(kObserverID, name);
  if (!came) return false;
  auto connection = std::make_shared<KLPublishedConnection>(name, sharedSwitchboardEndpointLookup(),
                                                           metadataServicingProtocol());
  std::lock_guard<std::mutex> guard(lock_);
  connection_ = connection;
  proxy_ = std::make_shared<MetadataServicingProxy>(std::move(connection));
  return true;
}

std::shared_ptr<MetadataServicingProxy> RemoteMetadataRoad::currentProxy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return proxy_;
}

std::shared_ptr<MetadataService> RemoteMetadataRoad::connectedService() {
  std::shared_ptr<KLPublishedConnection> connection;
  {
    std::lock_guard<std::mutex> guard(lock_);
    connection = connection_;
  }
  // The ping is tried only when the connection is not up, and outside lock_, since it may take
  // time.
  if (connection && (connection->connected() || connection->ping())) return currentProxy();
  return nullptr;
}

// The copied pointer keeps the proxy alive through the wait, even when another thread starts a new
// server and resets proxy_ meanwhile.
void RemoteMetadataRoad::awaitReplies() {
  if (auto proxy = currentProxy()) proxy->waitForReplies();
}

void RemoteMetadataRoad::terminate() {
  if (auto proxy = currentProxy()) proxy->terminate();
}

std::optional<std::string> RemoteMetadataRoad::serverName() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!connection_) return std::nullopt;
  return connection_->publishedName();
}

std::optional<pid_t> launchMetadataServerThroughScheduler(const std::string& executable,
                                                          const std::string& commandIdentifier) {
  // Shared and atomic because the reply may arrive on another thread, even after the time limit.
  // It stays 0 until then, so no answer, 0 and a negative number all end as none.
  auto server = std::make_shared<std::atomic<pid_t>>(0);
  schedulerConnection()->performSynchronousBlock(
      [&](const RemoteProxy& remote) {
        SchedulingProxy(remote).launchMetadataService(executable, commandIdentifier,
                                                      [server](int32_t pid) { server->store(pid_t(pid)); });
      },
      nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(kSchedulerAnswerLimit));
  const pid_t pid = server->load();
  if (pid > 0) return pid;
  return std::nullopt;
}

// A road copies the launcher when it is registered, so a launcher set later does not reach a road
// that already exists.
void setMetadataServerLauncher(MetadataServerLauncher launcher) { sharedLauncher() = std::move(launcher); }

void registerRemoteMetadataRoad() {
  MetadataPorter::setServerRoad(std::make_shared<RemoteMetadataRoad>(sharedLauncher()));
}

}  // namespace kavrell
