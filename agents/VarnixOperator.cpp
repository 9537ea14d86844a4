/*
 * Handles one client connection of a switchboard: it keeps the endpoints the client published and
 * its subscriptions, looks up endpoints across the registry and passes notifications on. State is
 * read and changed under the shared stateLock; posts, replies and forwards run after its release.
 * Subscriptions that are taken out are held in locals that are destroyed outside the lock. unplug
 * ends the operator for good: it empties connection_, after which queries and posts are dropped
 * without a reply.
 */
#include "agents/VarnixOperator.h"

#include <utility>
#include <vector>

#include "agents/ProxyObserver.h"
#include "agents/SwitchboardClientConnection.h"
#include "agents/UserSwitchboard.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

constexpr const char* kSwitchboardSource = "Switchboard";
constexpr const char* kEndpointPublished = "SwitchboardEndpointPublished";
constexpr const char* kEndpointRedacted = "SwitchboardEndpointRedacted";

}  // namespace

std::shared_ptr<VarnixOperator> VarnixOperator::serverObjectForConnection(
    const std::shared_ptr<SwitchboardClientConnection>& connection) {
  auto switchboard = UserSwitchboard::switchboardForUser(connection->peerUserID());
  if (!switchboard) return nullptr;
  return make(switchboard, connection);
}

std::shared_ptr<VarnixOperator> VarnixOperator::make(const std::shared_ptr<UserSwitchboard>& switchboard,
                                                     std::shared_ptr<SwitchboardClientConnection> connection) {
  std::shared_ptr<VarnixOperator> made(new VarnixOperator(switchboard, std::move(connection)));
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  switchboard->attachLocked(made);
  return made;
}

VarnixOperator::VarnixOperator(const std::shared_ptr<UserSwitchboard>& switchboard,
                               std::shared_ptr<SwitchboardClientConnection> connection)
    : connection_(std::move(connection)), switchboard_(switchboard) {}

VarnixOperator::~VarnixOperator() = default;

// unplug empties connection_, so subscriber() is null from then on and no reply follows; the two
// queries below work the same way.
void VarnixOperator::barrierWithCompletion(const std::function<void()>& completion) {
  if (subscriber()) completion();
}

void VarnixOperator::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  if (subscriber()) reply(kSwitchboardComponentVersion);
}

void VarnixOperator::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  if (subscriber()) reply(kComponentBuildNumber);
}

void VarnixOperator::publishEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint,
                                     const std::string& identifier) {
  if (!endpoint) {
    redactEndpointForIdentifier(identifier);
    return;
  }
  std::shared_ptr<UserSwitchboard> switchboard;
  {
    std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
    switchboard = attachedLocked();
    if (!switchboard) return;
    namedEndpoints_[identifier] = endpoint;
  }
  // Posted after the block because stateLock is not recursive: a listener that took the lock
  // during a post made under it would deadlock.
  announce(switchboard, kEndpointPublished, identifier);
}

void VarnixOperator::redactEndpointForIdentifier(const std::string& identifier) {
  std::shared_ptr<UserSwitchboard> switchboard;
  std::shared_ptr<ComponentEndpoint> redacted;
  {
    std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
    switchboard = attachedLocked();
    auto it = namedEndpoints_.find(identifier);
    // A name this client has not published is left alone and not announced, even when another
    // operator of the registry holds it.
    if (!switchboard || it == namedEndpoints_.end()) return;
    redacted = std::move(it->second);
    namedEndpoints_.erase(it);
  }
  announce(switchboard, kEndpointRedacted, identifier);
}

void VarnixOperator::queryEndpointForIdentifier(const std::string& identifier, const EndpointReply& reply) {
  auto switchboard = this->switchboard();
  if (!switchboard) return;
  // An unknown identifier is answered with null; an unplugged operator gives no answer at all.
  reply(switchboard->endpointForIdentifier(identifier));
}

