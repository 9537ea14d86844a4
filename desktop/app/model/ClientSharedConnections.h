// ClientSharedConnections: the client's switchboard, scheduler and monitor links over the
// process's shared connections (the switchboard connection installed at start, the
// scheduler and monitor connections of ComponentConnections). Every call is bounded by
// the connections' own limits and none raises: an absent peer answers nothing (no hold
// time, a failed ping) and the failure goes to the debug log.
//
// Lost links are reported from the local "KLConnectionWasDisconnected" notification
// (posted on the main queue); only the connections held here are named, by their
// identifiers. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app/model/ClientLaunchHooks.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class KLConnection;
class KLSwitchboardConnection;

class ClientSharedConnections : public ClientConnections {
 public:
  static constexpr const char* kHoldObserverID = "Client.hold";
  static constexpr const char* kHoldNotification = "ScheuleHoldDateDidChange";

  struct Links {
    // The switchboard connection of the moment (none before one is installed).
    std::function<std::shared_ptr<KLSwitchboardConnection>()> switchboard;
    // The link under it, whose loss names the switchboard.
    std::function<std::shared_ptr<KLConnection>()> switchboardLink;
    std::shared_ptr<KLConnection> scheduler;
    std::shared_ptr<KLConnection> monitor;
  };

  // The process's shared connections.
  ClientSharedConnections();
  explicit ClientSharedConnections(Links links);
  ~ClientSharedConnections() override;

  void observeHoldDateChanges(std::function<void(const PlistValue& hold)> block) override;
  std::optional<double> queryHoldTime() override;
  void observeConnectionLoss(std::function<void(const std::string& identifier)> block) override;
  void stopObservingConnectionLoss() override;
  void connect(ClientConnection which) override;
  bool ping(ClientConnection which) override;
  void removeAllObservers() override;
  void disconnect(ClientConnection which) override;

  // The identifier of the held connection at that address; none for any other.
  std::optional<std::string> identifierOf(const void* connection) const;

 private:
  std::shared_ptr<KLConnection> peer(ClientConnection which) const;

  Links links_;
  std::mutex mutex_;
  std::optional<NotificationCenter::Observer> lossObserver_;
};

}  // namespace kavrell
