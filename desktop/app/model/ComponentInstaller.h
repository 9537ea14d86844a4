// ComponentInstaller: keeps the client's other programs installed and current. Each
// run builds the component table afresh (hoist, engine, switchboard, command-line tool
// and manual page, scheduler rows, monitor), updates what differs from the programs this
// client carries, and hands the components that need root, all together, to the
// engine's install command run through the hoist (retrying while the hoist cannot be
// reached). It also removes every component on request and switches administrator
// privileges and the background scheduler on and off.
//
// A row whose program is not shipped beside this client is left out with a log line
// naming it. Runs (installComponents, the switches' runs) belong on the serial install
// queue; uninstallComponents runs at quit with that queue suspended. The object itself
// is not locked: one run at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/app/model/ComponentEnvironment.h"
#include "desktop/shell/model/AlertRequest.h"
#include "foundation/LogLineIdent.h"
#include "ipc/InstallComponent.h"
#include "platform/Dispatch.h"

namespace kavrell {

class ComponentInstaller {
 public:
  static constexpr const char* kHoistDisplayName = "Privilege Elevation";
  static constexpr int kHoistAttempts = 10;

  explicit ComponentInstaller(ComponentEnvironment environment);
  virtual ~ComponentInstaller() = default;

  // The component table and its rows, built fresh on each call.
  virtual std::vector<InstallComponentRef> componentInstallers();
  std::vector<InstallComponentRef> hoistInstallComponents();
  std::vector<InstallComponentRef> helperInstallComponents();
  std::vector<InstallComponentRef> switchboardComponentInstallers();
  std::vector<InstallComponentRef> toolComponentInstallers();
  std::vector<InstallComponentRef> schedulerInstallers();
  std::vector<InstallComponentRef> monitorInstallComponents();

  // One pass over the table; answers whether some component was installed.
  bool installComponents();
  // Removes every component (quit and uninstall).
  void uninstallComponents();
  // Whether the engine the client carries is installed.
  bool verifyUserHelperInstalled();

  bool useAdminPrivileges() const;
  bool useDaemonScheduler() const;
  // Each switch writes its preference (announced through the change hook on the main
  // thread) and runs installComponents, on the install queue; it returns at once.
  // Privileges off first turns the background scheduler off; the background scheduler
  // on first turns privileges on.
  void setUseAdminPrivileges(bool use);
  void setUseDaemonScheduler(bool use);

  // Where the switches' runs go (a serial queue named "install" unless set).
  void setInstallQueue(DispatchQueue queue) { installQueue_ = std::move(queue); }
  const DispatchQueue& installQueue() const { return installQueue_; }
  // Runs a preference write with its key's change announced to observers, on the main
  // thread, waiting; the write alone unless set.
  using AnnouncedWrite = std::function<void(const std::string& key, const std::function<void()>& write)>;
  void setAnnouncedWrite(AnnouncedWrite announced) { announcedWrite_ = std::move(announced); }
  // Shows the alert of a home folder that ignores ownership; by default
  // ownershipAlertRequest() asynchronously on the main queue, whose second button calls
  // the quit handler.
  void setOwnershipAlert(std::function<void()> alert) { ownershipAlert_ = std::move(alert); }
  void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
  static AlertRequest ownershipAlertRequest();
  // Whether the volume of the user's support folder keeps ownership (a test may say no).
  void setOwnershipCheck(std::function<bool(const std::string& folder)> check) { ownershipCheck_ = std::move(check); }

  // The log line of the run in progress; none between runs.
  LogLine installLogLine() const { return installLogLine_; }

 private:
  struct RunFlags {
    bool installed = false;
    bool upgraded = false;
    bool failed = false;
    bool tooNew = false;
  };

  std::optional<std::string> programFolder(const std::string& program, const std::string& row);
  bool homeVolumeKeepsOwnership();
  std::vector<InstallComponentRef> componentsNeedingUpdate(const std::vector<InstallComponentRef>& table);
  void updateComponents(std::vector<InstallComponentRef>& pending, RunFlags& flags);
  void updateOne(InstallComponent& component, RunFlags& flags);
  void installPrivileged(const std::vector<InstallComponentRef>& remaining, RunFlags& flags);
  void listFailedComponents(const std::vector<InstallComponentRef>& remaining);
  void logSummary(const RunFlags& flags);
  void registerInstallLine(LogLine line);
  void writeAnnounced(const std::string& key, bool value);

  ComponentEnvironment environment_;
  DispatchQueue installQueue_;
  AnnouncedWrite announcedWrite_;
  std::function<void()> ownershipAlert_;
  std::function<void()> quit_;
  std::function<bool(const std::string&)> ownershipCheck_;
  LogLine installLogLine_;
};

}  // namespace kavrell
