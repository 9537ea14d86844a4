// ListenerXPCConnection: a listener connection to a listener in another process, reached
// through that process's listener service (ListenerConnectionMessaging) by the service's
// name: the published name when the switchboard answers, else the per-user socket of
// that name. The service hands back the command's listener by reference and its roles.
//
// Every message to the listener goes out on the connection's own serial queue, one
// after the other and in order, so the monitor that hands over reports, the start and
// the end never waits for a listener, however slow or stopped it is. Progress goes out
// one way; a barrier round trip follows the first message of the start, the end notice
// and every 32nd push, so a vanished listener is noticed without a round trip per
// report. A push that fails is tried again after reconnecting, at once and then twice
// after a pause (0.9 s); when all four attempts fail, or the link is lost, or the
// service cannot be reached, the connection is dead (valid() is false) and the monitor
// drops it at its next report. The end notice completes once the listener confirms it,
// or after the end limit (20 s) when it does not: either way the connection disconnects
// and the completion runs on the main queue.
//
// Made with make(); shared by the monitor's table and its queued messages. Any thread
// may call any method.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/KLConnection.h"
#include "ipc/ListenerConnection.h"
#include "platform/Dispatch.h"

namespace kavrell {

class ListenerXPCConnection : public ListenerConnection {
 public:
  struct Limits {
    std::chrono::milliseconds endConfirmation{20'000};  // the wait for the end to be confirmed
    std::chrono::milliseconds retryPause{900};          // before the third and the fourth attempt
    // The limits connections made from now on take; tests shorten them.
    static Limits defaults();
    static void setDefaults(const Limits& limits);
  };

  // serviceName: the listener service's name (also the connection identifier);
  // commandIdentifier: the command's process identifier; info: the command's request
  // information ("name"). listenerUser: the user whose service it is (this process's
  // effective user unless told: a root engine reaches the service of the user it works
  // for, connecting with that user's id).
  static std::shared_ptr<ListenerXPCConnection> make(const std::string& serviceName,
                                                     const std::string& commandIdentifier, const PlistDictionary& info,
                                                     std::optional<uid_t> listenerUser = std::nullopt);
  // The same over a link the caller made: used as it is (no verification, no
  // invalidation handler of this connection's).
  static std::shared_ptr<ListenerXPCConnection> make(const std::string& serviceName,
                                                     std::shared_ptr<KLConnection> connection,
                                                     const std::string& commandIdentifier, const PlistDictionary& info);
  ~ListenerXPCConnection() override;

  // What a command asked to add the listener of a published service makes with it (the
  // process that serves commands installs this in the command framework): a connection
  // for the service name, over the link handed in when there is one (it must be a
  // KLConnection). listenerUser as for make().
  using PublishedFactory = std::function<std::shared_ptr<ListenerConnection>(
      const std::string& serviceName, const std::shared_ptr<void>& connection, const std::string& commandIdentifier,
      const PlistDictionary& info)>;
  static PublishedFactory publishedFactory(std::optional<uid_t> listenerUser = std::nullopt);

  const std::string& serviceIdentifier() const { return connectionIdentifier(); }
  const PlistDictionary& commandInfo() const { return info_; }
  bool valid() const override;
  // The link to the service, connecting first when there is none.
  std::shared_ptr<KLConnection> connection();
  // Reaches the service and asks it for the listener; false (and dead) when the service
  // cannot be reached. True without a listener when the service has none for the command.
  bool connect();
  void disconnect();
  // Declares the connection dead: it sends nothing more.
  void dead();
  uint64_t updateCount() const { return updateCount_.load(); }

  void sendCommandStarting() override;
  void sendCommandStoppedWithException(const std::optional<KLException>& exception, Completion completion) override;
  void deliverUpdate() override;

 private:
  using ListenerMessage = std::function<void(CommandListenerProxy& listener)>;

  ListenerXPCConnection(const std::string& serviceName, std::shared_ptr<KLConnection> connection,
                        const std::string& commandIdentifier, const PlistDictionary& info,
                        std::optional<uid_t> listenerUser);
  std::shared_ptr<KLConnection> makeConnection();
  bool queryListener(const std::shared_ptr<KLConnection>& link);
  // On the queue: sends one message, with the attempts above; dead when all fail.
  void push(bool asynchronous, const ListenerMessage& message);
  bool attempt(bool asynchronous, const ListenerMessage& message);
  std::shared_ptr<ListenerXPCConnection> self();

  const PlistDictionary info_;
  const std::optional<uid_t> listenerUser_;
  const Limits limits_;
  DispatchQueue queue_;
  std::mutex connectLock_;
  mutable std::mutex connectionLock_;  // guards the three below; never held while waiting
  std::shared_ptr<KLConnection> connection_;
  std::shared_ptr<CommandListenerProxy> listener_;
  bool died_ = false;
  std::atomic<uint64_t> updateCount_{0};
};

}  // namespace kavrell
