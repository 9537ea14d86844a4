/*
 * Carries calls to a switchboard and notifications back over one connection that is aimed at
 * either the user's switchboard or the system's. proxy() reuses a live connection or tries the two
 * in turn; each time a connection's proxy is set up, the newLink handler gets a calls object for
 * it. Notifications and the loss of the connection reach the handlers through State, which the
 * link shares with the connection. Set the handlers before the first proxy(), or newLink misses
 * that connection.
 */
#include "ipc/SocketSwitchboardLink.h"

#include <unistd.h>

#include <atomic>

#include "foundation/Process.h"
#include "ipc/SocketEndpoint.h"
#include "ipc/SwitchboardProtocolDeclarations.h"

namespace kavrell {

// The handlers, reached from the connection's threads; cleared when the link goes.
struct SocketSwitchboardLink::State {
  std::mutex mutex;
  Handlers handlers;

  // Answers a copy, so a handler runs without the mutex held and may itself call setHandlers. The
  // price is that a handler copied just before a change can still run after it.
  Handlers current() {
    std::lock_guard lock(mutex);
    return handlers;
  }
};

namespace {

// The switchboard's calls on one link.
class SocketSwitchboardCalls : public SwitchboardCalls {
 public:
  // Calls that expect an answer go through ask together with the block that takes it; the others
  // go through send and report nothing back.
  explicit SocketSwitchboardCalls(RemoteProxy remote) : remote_(std::move(remote)) {}

  void barrierWithCompletion(const std::function<void()>& completion) override {
    remote_.ask("barrierWithCompletion", completion);
  }
  void publishEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier) override {
    remote_.send("publishEndpoint", endpoint, identifier);
  }
  void redactEndpointForIdentifier(const std::string& identifier) override {
    remote_.send("redactEndpointForIdentifier", identifier);
  }
  // The reply comes before the identifier in ask, the other way round from this method's own
  // parameters.
  void queryEndpointForIdentifier(const std::string& identifier, const EndpointReply& reply) override {
    remote_.ask("queryEndpointForIdentifier", reply, identifier);
  }
  void postNotificationName(const std::string& name, const std::optional<std::string>& source,
                            const PlistDictionary& userInfo) override {
    remote_.send("postNotificationName", name, source, userInfo);
  }
  void setUser(uint32_t user) override { remote_.send("setUser", user); }
  void addProxyObserver(const std::string& observerID, const std::string& name,
                        const std::optional<std::string>& source) override {
    remote_.send("addProxyObserver", observerID, name, source);
  }
  void removeObserver(const std::string& observerID) override { remote_.send("removeObserver", observerID); }
  void removeAllObservers() override { remote_.send("removeAllObservers"); }

 private:
  RemoteProxy remote_;
};

// What the switchboard calls on this process.
class ForwardedNotifications {
 public:
  explicit ForwardedNotifications(std::weak_ptr<SocketSwitchboardLink::State> state) : state_(std::move(state)) {}
  void forwardToObserver(const std::string& observerID, const std::string& name,
                         const std::optional<std::string>& source, const PlistDictionary& userInfo) {
    auto state = state_.lock();
    // The weak reference does not keep State alive; a notification that comes after it has gone is
    // dropped.
    if (!state) return;
    auto forward = state->current().forwardToObserver;
    if (forward) forward(observerID, name, source, userInfo);
  }

 private:
  std::weak_ptr<SocketSwitchboardLink::State> state_;
};

ExportedObject exportForwardedNotifications(std::shared_ptr<ForwardedNotifications> object) {
  // Built once, at the first export, and shared by all links; only the exported object differs
  // from link to link.
  static const ProtocolDispatcher<ForwardedNotifications> dispatcher = [] {
    ProtocolDispatcher<ForwardedNotifications> d(switchboardSubscribingProtocol());
    d.on("forwardToObserver", &ForwardedNotifications::forwardToObserver);
    return d;
  }();
  return dispatcher.exported(std::move(object));
}

}  // namespace

// One candidate at a time (the link picks it), so the link knows which switchboard
// answered.
class SocketSwitchboardLink::ServiceConnection : public KLConnection {
 public:
  ServiceConnection(uid_t user, std::string userServiceName, std::shared_ptr<State> state)
      : KLConnection(switchboardingPrivateProtocol()),
        user_(user),
        userServiceName_(std::move(userServiceName)),
        state_(std::move(state)) {}

  // Root aiming at the switchboard of user 1000 connects as 1000. For user 0, for a process that
  // is not root and for the system switchboard the override is cleared. Call it before connecting,
  // since makeConnections reads the flag to choose the address.
  void aimAtUserSwitchboard(bool user) {
    userTarget_ = user;
    // Only a root process working for a user changes its effective id to reach it.
    setConnectAsUser(user && ::geteuid() == 0 && user_ != 0 ? std::optional<uid_t>(user_) : std::nullopt);
  }
  ServiceAddress userAddress() const { return ServiceAddress::user(userServiceName_, user_); }
  static ServiceAddress systemAddress() { return ServiceAddress::system(KLSwitchboardConnection::kSystemServiceName); }
  std::string identifier() const override {
    return userTarget_ ? userServiceName_ : KLSwitchboardConnection::kSystemServiceName;
  }

