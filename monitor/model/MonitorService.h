// MonitorService: the monitor's published service "com.kavrell.monitor" (VarnixMonitoring)
// for the client, the scheduler and the engine commands that ask for the monitor. It is
// served on an anonymous socket of this user that admits this user and root only (root
// engines working for the user ask too), and published through the switchboard, which
// keeps it published across switchboard restarts.
//
// Questions that read the application's state wait for the main queue; requests that
// only act are queued there; the version, the stored preferences and the notice kinds
// are answered at once. Every reply is sent exactly once.
//
// Held by shared_ptr; from make() to shutdown() its listener holds it too, so call
// shutdown() at quit. Requests arrive on connection threads.
#pragma once

#include <memory>
#include <mutex>

#include "ipc/CommandListenerService.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/MonitorProtocolDeclarations.h"

namespace kavrell {

class MonitorApplicationDelegate;

class MonitorService : public VarnixMonitoring, public std::enable_shared_from_this<MonitorService> {
 public:
  explicit MonitorService(std::shared_ptr<MonitorApplicationDelegate> application);
  ~MonitorService() override;

  // Who may reach the service: this process's user and root.
  static PeerAdmission admission();
  // The export: VarnixMonitoring, with the listener question answered by the listener
  // service, which watches the listener it hands out through the asking connection.
  static ExportedObject exported(const std::shared_ptr<MonitorService>& service);

  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override;
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override;
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;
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

  void make();
  void publish();
  void shutdown();
  // The socket it serves on; none before make() and after shutdown().
  std::shared_ptr<SocketEndpoint> endpoint() const;

 private:
  std::shared_ptr<MonitorApplicationDelegate> application_;
  mutable std::mutex mutex_;
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
};

}  // namespace kavrell
