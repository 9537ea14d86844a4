// ClientService: the client's published service "com.kavrell.client" (VarnixClienting).
// It answers the barrier at once, and hands a command that reports to the client the
// listener the process's CommandListenerService has for it (looked up on the main
// thread while the request waits). It is served on an anonymous socket of this user
// that admits this user and root only (engines the hoist runs as root report here), and
// published through the switchboard, which keeps it published across switchboard
// restarts.
//
// Held by shared_ptr; from make() to shutdown() its listener holds it too, so call
// shutdown() at quit. Requests arrive on connection threads; make, publish and shutdown
// may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/app/model/ClientLaunchHooks.h"
#include "ipc/ClientProtocolDeclarations.h"
#include "ipc/CommandListenerService.h"
#include "ipc/KLConnectionVendor.h"

namespace kavrell {

class ClientService : public VarnixClienting,
                      public ClientServiceVending,
                      public std::enable_shared_from_this<ClientService> {
 public:
  explicit ClientService(std::shared_ptr<CommandListenerService> listeners = CommandListenerService::sharedService());
  ~ClientService() override;

  // Who may reach the service: this process's user and root.
  static PeerAdmission admission();

  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;
  // What the listener service gives for the command (registered, or made by its delegate).
  std::shared_ptr<CommandListener> listenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                const PlistDictionary& info);

  void make() override;
  void publish() override;
  void shutdown() override;
  // The socket it serves on; none before make() and after shutdown().
  std::shared_ptr<SocketEndpoint> endpoint() const;

 private:
  std::shared_ptr<CommandListenerService> listeners_;
  mutable std::mutex mutex_;
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
};

}  // namespace kavrell
