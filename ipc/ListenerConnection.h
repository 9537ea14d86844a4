// ListenerConnection: the command's end of the link to one listener. The status
// monitor hands it reports, the start notice and the end notice; a concrete kind
// delivers them without ever making the monitor wait.
//
// The base coalesces reports: while one report is on its way, newer ones are merged
// into a single pending report (later values win), so a slow listener gets fewer,
// fuller reports instead of a backlog. At most one delivery loop runs per connection.
//
// Connections are shared (shared_ptr) by the monitor's table and their pending
// deliveries. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ListenerConnection : public std::enable_shared_from_this<ListenerConnection> {
 public:
  using Completion = std::function<void()>;

  ListenerConnection(std::string connectionIdentifier, std::string commandIdentifier);
  virtual ~ListenerConnection() = default;
  ListenerConnection(const ListenerConnection&) = delete;
  ListenerConnection& operator=(const ListenerConnection&) = delete;

  // The key of the connection in the monitor's table.
  const std::string& connectionIdentifier() const { return connectionIdentifier_; }
  // The process identifier of the command it listens to.
  const std::string& commandIdentifier() const { return commandIdentifier_; }

  virtual bool valid() const { return true; }
  // The listener's role bits; 0 is read (and stored) as 1.
  uint32_t listenerRoles();

  // The start and the end; abstract here (the base raises "Bug").
  virtual void sendCommandStarting();
  // Delivers the end with the exception (none on success), then calls the completion.
  virtual void sendCommandStoppedWithException(const std::optional<KLException>& exception,
                                               Completion completion);
  // Whether the listener took the end (its hook ran), not merely that the end was sent.
  bool endConfirmed() const { return endConfirmed_.load(); }

  // Queues the report (merging it into one pending) and starts a delivery when none is
  // under way. Never waits for the listener.
  void sendUpdate(const PlistDictionary& update);
  // Delivers pending reports (nothing in the base). A kind's delivery calls
  // updateToDeliver until it answers none; only then may the next delivery start.
  virtual void deliverUpdate() {}
  // The next report to deliver, or none; none also ends the running delivery.
  std::optional<PlistDictionary> updateToDeliver();

 protected:
  void setListenerRoles(uint32_t roles) { roles_.store(roles); }
  void confirmEnd() { endConfirmed_.store(true); }

 private:
  const std::string connectionIdentifier_;
  const std::string commandIdentifier_;
  std::atomic<uint32_t> roles_{0};
  std::atomic<bool> endConfirmed_{false};

  std::mutex lock_;
  std::optional<PlistDictionary> pendingUpdate_;  // the reports not yet taken, merged
  bool delivering_ = false;  // a delivery loop has been started and has not run dry
};

}  // namespace kavrell
