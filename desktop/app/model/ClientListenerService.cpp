#include "desktop/app/model/ClientListenerService.h"

#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/KLSwitchboardConnection.h"

namespace kavrell {

std::string ClientListenerService::serviceName() { return "com.kavrell.client." + std::to_string(::getpid()); }

ClientListenerService::ClientListenerService() {
  try {
    vendor_ = std::make_unique<CommandListenerServiceVendor>(CommandListenerService::sharedService(), serviceName());
  } catch (const KLException& failure) {
    // Said in the log; the client still opens and browses archives.
    Logr::log(kLogFailure, failure);
    return;
  }
  // The publication is a one-way message, and an engine that cannot find the name when
  // it hears of its listener gives the listener up: a round trip makes sure the
  // switchboard knows the name before the first command starts.
  if (auto switchboard = KLSwitchboardConnection::shared()) switchboard->ping();
}

ClientListenerService::~ClientListenerService() = default;

}  // namespace kavrell
