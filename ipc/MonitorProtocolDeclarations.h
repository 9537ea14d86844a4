// VarnixMonitoring: what the activity monitor serves to the client, the scheduler and
// the commands that attach to it (as their listener service). The declaration, the
// export of a server and the proxy that reaches the monitor, for both sides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/ComponentPreferencing.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/PreferencingComponentProxy.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class VarnixMonitoring : public virtual KLComponentServing,
                         public virtual KLComponentPreferencing,
                         public virtual CommandListenerServiceProvider {
 public:
  virtual void queryCanMonitorCommandName(const std::string& commandName, const std::function<void(bool)>& reply) = 0;
  virtual void orderMonitorWindowFront() = 0;
  virtual void orderMonitorWindowFrontIfVisible() = 0;
  virtual void orderStatusWindowFront() = 0;
  virtual void queryStatusWindowHasStatus(const std::function<void(bool)>& reply) = 0;
  virtual void refreshRecentRepositoryCache() = 0;
  virtual void queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) = 0;
  // The recent archives that hold the items.
  virtual void queryRepositoriesForItems(const PlistArray& itemPaths, const std::function<void(PlistArray)>& reply) = 0;
  virtual void setUserNotificationForType(int32_t kind, bool enabled) = 0;
  virtual void queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) = 0;
};

// The published name the monitor serves under.
inline constexpr const char* kMonitorPublishedName = "com.kavrell.monitor";

// The listener in the reply of queryListenerForCommandIdentifier travels by reference
// (the declaration of CommandListenerServiceProvider marks it), so this is also the
// callers' interface.
const ProtocolDeclaration& monitoringProtocol();
ExportedObject exportMonitoring(std::shared_ptr<VarnixMonitoring> monitor);

// The monitor in another process.
class MonitoringProxy : public PreferencingComponentProxy, public virtual VarnixMonitoring {
 public:
  explicit MonitoringProxy(RemoteProxy remote) : PreferencingComponentProxy(std::move(remote)) {}
  void queryCanMonitorCommandName(const std::string& commandName, const std::function<void(bool)>& reply) override;
  void orderMonitorWindowFront() override;
  void orderMonitorWindowFrontIfVisible() override;
  void orderStatusWindowFront() override;
  void queryStatusWindowHasStatus(const std::function<void(bool)>& reply) override;
  void refreshRecentRepositoryCache() override;
  void queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) override;
  void queryRepositoriesForItems(const PlistArray& itemPaths, const std::function<void(PlistArray)>& reply) override;
  void setUserNotificationForType(int32_t kind, bool enabled) override;
  void queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) override;
};

}  // namespace kavrell
