/*
 * Keeps one registry per user in a process-wide map and lets each registry find endpoints through
 * its attached operators. One non-recursive lock guards the map and the operator lists, and
 * unplugging an operator takes that same lock. So the methods that shut registries down first copy
 * or swap out what they need under the lock, and unplug after releasing it.
 */
#include "agents/UserSwitchboard.h"

#include <algorithm>
#include <map>

#include "agents/VarnixOperator.h"

namespace kavrell {

namespace {

using RegistryMap = std::map<uint32_t, std::shared_ptr<UserSwitchboard>>;

// Never destroyed: connection threads may still end while the process exits.
RegistryMap& registries() {
  static auto* map = new RegistryMap();
  return *map;
}

}  // namespace

std::mutex& UserSwitchboard::stateLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::shared_ptr<UserSwitchboard> UserSwitchboard::createSwitchboardForUser(uint32_t user) {
  auto created = std::make_shared<UserSwitchboard>(user);
  std::shared_ptr<UserSwitchboard> replaced;
  {
    std::lock_guard<std::mutex> lock(stateLock());
    std::shared_ptr<UserSwitchboard>& slot = registries()[user];
    // For a user without a registry, operator[] has just made an empty slot, so replaced stays
    // null and nothing is shut down. Otherwise the new registry takes the slot before the old
    // one's clients are unplugged, so a lookup in between finds the new one.
    replaced = std::move(slot);
    slot = created;
  }
  if (replaced) replaced->shutdown();
  return created;
}

std::shared_ptr<UserSwitchboard> UserSwitchboard::switchboardForUser(uint32_t user) {
  std::lock_guard<std::mutex> lock(stateLock());
  auto it = registries().find(user);
  return it == registries().end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<UserSwitchboard>> UserSwitchboard::allSwitchboards() {
  std::lock_guard<std::mutex> lock(stateLock());
  std::vector<std::shared_ptr<UserSwitchboard>> all;
  for (const auto& [user, switchboard] : registries()) all.push_back(switchboard);
  return all;
}

void UserSwitchboard::shutdownSwitchboards() {
  RegistryMap discarded;
  {
    std::lock_guard<std::mutex> lock(stateLock());
    // From here lookups find none of these registries, while their operators are still being
    // unplugged below.
    discarded.swap(registries());
  }
  for (const auto& [user, switchboard] : discarded) switchboard->shutdown();
}

UserSwitchboard::UserSwitchboard(uint32_t user) : userID_(user), center_(std::make_shared<NotificationCenter>()) {}

// Takes stateLock through shutdown, so the last reference to a registry must not be dropped while
// that lock is held.
UserSwitchboard::~UserSwitchboard() { shutdown(); }

void UserSwitchboard::shutdown() {
  // Unplugging removes each operator from the list, so walk a copy.
  for (const auto& switchboardOperator : operators()) switchboardOperator->unplug();
}

std::shared_ptr<ComponentEndpoint> UserSwitchboard::endpointForIdentifier(const std::string& identifier) const {
  std::lock_guard<std::mutex> lock(stateLock());
  for (const auto& switchboardOperator : operators_) {
    if (auto endpoint = switchboardOperator->endpointForIdentifierLocked(identifier)) return endpoint;
  }
  return nullptr;
}

std::vector<std::shared_ptr<VarnixOperator>> UserSwitchboard::operators() const {
  std::lock_guard<std::mutex> lock(stateLock());
  return operators_;
}

void UserSwitchboard::attachLocked(std::shared_ptr<VarnixOperator> switchboardOperator) {
  operators_.push_back(std::move(switchboardOperator));
}

void UserSwitchboard::detachLocked(const VarnixOperator* switchboardOperator) {
  std::erase_if(operators_, [&](const auto& attached) { return attached.get() == switchboardOperator; });
}

}  // namespace kavrell
