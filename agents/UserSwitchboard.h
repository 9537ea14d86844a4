// UserSwitchboard: the registry of one served user: the operators of the client
// connections attached to it (oldest first), through which its endpoints are found, and
// the notification centre on which its clients' subscriptions listen. A user's
// notifications stay within the user's registry; only a root client's posts reach the
// subscriptions of every registry (VarnixOperator::postNotificationName).
//
// The class operations keep the process-wide map from user ID to registry: filled at
// start, emptied at shutdown. A registry owns its operators; an operator knows its
// registry weakly. Releasing a registry unplugs its operators.
//
// Thread safety: every operation may be called from any thread. The map, the operator
// lists and each operator's maps share one lock (stateLock); posting and forwarding run
// outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"

namespace kavrell {

class ComponentEndpoint;
class VarnixOperator;

class UserSwitchboard {
 public:
  // Makes the user's registry and stores it in the map, replacing (and so shutting
  // down) any registry the user had.
  static std::shared_ptr<UserSwitchboard> createSwitchboardForUser(uint32_t user);
  static std::shared_ptr<UserSwitchboard> switchboardForUser(uint32_t user);
  // Every registry of the map, in user order.
  static std::vector<std::shared_ptr<UserSwitchboard>> allSwitchboards();
  // Shuts every registry down and empties the map.
  static void shutdownSwitchboards();

  explicit UserSwitchboard(uint32_t user);
  ~UserSwitchboard();
  UserSwitchboard(const UserSwitchboard&) = delete;
  UserSwitchboard& operator=(const UserSwitchboard&) = delete;

  uint32_t userID() const { return userID_; }
  // Unplugs every operator attached now.
  void shutdown();
  // The endpoint the earliest attached operator holds under identifier, or none.
  std::shared_ptr<ComponentEndpoint> endpointForIdentifier(const std::string& identifier) const;
  // A snapshot of the attached operators, oldest first.
  std::vector<std::shared_ptr<VarnixOperator>> operators() const;
  const std::shared_ptr<NotificationCenter>& notificationCenter() const { return center_; }

  // The lock of every registry and operator (see the header comment).
  static std::mutex& stateLock();

 private:
  friend class VarnixOperator;
  // Both with stateLock held.
  void attachLocked(std::shared_ptr<VarnixOperator> switchboardOperator);
  void detachLocked(const VarnixOperator* switchboardOperator);

  const uint32_t userID_;
  const std::shared_ptr<NotificationCenter> center_;
  std::vector<std::shared_ptr<VarnixOperator>> operators_;
};

}  // namespace kavrell
