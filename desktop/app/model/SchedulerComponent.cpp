/*
 * Builds the scheduler's rows of the component table, turns menu tags into hold times sent to the
 * running scheduler, and warns when an action needs a scheduler that is not in place. Holding and
 * resuming share one send, in which a time of 0 lifts the hold. Remote calls go through a single
 * connection, and their exceptions end in the debug log, so callers see a lost call as no effect
 * or no answer.
 */
#include "desktop/app/model/SchedulerComponent.h"

#include <chrono>
#include <cmath>

#include "desktop/app/model/ComponentInstaller.h"
#include "desktop/shell/model/AlertRequest.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/ComponentConnections.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/SetupComponents.h"
#include "ipc/SystemFolders.h"

namespace kavrell {

namespace {

constexpr double kReferenceDateOffset = 978307200;  // 2001-01-01 UTC in Unix seconds

// Only describes the agent; whether its unit is still installed is for the caller to check.
std::shared_ptr<InstallLaunchService> legacyAgent() {
  auto legacy = std::make_shared<InstallLaunchService>("com.kavrell.scheduler.agent");
  legacy->setDisplayName("Legacy Scheduler");
  legacy->setDomain("gui");
  legacy->setInstallVersion("-INVALID-");
  legacy->setUninstallOnly(true);
  return legacy;
}

}  // namespace

std::vector<InstallComponentRef> schedulerComponentRows(const std::string& schedulerFolder,
                                                        const std::string& kickStartFolder, bool background) {
  std::vector<InstallComponentRef> rows;
  // Relies on the first background component being the kick-start service, since the result is
  // used as one straight away.
  auto kickStart = std::dynamic_pointer_cast<InstallLaunchService>(
      backgroundComponents(InstalledLayout(kickStartFolder), {Process::userID()}).front());
  kickStart->setDisplayName("Kickstarter");
  kickStart->setUninstallOnly(!background);
  rows.push_back(kickStart);
  auto legacy = legacyAgent();
  if (SystemFolders::exists(legacy->serviceUnitPath())) rows.push_back(legacy);
  // The agent's rows of the user's own components: the per-user switchboard first, then
  // the scheduler forms.
  auto agents = userAgentComponents(InstalledLayout(schedulerFolder), background);
  // Skips the first element, the switchboard, which is not a scheduler row. The chosen form stays
  // last.
  rows.insert(rows.end(), agents.begin() + 1, agents.end());
  return rows;
}

SchedulerComponent::SchedulerComponent(std::shared_ptr<KLConnection> connection)
    : connection_(connection ? std::move(connection) : schedulerConnection()) {
  clock_ = [] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceDateOffset;
  };
}

// At now = 100000, tag 1802 gives round(1666.67) * 60 = 100020, plus 2 * 1800, so 103620.
std::optional<double> SchedulerComponent::holdTimeForTag(int tag, double now) {
  // Keeps out 1800 and 1899, which would otherwise come out as holds of no time and of 49.5 hours.
  if (tag < kFirstHoldTag || tag > kLastHoldTag) return std::nullopt;
  return std::round(now / 60) * 60 + (tag - kHoldDialogTag) * kHoldStep;
}

void SchedulerComponent::sendHoldTime(double time) {
  try {
    connection_->performSynchronousBlock(
        [time](const RemoteProxy& proxy) { SchedulingProxy(proxy).setHoldTime(time); });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

void SchedulerComponent::holdSchedules(std::optional<int> tag) {
  if (!tag) return;
  // Must come before the computation below, which has no time for this tag.
  if (*tag == kHoldDialogTag) {
    if (holdDialog_) holdDialog_();
    return;
  }
  if (auto until = holdTimeForTag(*tag, clock_())) sendHoldTime(*until);
}

void SchedulerComponent::resumeSchedules() { sendHoldTime(0); }

// Goes by the presence of a date, not its value: a 0 from queryHoldTime must become none first, or
// it would count as held.
bool SchedulerComponent::validateHoldItem(int tag, std::optional<double> holdDate) {
  if (tag >= kFirstHoldTag && tag <= kLastHoldTag) return !holdDate;
  if (tag == kResumeTag) return holdDate.has_value();
  return true;
}

std::optional<double> SchedulerComponent::queryHoldTime() {
  // Shared with the reply block, so the storage outlives this call if the reply still holds it. It
  // stays empty when no reply arrives.
  auto answer = std::make_shared<std::optional<double>>();
  try {
    connection_->performSynchronousBlock([answer](const RemoteProxy& proxy) {
      SchedulingProxy(proxy).queryHoldTimeWithReply([answer](double time) { *answer = time; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return *answer;
}

bool SchedulerComponent::connected() const { return connection_->connected(); }

bool checkSchedulerInstallNeedsDaemon(bool needsBackground, ComponentInstaller& installer) {
  auto rows = installer.schedulerInstallers();
  // The empty check comes first because back() needs an element; the last row is taken as the
  // chosen scheduler.
  if (rows.empty() || !rows.back()->verifyInstallation()) {
    AlertRequest alert;
    alert.style = kAlertStyleWarning;
    alert.messageText = "Scheduler not responding";
    alert.informativeText = "Try relaunching the Kavrell app or restarting the system.";
    alert.runModal();
    return false;
  }
  if (!needsBackground || installer.useDaemonScheduler()) return true;
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = "Scheduler not running in background";
  alert.informativeText =
      "The action you have choosen requires that the scheduler be installed as a background service\u2014one that "
      "runs even when you are logged out.";
  if (!installer.useAdminPrivileges())
    alert.informativeText += " That, in turn, requires that Kavrell be pre-authorized to use administrative privileges.";
  alert.addButton("Ignore").addButton("Install Scheduler");
  if (alert.runModal() == kAlertSecondButtonReturn) installer.setUseDaemonScheduler(true);
  // True after "Ignore" as well: the answer tells that the scheduler verified, not that it runs in
  // the background.
  return true;
}

}  // namespace kavrell
