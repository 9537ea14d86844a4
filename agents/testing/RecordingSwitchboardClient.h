// A client connection of the switchboard that records what the switchboard sends it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/SwitchboardClientConnection.h"
#include "ipc/ComponentProtocols.h"

namespace kavrell::testing {

// Holds its own copies, because forwardToObserver receives references and tests look at the values
// after the call.
struct ForwardedNotification {
  std::string observerID;
  std::string name;
  std::optional<std::string> source;
  PlistDictionary userInfo;
};

// Calls may come from other threads than the test's, so mutex_ guards the list and the close
// count; the peer and process IDs are const and need no lock.
class RecordingSwitchboardClient : public SwitchboardClientConnection {
 public:
  explicit RecordingSwitchboardClient(uid_t peer, pid_t process = 0) : peer_(peer), process_(process) {}

  uid_t peerUserID() const override { return peer_; }
  pid_t peerProcessID() const override { return process_; }
  void forwardToObserver(const std::string& observerID, const std::string& name,
                         const std::optional<std::string>& source, const PlistDictionary& userInfo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    forwarded_.push_back({observerID, name, source, userInfo});
  }
  // Only counts: a second close shows as 2, and notifications forwarded afterwards are still
  // recorded.
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closeCount_;
  }

  // Returns a copy, so the caller can walk it while more notifications arrive.
  std::vector<ForwardedNotification> forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
  }
  // The observer IDs of the forwarded notifications, in order.
  std::vector<std::string> observerIDs() const {
    std::vector<std::string> ids;
    // forwarded() takes the lock itself; holding mutex_ here as well would deadlock, as it is not
    // recursive.
    for (const auto& notification : forwarded()) ids.push_back(notification.observerID);
    return ids;
  }
  // Forgets the notifications but keeps closeCount_.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    forwarded_.clear();
  }
  int closeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCount_;
  }

 private:
  const uid_t peer_;
  const pid_t process_;
  mutable std::mutex mutex_;
  std::vector<ForwardedNotification> forwarded_;
  int closeCount_ = 0;
};

// An endpoint that only stands for itself.
class MarkerEndpoint : public ComponentEndpoint {};

}  // namespace kavrell::testing
