/*
 * Forwards the client's calls to its links, asking for the switchboard anew on each call and
 * holding the scheduler and monitor links for its whole life. Connecting, pinging, disconnecting
 * and changes of switchboard observers run inside a wrapper that logs exceptions, and a missing
 * link makes them do nothing. Connection loss travels the other way: a local notification carries
 * a connection's address, which is compared with the held links and passed on as an identifier.
 * The loss observer is guarded by the mutex.
 */
#include "desktop/app/model/ClientSharedConnections.h"

#include "desktop/app/model/SchedulerComponent.h"
#include "foundation/Logr.h"
#include "ipc/ComponentConnections.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"

namespace kavrell {

namespace {

// Runs a call on a peer that may be gone or silent; its failure is only logged.
template <typename Call>
void quietly(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

}  // namespace

ClientSharedConnections::ClientSharedConnections()
    : ClientSharedConnections(Links{[] { return KLSwitchboardConnection::shared(); },
                                    [] { return KLConnection::sharedSwitchboardConnection(); }, schedulerConnection(),
                                    monitorConnection()}) {}

ClientSharedConnections::ClientSharedConnections(Links links) : links_(std::move(links)) {}

// The observer's block captures `this`, so it must be removed before the object is gone.
ClientSharedConnections::~ClientSharedConnections() { stopObservingConnectionLoss(); }

// Gives null for the switchboard, whose connection has another type; connect(), ping() and
// disconnect() deal with that case before they ask here.
std::shared_ptr<KLConnection> ClientSharedConnections::peer(ClientConnection which) const {
  switch (which) {
    case ClientConnection::Scheduler:
      return links_.scheduler;
    case ClientConnection::Monitor:
      return links_.monitor;
    case ClientConnection::Switchboard:
      break;
  }
  return nullptr;
}

void ClientSharedConnections::observeHoldDateChanges(std::function<void(const PlistValue& hold)> block) {
  // A switchboard may be installed after this object is made, so it is not kept. If there is none
  // at this moment nothing is registered, and the caller has to call again once there is one.
  auto switchboard = links_.switchboard ? links_.switchboard() : nullptr;
  if (!switchboard) return;
  quietly([&] {
    switchboard->addObserver(kHoldObserverID, kHoldNotification, std::nullopt,
                             [block = std::move(block)](const std::optional<std::string>&, const PlistDictionary& info) {
                               auto found = info.find("hold");
                               // A notification without "hold" is passed on as None rather than
                               // dropped, so the block has to accept an empty value.
                               block(found == info.end() ? PlistValue() : found->second);
                             });
  });
}

std::optional<double> ClientSharedConnections::queryHoldTime() {
  if (!links_.scheduler) return std::nullopt;
  return SchedulerComponent(links_.scheduler).queryHoldTime();
}

std::optional<std::string> ClientSharedConnections::identifierOf(const void* connection) const {
  if (!connection) return std::nullopt;
  // The copies keep the links alive while their addresses are compared. The address passed in is
  // never dereferenced, so it may belong to anything.
  std::shared_ptr<KLConnection> held[] = {links_.switchboardLink ? links_.switchboardLink() : nullptr,
                                          links_.scheduler, links_.monitor};
  for (const auto& candidate : held) {
    if (candidate && candidate.get() == connection) return candidate->identifier();
  }
  return std::nullopt;
}

void ClientSharedConnections::observeConnectionLoss(std::function<void(const std::string& identifier)> block) {
  // There is one loss observer at a time: the former one goes before the new one is added, or both
  // blocks would report the same loss.
  stopObservingConnectionLoss();
  auto observer = NotificationCenter::defaultCenter().addObserver(
      KLConnection::kWasDisconnectedNotification, {}, [this, block = std::move(block)](const Notification& note) {
        // The notification's object is a variant; a post that carries something other than an
        // address, such as text, is skipped.
        const auto* address = std::get_if<const void*>(&note.object);
        if (!address) return;
        if (auto identifier = identifierOf(*address)) block(*identifier);
      });
  std::lock_guard lock(mutex_);
  lossObserver_ = observer;
}

void ClientSharedConnections::stopObservingConnectionLoss() {
  std::optional<NotificationCenter::Observer> observer;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and removed after it is released: two concurrent stops cannot both
    // remove the same observer, and the notification center is not called with mutex_ held.
    observer.swap(lossObserver_);
  }
  if (observer) NotificationCenter::defaultCenter().removeObserver(*observer);
}

void ClientSharedConnections::connect(ClientConnection which) {
  if (which == ClientConnection::Switchboard) {
    // A ping takes the place of connecting to the switchboard, and its answer is ignored.
    ping(which);
    return;
  }
  if (auto connection = peer(which)) quietly([&] { connection->connect(); });
}

bool ClientSharedConnections::ping(ClientConnection which) {
  // Stays false when the link is missing or its ping throws, because the assignment inside the
  // block is then not reached.
  bool answered = false;
  if (which == ClientConnection::Switchboard) {
    auto switchboard = links_.switchboard ? links_.switchboard() : nullptr;
    if (switchboard) quietly([&] { answered = switchboard->ping(); });
    return answered;
  }
  if (auto connection = peer(which)) quietly([&] { answered = connection->ping(); });
  return answered;
}

void ClientSharedConnections::removeAllObservers() {
  auto switchboard = links_.switchboard ? links_.switchboard() : nullptr;
  if (switchboard) quietly([&] { switchboard->removeAllObservers(); });
}

void ClientSharedConnections::disconnect(ClientConnection which) {
  if (which == ClientConnection::Switchboard) {
    auto switchboard = links_.switchboard ? links_.switchboard() : nullptr;
    if (switchboard) quietly([&] { switchboard->disconnect(); });
    return;
  }
  if (auto connection = peer(which)) quietly([&] { connection->disconnect(); });
}

}  // namespace kavrell