void VarnixOperator::postNotificationName(const std::string& name, const std::optional<std::string>& source,
                                          const PlistDictionary& userInfo) {
  auto connection = subscriber();
  auto switchboard = this->switchboard();
  if (!connection || !switchboard) return;
  // A user's notifications may carry secrets (archive passwords among them): they stay
  // with that user's programs. Root's processes serve every user.
  std::vector<std::shared_ptr<UserSwitchboard>> reached;
  // Asks the connection, not the registry: a root client that setUser moved to 502 still has peer
  // user 0 and reaches every registry.
  if (connection->peerUserID() == 0) {
    reached = UserSwitchboard::allSwitchboards();
  } else {
    reached.push_back(switchboard);
  }
  if (name == kKeychainPasswordResponse) {
    // The password is for the command that asked, not for every program that listens.
    std::vector<Delivery> deliveries;
    // An answer without a source names no publisher, so it is dropped.
    if (source) {
      std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
      for (const auto& registry : reached) {
        auto found = publisherDeliveriesLocked(*registry, name, *source);
        deliveries.insert(deliveries.end(), found.begin(), found.end());
      }
    }
    if (deliveries.empty()) Logr::debugFormat("%s no publisher of the answer's source; dropped", "-[VarnixOperator postNotificationName:]");
    for (const Delivery& delivery : deliveries)
      delivery.connection->forwardToObserver(delivery.observerID, name, source, userInfo);
    return;
  }
  for (const auto& registry : reached) {
    ProxyObserver::postOnCenter(*registry->notificationCenter(), name, source, userInfo);
  }
}

// Finds the oldest operator that holds the source's endpoint, the one endpointForIdentifier would
// answer from, then collects matching subscriptions from the connections of that operator's
// process and user. If process 4242 publishes "A" on one connection and subscribes on a second,
// the second gets the answer; another process subscribed to the same name does not. Needs
// stateLock held.
std::vector<VarnixOperator::Delivery> VarnixOperator::publisherDeliveriesLocked(const UserSwitchboard& registry,
                                                                                 const std::string& name,
                                                                                 const std::string& source) {
  std::vector<Delivery> deliveries;
  const VarnixOperator* publisher = nullptr;
  for (const auto& candidate : registry.operators_) {
    if (candidate->connection_ && candidate->endpointForIdentifierLocked(source)) {
      publisher = candidate.get();
      break;
    }
  }
  if (!publisher) return deliveries;
  const pid_t process = publisher->connection_->peerProcessID();
  const uid_t user = publisher->connection_->peerUserID();
  for (const auto& candidate : registry.operators_) {
    const auto& connection = candidate->connection_;
    if (!connection || connection->peerProcessID() != process || connection->peerUserID() != user) continue;
    for (const auto& [observerID, observer] : candidate->observers_) {
      const auto& wanted = observer->sourceID();
      if (observer->notificationName() == name && (!wanted || *wanted == source))
        deliveries.push_back({connection, observerID});
    }
  }
  return deliveries;
}

// Moves a root client once into the registry of another user. From registry 0, setUser(502)
// attaches it to 502; a later setUser(501) is refused because it no longer sits in 0. Requests for
// user 0, the current user or a user without a registry change nothing. Published endpoints stay
// with the operator and so are found through the new registry.
void VarnixOperator::setUser(uint32_t user) {
  const std::shared_ptr<UserSwitchboard> from = switchboard();
  if (!from || user == 0 || user == from->userID()) return;
  if (from->userID() != 0) {
    Logr::debugFormat("%s illegal request to transfer from switchboard %u to %u; ignored",
                      "-[VarnixOperator setUser:]", from->userID(), user);
    return;
  }
  const std::shared_ptr<UserSwitchboard> to = UserSwitchboard::switchboardForUser(user);
  if (!to) return;
  const std::shared_ptr<VarnixOperator> self = shared_from_this();
  // Declared before the lock and so destroyed after it: the old observers go once stateLock is
  // free.
  Subscriptions released;
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  // Unplugged or moved meanwhile: leave it as it is.
  if (attachedLocked() != from) return;
  // Detaching drops the registry's reference to this operator; self keeps it alive until
  // attachLocked stores it again.
  from->detachLocked(this);
  to->attachLocked(self);
  switchboard_ = to;
  released = resubscribeLocked(to);
}

