/*
 * Turns a list of candidate addresses into one live link and keeps it until it fails. A call
 * enters through serviceProxy, which connects when no link is held; connect asks the subclass for
 * candidates and tries each in turn until one passes the checks. Synchronous calls are ordinary
 * messages followed by a barrier, whose reply shows that the peer got that far. A link that closes
 * or fails a barrier is dropped through disconnect, so the next use starts again at the
 * candidates. The connection lock guards link, settings and log flags, while a separate lock
 * queues the barriers.
 */
#include "ipc/KLConnection.h"

#include <cerrno>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {
namespace {

// The result of the lookup is dereferenced unchecked, so this name must stay declared in the
// messaging protocol.
const MethodDeclaration& barrierMethod() {
  return *componentMessagingProtocol().method("barrierWithCompletion");
}

}  // namespace

KLConnection::KLConnection(const ProtocolDeclaration& protocol)
    : protocol_(&protocol), owner_(std::make_shared<Owner>()) {
  owner_->connection = this;
}

KLConnection::~KLConnection() {
  {
    // Taking this lock waits for a close handler that is already inside lost. Clearing the pointer
    // must come before the link is closed, or closing it could call back into an object whose
    // subclass part is already gone.
    std::lock_guard lock(owner_->mutex);
    owner_->connection = nullptr;
  }
  std::shared_ptr<MessageConnection> last;
  {
    std::lock_guard lock(connectionLock_);
    // Moved out under the lock and closed outside it, so that closing never runs with the
    // connection lock held.
    last = std::move(connection_);
  }
  if (last) last->close();
}

// Hands out a shared reference, so the link stays alive for the caller even when another thread
// drops it meanwhile.
std::shared_ptr<MessageConnection> KLConnection::currentConnection() const {
  std::lock_guard lock(connectionLock_);
  return connection_;
}

bool KLConnection::connected() const { return currentConnection() != nullptr; }

void KLConnection::connect() {
  // Held through lookup, connecting and verification. Other threads that need a link wait here and
  // then find the one just made instead of opening a second.
  std::lock_guard lock(connectionLock_);
  if (connection_) return;
  std::vector<ServiceAddress> candidates = makeConnections();
  std::vector<std::pair<ServiceAddress, KLException>> failures;
  for (const auto& candidate : candidates) {
    std::optional<KLException> failure;
    if (auto link = tryCandidate(candidate, candidates.size(), failure)) {
      connection_ = std::move(link);
      // A fresh link starts with clean flags: the next serviceProxy announces it, and the next
      // outage is logged again.
      proxyMade_ = false;
      loggedConnectionError_ = false;
      loggedBarrierError_ = false;
      return;
    }
    if (failure) failures.emplace_back(candidate, *failure);
  }
  // One outage is logged once, however often callers retry. An empty candidate list logs nothing
  // and leaves the flag alone, so a real failure later still shows up.
  if (!failures.empty() && !loggedConnectionError_) {
    for (const auto& [candidate, failure] : failures) {
      LogLine line = Logr::log(kLogDebug, "failed to verify connection " + identifier() + " with " + candidate.path());
      Logr::log(kLogDebug, line, failure);
    }
    loggedConnectionError_ = true;
  }
}

// Returns a started link, or null with failure set. The socket and the barrier each get the full
// connect limit, so one candidate can use it twice.
std::shared_ptr<MessageConnection> KLConnection::tryCandidate(const ServiceAddress& address, size_t candidates,
                                                              std::optional<KLException>& failure) {
  OwnedDescriptor socket =
      UnixSocket::connectTo(address.path(), UnixSocket::Clock::now() + limits_.connect, connectAsUser_);
  if (!socket.valid()) {
    failure = KLException(KLException::IPC, "cannot reach service").setPOSIXErr(errno);
    return nullptr;
  }
  // The server must be the user the address belongs to: anyone else listening there
  // (a socket planted in a shared folder) never sees a message.
  auto peer = UnixSocket::peerCredentials(socket.get());
  if (!peer || peer->uid != address.owner) {
    failure = KLException(KLException::Security, "service is not served by its owner");
    return nullptr;
  }
  auto link = MessageConnection::make(std::move(socket), identifier(), limits_);
  link->allowClasses(protocol_->classes());
  if (exported_) link->setRootObject(*exported_);
  std::weak_ptr<MessageConnection> weakLink = link;
  // The link keeps this handler, so it captures itself weakly; a strong reference would be a cycle
  // that never frees it. The shared owner outlives the connection, which lets a late handler find
  // a null pointer rather than a dead object.
  link->setCloseHandler([owner = owner_, weakLink] {
    std::lock_guard lock(owner->mutex);
    if (auto lost = weakLink.lock(); lost && owner->connection) owner->connection->lost(lost);
  });
  // Classes, root object and close handler are set before the start, so they are in place when the
  // first message or loss arrives.
  link->start();
  // With two or more candidates the barrier is sent even when verification is switched off: a
  // first peer that accepts but never answers would otherwise hide a working second one.
  if (verifyConnection_ || candidates >= 2) {
    try {
      link->callSync(0, barrierMethod(), {}, limits_.connect);
    } catch (const KLException& e) {
      failure = e;
      // This link was never stored in connection_, so its close handler finds nothing to
      // disconnect and no invalidation is reported.
      link->close();
      return nullptr;
    }
  }
  return link;
}

