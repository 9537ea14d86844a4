#include "ipc/CommandListenerServiceVendor.h"

#include <unistd.h>

#include "ipc/ListenerConnectionMessaging.h"

namespace kavrell {

CommandListenerServiceVendor::CommandListenerServiceVendor(std::shared_ptr<CommandListenerService> service,
                                                           const std::string& name)
    : CommandListenerServiceVendor(service, name, listenerServiceExport(service)) {}

CommandListenerServiceVendor::CommandListenerServiceVendor(std::shared_ptr<CommandListenerService> service,
                                                           const std::string& name, ExportedObject served)
    : service_(std::move(service)), name_(name) {
  const uid_t user = ::geteuid();
  // 0600 and the peer check both keep other users out: a listener hears what a command
  // reports, and a command trusts what its listeners are.
  vendor_ = std::make_unique<KLConnectionServiceSingleton>(ServiceAddress::user(name_, user), 0600,
                                                           PeerAdmission::user(user), std::move(served));
  vendor_->publishWithName(name_);
  service_->setSwitchboardName(name_);
}

CommandListenerServiceVendor::~CommandListenerServiceVendor() { vendor_->shutdown(); }

}  // namespace kavrell
