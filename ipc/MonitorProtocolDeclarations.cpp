/*
 * Carries the activity monitor's calls between processes. A caller's proxy method sends a message
 * by name, and the exported dispatcher calls the method of that name on the real monitor. One
 * declaration fixes the argument and reply classes for both sides, so a changed call must be
 * changed in the declaration, the dispatcher and the proxy together.
 */
#include "ipc/MonitorProtocolDeclarations.h"

#include "ipc/CommandProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

// Takes in three other protocols, so a single connection carries their calls as well as these. The
// object is created once and deliberately never destroyed, which keeps it valid for connections
// still running at exit. Calls that only order or set something have nullopt and get no reply.
const ProtocolDeclaration& monitoringProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "VarnixMonitoring",
      {&componentServingProtocol(), &componentPreferencingProtocol(), &commandListenerServiceProviderProtocol()},
      {{"queryCanMonitorCommandName", {text()}, {{number()}}},
       {"orderMonitorWindowFront", {}, std::nullopt},
       {"orderMonitorWindowFrontIfVisible", {}, std::nullopt},
       {"orderStatusWindowFront", {}, std::nullopt},
       {"queryStatusWindowHasStatus", {}, {{number()}}},
       {"refreshRecentRepositoryCache", {}, std::nullopt},
       {"queryRecentlyCapturedRepositoriesWithReply", {}, {{array()}}},
       {"queryRepositoriesForItems", {array()}, {{array()}}},
       {"setUserNotificationForType", {number(), number()}, std::nullopt},
       {"queryEnabledUserNotificationForType", {number()}, {{number()}}}});
  return protocol;
}

ExportedObject exportMonitoring(std::shared_ptr<VarnixMonitoring> monitor) {
  // The table of methods is built at the first export and then reused; each export adds only its
  // own monitor.
  static const ProtocolDispatcher<VarnixMonitoring> dispatcher = [] {
    using M = VarnixMonitoring;
    ProtocolDispatcher<M> d(monitoringProtocol());
    // Binds the calls shared by preferencing components; the chain below adds the ten that this
    // protocol declares itself.
    bindPreferencingComponent(d);
    d.on("queryCanMonitorCommandName", &M::queryCanMonitorCommandName)
        .on("orderMonitorWindowFront", &M::orderMonitorWindowFront)
        .on("orderMonitorWindowFrontIfVisible", &M::orderMonitorWindowFrontIfVisible)
        .on("orderStatusWindowFront", &M::orderStatusWindowFront)
        .on("queryStatusWindowHasStatus", &M::queryStatusWindowHasStatus)
        .on("refreshRecentRepositoryCache", &M::refreshRecentRepositoryCache)
        .on("queryRecentlyCapturedRepositoriesWithReply", &M::queryRecentlyCapturedRepositoriesWithReply)
        .on("queryRepositoriesForItems", &M::queryRepositoriesForItems)
        .on("setUserNotificationForType", &M::setUserNotificationForType)
        .on("queryEnabledUserNotificationForType", &M::queryEnabledUserNotificationForType);
    return d;
  }();
  return dispatcher.exported(std::move(monitor));
}

// The reply is handed over before the arguments, though the method takes it last. The answer
// crosses as a number and arrives as a bool.
void MonitoringProxy::queryCanMonitorCommandName(const std::string& commandName,
                                                 const std::function<void(bool)>& reply) {
  remote_.ask("queryCanMonitorCommandName", reply, commandName);
}
// One-way, like the other order and refresh calls: returning means only that the message was
// handed over, not that the monitor has acted.
void MonitoringProxy::orderMonitorWindowFront() { remote_.send("orderMonitorWindowFront"); }
void MonitoringProxy::orderMonitorWindowFrontIfVisible() { remote_.send("orderMonitorWindowFrontIfVisible"); }
void MonitoringProxy::orderStatusWindowFront() { remote_.send("orderStatusWindowFront"); }
void MonitoringProxy::queryStatusWindowHasStatus(const std::function<void(bool)>& reply) {
  remote_.ask("queryStatusWindowHasStatus", reply);
}
void MonitoringProxy::refreshRecentRepositoryCache() { remote_.send("refreshRecentRepositoryCache"); }
// Takes no arguments; the reply brings the whole list in one array.
void MonitoringProxy::queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) {
  remote_.ask("queryRecentlyCapturedRepositoriesWithReply", reply);
}
// The paths go in one array argument, so many items cost a single message.
void MonitoringProxy::queryRepositoriesForItems(const PlistArray& itemPaths,
                                                const std::function<void(PlistArray)>& reply) {
  remote_.ask("queryRepositoriesForItems", reply, itemPaths);
}
// The order matters: the declaration has two numbers here, so swapping kind and enabled would
// still match it.
void MonitoringProxy::setUserNotificationForType(int32_t kind, bool enabled) {
  remote_.send("setUserNotificationForType", kind, enabled);
}
// Reads back by kind what setUserNotificationForType sets, and needs the same kind number.
void MonitoringProxy::queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) {
  remote_.ask("queryEnabledUserNotificationForType", reply, kind);
}

}  // namespace kavrell
