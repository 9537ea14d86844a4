/*
 * Both accessors go through one helper and differ only in the published name and protocol they
 * pass. Callers get a copy of the shared pointer, so dropping it never ends the connection.
 */
#include "ipc/ComponentConnections.h"

#include "ipc/MetadataPorterService.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/SchedulerProtocolDeclarations.h"

namespace kavrell {

namespace {

// Never destroyed: threads still at work while the process exits may use it.
std::shared_ptr<KLConnection>& sharedPublishedConnection(const char* name, const ProtocolDeclaration& protocol) {
  return *new std::shared_ptr<KLConnection>(
      std::make_shared<KLPublishedConnection>(name, sharedSwitchboardEndpointLookup(), protocol));
}

}  // namespace

std::shared_ptr<KLConnection> schedulerConnection() {
  // The static runs the helper once, even when threads race here; a plain local would leak a new
  // connection per call.
  static std::shared_ptr<KLConnection>& connection =
      sharedPublishedConnection(kSchedulerPublishedName, schedulerInterface());
  return connection;
}

std::shared_ptr<KLConnection> monitorConnection() {
  static std::shared_ptr<KLConnection>& connection = sharedPublishedConnection(kMonitorPublishedName, monitoringProtocol());
  return connection;
}

}  // namespace kavrell