void KLConnection::lost(const std::shared_ptr<MessageConnection>& link) {
  // Losing a link that was already replaced or torn down on purpose stops here, so the handler
  // runs just for the loss of the current one.
  if (!disconnect(link)) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(connectionLock_);
    // Copied so that it runs without the connection lock and may be replaced while it runs.
    handler = invalidationHandler_;
  }
  if (handler) handler();
}

std::optional<RemoteProxy> KLConnection::serviceProxy() {
  connect();
  // The link can be lost between connect and this lock, hence the second check.
  std::lock_guard lock(connectionLock_);
  if (!connection_) return std::nullopt;
  RemoteProxy proxy(connection_, *protocol_);
  if (!proxyMade_) {
    // Set before setupProxy: the lock is recursive, so an override may call serviceProxy again and
    // must not announce the link twice.
    proxyMade_ = true;
    setupProxy(proxy);
  }
  return proxy;
}

namespace {

// The pointer only identifies the connection to observers; it does not keep it alive until the
// main queue gets to the post.
void postOnMainQueue(const char* name, const KLConnection* connection) {
  DispatchQueue::main().async([name, connection] {
    NotificationCenter::defaultCenter().post(name, static_cast<const void*>(connection));
  });
}

std::mutex& sharedSwitchboardMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<KLConnection>& sharedSwitchboard() {
  // Never destroyed: threads still at work while the process exits use it.
  static std::shared_ptr<KLConnection>& connection = *new std::shared_ptr<KLConnection>;
  return connection;
}

}  // namespace

void KLConnection::setSharedSwitchboardConnection(std::shared_ptr<KLConnection> connection) {
  std::lock_guard lock(sharedSwitchboardMutex());
  sharedSwitchboard() = std::move(connection);
}

std::shared_ptr<KLConnection> KLConnection::sharedSwitchboardConnection() {
  std::lock_guard lock(sharedSwitchboardMutex());
  return sharedSwitchboard();
}

void KLConnection::setupProxy(const RemoteProxy&) { postOnMainQueue(kDidConnectNotification, this); }

bool KLConnection::syncReturningError(std::optional<KLException>* error, std::optional<std::chrono::milliseconds> limit) {
  auto proxy = serviceProxy();
  // Barriers wait their turn here, and that wait is not counted against limit, which starts with
  // the call itself.
  std::lock_guard barrier(barrierLock_);
  std::optional<KLException> failure;
  if (!proxy) {
    failure = KLException(KLException::IPC, "connection invalid");
  } else {
    try {
      proxy->connection()->callSync(0, barrierMethod(), {}, limit.value_or(limits_.call));
    } catch (const KLException& e) {
      failure = e;
      // A timed-out or broken link is never used again.
      disconnect(proxy->connection());
    }
  }
  // A failed message is logged once until a call gets through again.
  bool log = false;
  {
    std::lock_guard lock(connectionLock_);
    if (!failure) {
      // Without a proxy nothing is logged here, since connect already reported why no peer was
      // reached.
      loggedBarrierError_ = false;
    } else if (proxy && !loggedBarrierError_) {
      loggedBarrierError_ = log = true;
    }
  }
  if (log) Logr::log(kLogDebug, Logr::log(kLogDebug, "message from " + identifier() + " failed"), *failure);
  // Written on success too, which clears a failure left from an earlier call.
  if (error) *error = failure;
  return !failure;
}

bool KLConnection::performSynchronousBlock(const std::function<void(const RemoteProxy&)>& block,
                                           std::optional<KLException>* error,
                                           std::optional<std::chrono::milliseconds> limit) {
  auto proxy = serviceProxy();
  if (!proxy) return false;
  block(*proxy);
  return syncReturningError(error, limit);
}