 protected:
  std::vector<ServiceAddress> makeConnections() override { return {userTarget_ ? userAddress() : systemAddress()}; }
  void setupProxy(const RemoteProxy& proxy) override {
    KLConnection::setupProxy(proxy);
    auto newLink = state_->current().newLink;
    // Lives only until this method returns, so the handler must not keep a reference to it.
    SocketSwitchboardCalls calls(proxy);
    if (newLink) newLink(calls);
  }

 private:
  const uid_t user_;
  const std::string userServiceName_;
  std::shared_ptr<State> state_;
  // Atomic because proxy() changes it under proxyLock_ while serviceName() reads it through
  // identifier() without that lock.
  std::atomic<bool> userTarget_{true};
};

std::shared_ptr<SocketSwitchboardLink> SocketSwitchboardLink::make(uid_t user, std::string userServiceName) {
  return std::shared_ptr<SocketSwitchboardLink>(new SocketSwitchboardLink(user, std::move(userServiceName)));
}

// The connection's initializer uses state_, so the class has to declare state_ ahead of
// connection_.
SocketSwitchboardLink::SocketSwitchboardLink(uid_t user, std::string userServiceName)
    : state_(std::make_shared<State>()),
      connection_(std::make_shared<ServiceConnection>(user, std::move(userServiceName), state_)) {
  connection_->setExportedObject(
      exportForwardedNotifications(std::make_shared<ForwardedNotifications>(std::weak_ptr<State>(state_))));
  // The handler is copied out of State before it is called, so lost may replace the handlers; once
  // they are cleared, nothing is called.
  connection_->setInvalidationHandler([weak = std::weak_ptr<State>(state_)] {
    auto state = weak.lock();
    if (!state) return;
    if (auto lost = state->current().lost) lost();
  });
}

// connection() hands out shared ownership, so the connection can outlive the link. Empty handlers
// keep it from calling into an owner that may be gone.
SocketSwitchboardLink::~SocketSwitchboardLink() { setHandlers({}); }

void SocketSwitchboardLink::setHandlers(Handlers handlers) {
  std::lock_guard lock(state_->mutex);
  state_->handlers = std::move(handlers);
}

std::shared_ptr<SwitchboardCalls> SocketSwitchboardLink::proxy() {
  // Held for the whole search, so that two threads cannot turn the one connection to different
  // targets in the middle of an attempt.
  std::lock_guard lock(proxyLock_);
  if (connection_->connected()) {
    // A connection lost since the check above gives no proxy here, and the search below starts
    // afresh.
    if (auto proxy = connection_->serviceProxy()) return std::make_shared<SocketSwitchboardCalls>(*proxy);
  }
  // The user's switchboard comes first. If it does not answer and the system's does, the aim stays
  // on the system's, and serviceName() then gives that name.
  for (bool user : {true, false}) {
    connection_->aimAtUserSwitchboard(user);
    if (auto proxy = connection_->serviceProxy()) return std::make_shared<SocketSwitchboardCalls>(*proxy);
  }
  // Neither answered: the aim goes back to the user's switchboard, the one the next search tries
  // first.
  connection_->aimAtUserSwitchboard(true);
  return nullptr;
}

bool SocketSwitchboardLink::connected() const { return connection_->connected(); }

std::string SocketSwitchboardLink::serviceName() const {
  // While unconnected, identifier() tells only where the connection is aimed, so the answer is
  // empty.
  return connection_->connected() ? connection_->identifier() : std::string();
}

void SocketSwitchboardLink::disconnect() { connection_->disconnect(); }

std::vector<std::string> SocketSwitchboardLink::startNoticeFolders() const {
  // Names both candidates' folders whichever one is connected, since either switchboard may be the
  // next to answer.
  return {connection_->userAddress().folder, ServiceConnection::systemAddress().folder};
}

std::shared_ptr<KLConnection> SocketSwitchboardLink::connection() const { return connection_; }

void SocketSwitchboardLink::setLimits(const ConnectionLimits& limits) { connection_->setLimits(limits); }

InstalledSwitchboard installSocketSwitchboardConnection(uid_t user, const std::string& userServiceName) {
  auto link = SocketSwitchboardLink::make(user, userServiceName);
  // Shares the link's own connection rather than opening a second one, and does so before the
  // switchboard connection is installed on top of the link.
  KLConnection::setSharedSwitchboardConnection(link->connection());
  return installSwitchboardConnection(link, user, userServiceName);
}

InstalledSwitchboard installSocketSwitchboardConnection() {
  return installSocketSwitchboardConnection(Process::userID(), KLSwitchboardConnection::userSwitchboardServiceName());
}

}  // namespace kavrell
