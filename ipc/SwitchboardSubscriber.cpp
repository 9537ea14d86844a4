/*
 * A map from observer ID to registration is the record behind three paths: callers add and remove
 * entries, a forwarded notification looks one up and runs its block, and a new link has them all
 * sent again. Registrations are immutable and held by shared pointers, so one can be used after it
 * has left the map.
 */
#include "ipc/SwitchboardSubscriber.h"

#include <utility>

namespace kavrell {

LocalObserver::LocalObserver(std::string notificationName, std::optional<std::string> sourceID, Block block)
    : notificationName_(std::move(notificationName)), sourceID_(std::move(sourceID)), block_(std::move(block)) {}

void LocalObserver::forwardNotification(const std::optional<std::string>& source,
                                        const PlistDictionary& userInfo) const {
  // An empty block is skipped, since calling an empty std::function throws.
  if (block_) block_(source, userInfo);
}

SwitchboardSubscriber::~SwitchboardSubscriber() { removeAllLocalObservers(); }

void SwitchboardSubscriber::forwardToObserver(const std::string& observerID, const std::string& /*name*/,
                                              const std::optional<std::string>& source,
                                              const PlistDictionary& userInfo) {
  std::shared_ptr<const LocalObserver> observer;
  {
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    auto it = observers_.find(observerID);
    if (it == observers_.end()) return;
    // This copy keeps the observer alive through the call below, even if its block removes its own
    // registration or another thread does.
    observer = it->second;
  }
  observer->forwardNotification(source, userInfo);
}

// The observer must not be null: forwarding and registering again both dereference the stored
// pointer.
void SwitchboardSubscriber::addObserver(const std::string& observerID, std::shared_ptr<const LocalObserver> observer) {
  // Declared before the lock, so it is destroyed after the lock is released; the old block's
  // captures then run their destructors unlocked. For a new ID it stays null.
  std::shared_ptr<const LocalObserver> replaced;
  std::lock_guard<std::recursive_mutex> lock(observerLock_);
  auto& slot = observers_[observerID];
  replaced = std::exchange(slot, std::move(observer));
}

void SwitchboardSubscriber::removeLocalObserver(const std::string& observerID) {
  std::shared_ptr<const LocalObserver> removed;
  std::lock_guard<std::recursive_mutex> lock(observerLock_);
  auto it = observers_.find(observerID);
  if (it == observers_.end()) return;
  // Moved out before the erase for the same reason: the block is released once the lock is gone.
  removed = std::move(it->second);
  observers_.erase(it);
}

void SwitchboardSubscriber::removeAllLocalObservers() {
  // The blocks (and what they hold) are released outside the lock.
  std::map<std::string, std::shared_ptr<const LocalObserver>> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    removed.swap(observers_);
  }
  removed.clear();
}

std::vector<std::string> SwitchboardSubscriber::registeredObserverIDs() const {
  std::lock_guard<std::recursive_mutex> lock(observerLock_);
  std::vector<std::string> ids;
  ids.reserve(observers_.size());
  for (const auto& [id, observer] : observers_) ids.push_back(id);
  return ids;
}

void SwitchboardSubscriber::reregisterObserversWithSwitchboard(SwitchboardCalls& calls) const {
  // Held across all the calls, so other threads cannot change the map during the walk; their adds
  // and removals wait until every observer is sent.
  std::lock_guard<std::recursive_mutex> lock(observerLock_);
  for (const auto& [id, observer] : observers_) {
    calls.addProxyObserver(id, observer->notificationName(), observer->sourceID());
  }
}

}  // namespace kavrell