bool KLConnection::disconnect(const std::shared_ptr<MessageConnection>& which) {
  std::shared_ptr<MessageConnection> old;
  {
    std::lock_guard lock(connectionLock_);
    // Two threads may fail on the same link A. The first takes it and gets true; the second finds
    // no link, or a newer B, and gets false, so B survives and A is announced as disconnected
    // once.
    if (!connection_ || (which && which != connection_)) return false;
    old = std::move(connection_);
    proxyMade_ = false;
  }
  Logr::log(kLogDebug, "invalidating connection (" + identifier() + ")");
  old->close();
  postOnMainQueue(kWasDisconnectedNotification, this);
  return true;
}

void KLConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(connectionLock_);
  invalidationHandler_ = std::move(handler);
}

// Like the exported object and the user id, this is read while a link is being made; a link
// already up keeps what it started with.
void KLConnection::setVerifyConnection(bool verify) {
  std::lock_guard lock(connectionLock_);
  verifyConnection_ = verify;
}

void KLConnection::setExportedObject(ExportedObject object) {
  std::lock_guard lock(connectionLock_);
  exported_ = std::move(object);
}

void KLConnection::setLimits(const ConnectionLimits& limits) {
  std::lock_guard lock(connectionLock_);
  limits_ = limits;
}

void KLConnection::setConnectAsUser(std::optional<uid_t> user) {
  std::lock_guard lock(connectionLock_);
  connectAsUser_ = user;
}

EndpointLookup switchboardEndpointLookup(std::shared_ptr<KLConnection> switchboard) {
  return [switchboard](const std::string& name) -> std::shared_ptr<SocketEndpoint> {
    // A process without a switchboard connection finds no published name.
    if (!switchboard) return nullptr;
    // Held on the heap and shared with the reply handler, because a reply that comes after the
    // time-out would otherwise write to a stack frame that is gone.
    auto found = std::make_shared<std::shared_ptr<ComponentEndpoint>>();
    bool answered = switchboard->performSynchronousBlock([&](const RemoteProxy& proxy) {
      proxy.ask("queryEndpointForIdentifier",
                std::function<void(std::shared_ptr<ComponentEndpoint>)>(
                    [found](std::shared_ptr<ComponentEndpoint> endpoint) { *found = std::move(endpoint); }),
                name);
    });
    // Also null when the name is unknown or the endpoint is not a socket one.
    return answered ? std::dynamic_pointer_cast<SocketEndpoint>(*found) : nullptr;
  };
}

KLPublishedConnection::KLPublishedConnection(std::string publishedName, EndpointLookup lookup,
                                             const ProtocolDeclaration& protocol)
    : KLConnection(protocol), publishedName_(std::move(publishedName)), lookup_(std::move(lookup)) {}

// An empty list is not an error: connect then ends without a link, and callers see no peer.
std::vector<ServiceAddress> KLPublishedConnection::makeConnections() {
  auto endpoint = lookup_ ? lookup_(publishedName_) : nullptr;
  if (!endpoint) return {};
  return {endpoint->address()};
}

KLPublishedEndpointConnection::KLPublishedEndpointConnection(std::shared_ptr<SocketEndpoint> knownEndpoint,
                                                             std::string publishedName, EndpointLookup lookup,
                                                             const ProtocolDeclaration& protocol)
    : KLPublishedConnection(std::move(publishedName), std::move(lookup), protocol),
      knownEndpoint_(std::move(knownEndpoint)) {}

std::vector<ServiceAddress> KLPublishedEndpointConnection::makeConnections() {
  std::vector<ServiceAddress> candidates;
  // The exchange empties the member, so the held endpoint is used up even if it fails. With a
  // published one beside it there are two candidates, and both get the barrier check.
  if (knownEndpoint_) candidates.push_back(std::exchange(knownEndpoint_, nullptr)->address());
  for (auto& address : KLPublishedConnection::makeConnections()) candidates.push_back(std::move(address));
  return candidates;
}

KLServiceConnection::KLServiceConnection(std::string serviceName, std::optional<uid_t> user,
                                         const ProtocolDeclaration& protocol)
    : KLConnection(protocol), serviceName_(std::move(serviceName)), user_(user) {}

std::vector<ServiceAddress> KLServiceConnection::makeConnections() {
  return {user_ ? ServiceAddress::user(serviceName_, *user_) : ServiceAddress::system(serviceName_)};
}

KLEndpointConnection::KLEndpointConnection(std::shared_ptr<SocketEndpoint> endpoint, const ProtocolDeclaration& protocol)
    : KLConnection(protocol), endpoint_(std::move(endpoint)) {}

}  // namespace kavrell
