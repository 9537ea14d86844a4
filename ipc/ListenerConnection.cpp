/*
 * Merges the reports for one listener into a single pending dictionary and starts at most one
 * delivery loop at a time, with lock_ guarding both the pending report and the delivering_ flag.
 */
#include "ipc/ListenerConnection.h"

#include <utility>

namespace kavrell {

ListenerConnection::ListenerConnection(std::string connectionIdentifier, std::string commandIdentifier)
    : connectionIdentifier_(std::move(connectionIdentifier)), commandIdentifier_(std::move(commandIdentifier)) {}

uint32_t ListenerConnection::listenerRoles() {
  uint32_t expected = 0;
  // Stores 1 only if the roles are still 0, so roles set meanwhile by another thread are kept.
  roles_.compare_exchange_strong(expected, 1);
  return roles_.load();
}

void ListenerConnection::sendCommandStarting() {
  KLThrowAssert("sendCommandStarting", connectionIdentifier_.c_str(), "ListenerConnection", __LINE__,
                "%s received abstract message %s", "ListenerConnection", "sendCommandStarting");
}

void ListenerConnection::sendCommandStoppedWithException(const std::optional<KLException>&, Completion) {
  KLThrowAssert("sendCommandStoppedWithException", connectionIdentifier_.c_str(), "ListenerConnection", __LINE__,
                "%s received abstract message %s", "ListenerConnection", "sendCommandStoppedWithException");
}

void ListenerConnection::sendUpdate(const PlistDictionary& update) {
  bool startDelivery = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pendingUpdate_) {
      // {a: 1, b: 2} followed by {b: 3} leaves {a: 1, b: 3}.
      for (const auto& [key, value] : update) (*pendingUpdate_)[key] = value;
    } else {
      pendingUpdate_ = update;
    }
    // One delivery loop at a time: a loop that is under way (or has been started and
    // not yet run dry) picks this report up.
    startDelivery = !std::exchange(delivering_, true);
  }
  // Runs after the lock is released, because a delivery calls updateToDeliver, which takes the
  // same non-recursive mutex.
  if (startDelivery) deliverUpdate();
}

std::optional<PlistDictionary> ListenerConnection::updateToDeliver() {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared under the lock that found nothing pending, so a report queued next starts a new loop.
  if (!pendingUpdate_) delivering_ = false;
  return std::exchange(pendingUpdate_, std::nullopt);
}

}  // namespace kavrell
