/*
 * Connects the process's command listeners to a socket server. make() creates the server on an
 * anonymous address, publish() gives it its name and shutdown() takes it away; these and
 * endpoint() share vendor_ under one mutex. A listener query does not take that mutex: it goes to
 * the main thread for the lookup and answers through the reply block.
 */
#include "desktop/app/model/ClientService.h"

#include <unistd.h>

#include "foundation/DispatchElastic.h"

namespace kavrell {

ClientService::ClientService(std::shared_ptr<CommandListenerService> listeners) : listeners_(std::move(listeners)) {}

ClientService::~ClientService() = default;

PeerAdmission ClientService::admission() { return PeerAdmission::user(::geteuid()); }

void ClientService::barrierWithCompletion(const std::function<void()>& completion) { completion(); }

void ClientService::queryListenerForCommandIdentifier(const std::string& commandIdentifier,
                                                      const PlistDictionary& info, const ListenerReply& reply) {
  std::shared_ptr<CommandListener> listener;
  // The block captures local variables by reference, so it has to finish before this call returns.
  // The reply then runs on the requesting thread, with roles 0 when no listener was found.
  ExecuteOnMain([&] { listener = listenerForCommandIdentifier(commandIdentifier, info); });
  reply(listener, listener ? listener->roles() : 0);
}

std::shared_ptr<CommandListener> ClientService::listenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                             const PlistDictionary& info) {
  return listeners_->listenerForCommandIdentifier(commandIdentifier, info);
}

void ClientService::make() {
  std::lock_guard lock(mutex_);
  // A second make() keeps the server that is there; after shutdown() vendor_ is null, so make()
  // builds a new one.
  if (vendor_) return;
  listeners_->setSwitchboardName(kClientPublishedName);
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the service.
  vendor_ = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600, admission(),
                                                           exportClienting(shared_from_this()));
}

void ClientService::publish() {
  std::lock_guard lock(mutex_);
  if (vendor_) vendor_->publishWithName(kClientPublishedName);
}

void ClientService::shutdown() {
  std::unique_ptr<KLConnectionServiceSingleton> vendor;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and shut down after it is released, so endpoint() does not wait for
    // the server to stop and a second shutdown() finds nothing to do.
    vendor = std::move(vendor_);
  }
  if (vendor) vendor->shutdown();
}

std::shared_ptr<SocketEndpoint> ClientService::endpoint() const {
  std::lock_guard lock(mutex_);
  return vendor_ ? vendor_->endpoint() : nullptr;
}

}  // namespace kavrell