void VarnixOperator::addProxyObserver(const std::string& observerID, const std::string& name,
                                      const std::optional<std::string>& source) {
  std::unique_ptr<ProxyObserver> replaced;
  // Also outlives the lock: if this became the last reference, the registry's destructor would
  // take stateLock again and deadlock.
  std::shared_ptr<UserSwitchboard> switchboard;
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  switchboard = attachedLocked();
  if (!switchboard) return;
  auto made = std::make_unique<ProxyObserver>(connection_, switchboard->notificationCenter(), observerID, name, source);
  std::unique_ptr<ProxyObserver>& slot = observers_[observerID];
  replaced = std::exchange(slot, std::move(made));
}

void VarnixOperator::removeObserver(const std::string& observerID) {
  std::unique_ptr<ProxyObserver> released;
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  auto it = observers_.find(observerID);
  if (it == observers_.end()) return;
  released = std::move(it->second);
  observers_.erase(it);
}

void VarnixOperator::removeAllObservers() {
  Subscriptions released;
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  released.swap(observers_);
}

void VarnixOperator::unplug() {
  // detachLocked may drop the last other reference to this operator.
  const std::shared_ptr<VarnixOperator> self = shared_from_this();
  std::shared_ptr<SwitchboardClientConnection> connection;
  std::shared_ptr<UserSwitchboard> switchboard;
  Subscriptions released;
  {
    std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
    // Makes a second call do nothing, so the connection is closed once.
    if (!connection_) return;
    // Read before connection_ is moved out, because attachedLocked answers null without a
    // connection and the operator would then stay in the registry's list.
    switchboard = attachedLocked();
    released.swap(observers_);
    if (switchboard) switchboard->detachLocked(this);
    connection = std::move(connection_);
    switchboard_.reset();
    namedEndpoints_.clear();
  }
  // The subscriptions are released before the connection they forward to is closed.
  released.clear();
  connection->close();
}

std::shared_ptr<SwitchboardClientConnection> VarnixOperator::subscriber() const {
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  return connection_;
}

std::shared_ptr<UserSwitchboard> VarnixOperator::switchboard() const {
  std::lock_guard<std::mutex> lock(UserSwitchboard::stateLock());
  return attachedLocked();
}

std::shared_ptr<ComponentEndpoint> VarnixOperator::endpointForIdentifierLocked(const std::string& identifier) const {
  auto it = namedEndpoints_.find(identifier);
  return it == namedEndpoints_.end() ? nullptr : it->second;
}

std::shared_ptr<UserSwitchboard> VarnixOperator::attachedLocked() const {
  // Null once unplugged, and also while the registry itself is being destroyed; in that case
  // unplug skips detachLocked.
  return connection_ ? switchboard_.lock() : nullptr;
}

void VarnixOperator::announce(const std::shared_ptr<UserSwitchboard>& switchboard, const char* name,
                              const std::string& identifier) {
  // Only the registry whose lookups find the name hears of it.
  ProxyObserver::postOnCenter(*switchboard->notificationCenter(), name, std::string(kSwitchboardSource),
                              PlistDictionary{{"id", PlistValue(identifier)}});
}

// An observer is made for one centre, so each is made anew on the new centre with the same ID,
// name and source. The old ones are returned for the caller to destroy after unlocking.
VarnixOperator::Subscriptions VarnixOperator::resubscribeLocked(const std::shared_ptr<UserSwitchboard>& switchboard) {
  Subscriptions moved;
  for (const auto& [observerID, observer] : observers_) {
    moved[observerID] = std::make_unique<ProxyObserver>(connection_, switchboard->notificationCenter(), observerID,
                                                        observer->notificationName(), observer->sourceID());
  }
  moved.swap(observers_);
  return moved;
}

}  // namespace kavrell
