// SwitchboardConnectionNotifications: the foundation's switchboard notifications carried
// by this process's switchboard connection, so that notifications cross programs.
// installSwitchboardConnection() is what a program calls at start: it makes the shared
// switchboard connection over link, watches for switchboards announcing their start (the
// connection then moves and registers everything again), and installs the notifications.
// The returned watcher keeps watching while it lives; hold it for the life of the process.
#pragma once

#include <memory>

#include "foundation/SwitchboardNotifications.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/StartNoticeWatcher.h"

namespace kavrell {

class SwitchboardConnectionNotifications : public SwitchboardNotifications {
 public:
  explicit SwitchboardConnectionNotifications(std::shared_ptr<KLSwitchboardConnection> connection);

  bool connected() const override;
  std::string identifier() const override;
  // An empty source stands for none (posted without a source, or observing every source).
  void postNotification(const std::string& name, const std::string& source, const PlistDictionary& userInfo) override;
  void addObserver(const std::string& identifier, const std::string& name, const std::string& source,
                   Block block) override;
  void removeObserver(const std::string& identifier) override;
  void removeObserversWithPrefix(const std::string& prefix) override;

 private:
  const std::shared_ptr<KLSwitchboardConnection> connection_;
};

struct InstalledSwitchboard {
  std::shared_ptr<KLSwitchboardConnection> connection;
  std::unique_ptr<StartNoticeWatcher> startNotices;
};

// user: the user this process works for; userServiceName: its per-user switchboard service.
InstalledSwitchboard installSwitchboardConnection(std::shared_ptr<SwitchboardLink> link, uint32_t user,
                                                  const std::string& userServiceName);
// The same for the user and per-user service of this process.
InstalledSwitchboard installSwitchboardConnection(std::shared_ptr<SwitchboardLink> link);

}  // namespace kavrell
