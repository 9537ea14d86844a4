/*
 * Builds the list of component rows from the preferences and the shipped programs, then brings the
 * installed state in line with it. A run narrows the table to the rows that need work, updates
 * them in this process up to the first one that needs root, and passes the rest as one batch to
 * the privileged install command. RunFlags collects the outcome along the way for the closing log
 * lines. Removal uses the same table in reverse, and the two preference switches queue a write
 * followed by a fresh run.
 */
#include "desktop/app/model/ComponentInstaller.h"

#include <algorithm>

#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/HoistRemoval.h"
#include "desktop/app/model/MonitorComponent.h"
#include "desktop/app/model/SchedulerComponent.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/CommandTaskConnection.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/InstallStartupSupportComponent.h"
#include "ipc/KLConnection.h"
#include "ipc/SetupComponents.h"
#include "ipc/SystemFolders.h"

namespace kavrell {

namespace {

constexpr const char* kInstallUpdateProblem = "installupdateprob";
constexpr const char* kInstallCheckProblem = "installcheckprob";
constexpr uint32_t kClientBuild = 0x30707;
constexpr const char* kDefaultToolDir = "/usr/local/bin";
constexpr const char* kDefaultManPageDir = "/usr/local/share/man/man1";

bool isHoist(const InstallComponent& component) { return dynamic_cast<const ClientHoist*>(&component) != nullptr; }

// The engine's install command reports a hoist it could not reach as the connection's
// "IPC" failure.
bool noConnectionToHoist(const KLException& e) { return e.name() == KLException::IPC; }

// Moves the line on by eight steps for each component, so 3 components make 24 calls of next.
// Callers do this after the archived line has gone to the install command and before they log
// under it again.
void advanceLine(const LogLine& line, size_t components) {
  if (!line) return;
  for (size_t i = 0; i < components * 8; ++i) line->next();
}

// Keeps the order of the list, which matters to uninstallComponents: it arranges the rows before
// they are coded.
PlistArray codedComponents(const std::vector<InstallComponentRef>& components) {
  PlistArray coded;
  coded.reserve(components.size());
  for (const auto& component : components) coded.emplace_back(encodeInstallComponent(*component));
  return coded;
}

}  // namespace

ComponentInstaller::ComponentInstaller(ComponentEnvironment environment)
    : environment_(std::move(environment)), installQueue_(DispatchQueue::serial("install")) {
  // Must come before any other use of the environment: the preferences, the install runner and the
  // sleep are used below without a test for null.
  environment_.fillMissing();
  ownershipAlert_ = [this] {
    // quit_ is copied when the alert is raised, not when the installer is made, so a handler set
    // after construction still counts. The block on the main queue holds that copy and not the
    // installer.
    DispatchQueue::main().async([quit = quit_] {
      if (ownershipAlertRequest().runModal() == kAlertSecondButtonReturn && quit) quit();
    });
  };
}

AlertRequest ComponentInstaller::ownershipAlertRequest() {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = "Install Failure";
  alert.informativeText =
      "The home folder of this user resides on a volume that ignores ownership and permissions. System security "
      "restrictions may prohibit the installation of Kavrell components for this user. Mount the volume with "
      "ownership and permissions honoured and launch Kavrell again.";
  // The order of the buttons is part of the behaviour: the default alert calls the quit handler
  // for the second one.
  alert.addButton("I'll Fix It").addButton("I'll Fix It Now");
  return alert;
}

bool ComponentInstaller::useAdminPrivileges() const {
  return environment_.preferences->boolForKey(ClientPreferences::kUseAdminPrivileges, ClientPreferences::kClientDomain,
                                              true);
}

// Unlike administrator privileges, which count as on while no preference is stored, the daemon
// scheduler has to be switched on.
bool ComponentInstaller::useDaemonScheduler() const {
  return environment_.preferences->boolForKey(ClientPreferences::kUseSchedulerDaemon, ClientPreferences::kClientDomain,
                                              false);
}

std::optional<std::string> ComponentInstaller::programFolder(const std::string& program, const std::string& row) {
  std::optional<std::string> folder = environment_.resourceFolder(program);
  if (!folder)
    Logr::log(kLogCurious, InstallComponent::installLogLine(), "Skipping " + row + ": its program " + program + " is missing");
  return folder;
}

// ---- the rows ----

std::vector<InstallComponentRef> ComponentInstaller::hoistInstallComponents() {
  // The hoist and the Helper engine both come from the program "kavrell", so when that is missing
  // both rows drop out.
  auto folder = programFolder("kavrell", kHoistDisplayName);
  if (!folder) return {};
  auto hoist = std::make_shared<ClientHoist>(*folder, environment_, Process::userID());
  if (useAdminPrivileges()) {
    hoist->setPostInstallHandler([this](bool succeeded, InstallComponent&) {
      if (!succeeded) {
        // Without a working hoist no root install can succeed, so privileges are switched off.
        // That queues another run, in which this row is built as uninstall-only.
        setUseAdminPrivileges(false);
        return succeeded;
      }
      // Only needed when the user's support folder is not on the boot volume and the local
      // per-user folder does not exist yet. The hoist is asked to create it, which is possible
      // here because its own install has just succeeded.
      if (!KLPath::userAppSupportFolderOnBoot() &&
          !SystemFolders::exists(KLPath::perUserLocalKLApplicationSupportPath()->path())) {
        KLServiceConnection connection(InstallKLHoist::kServiceIdentifier, std::nullopt, hoistingProtocol());
        connection.performSynchronousBlock(
            [](const RemoteProxy& proxy) { proxy.send("createBootApplicationSupportPathForUser"); });
        connection.disconnect();
      }
      return succeeded;
    });
  } else {
    // The row stays in the table with privileges off, so that a hoist installed earlier gets
    // removed instead of being left behind.
    hoist->setUninstallOnly(true);
  }
  return {hoist};
}

std::vector<InstallComponentRef> ComponentInstaller::helperInstallComponents() {
  auto folder = programFolder("kavrell", "Helper");
  if (!folder) return {};
  auto engine = std::make_shared<InstallStartupSupportComponent>(*folder, "kavrell", true);
  // uninstallComponents finds the engine by this display name together with its type; changing it
  // here alone would break the removal order there.
  engine->setDisplayName("Helper");
  engine->setLinkable(false);
  engine->setPostInstallHandler([](bool succeeded, InstallComponent& component) {
    // An older engine's leftover beside the installed one.
    if (succeeded && component.installPath()) {
      std::string leftover = *component.installPath() + "/KavrellHelper";
      if (SystemFolders::exists(leftover)) SystemFolders::removeFile(leftover);
    }
    return true;
  });
  return {engine};
}

std::vector<InstallComponentRef> ComponentInstaller::switchboardComponentInstallers() {
  auto folder = programFolder("kavrell-switchboard", "Switchboard");
  if (!folder) return {};
  // Both services are picked by position: the switchboard has to stay first among the user agent
  // components and last among the setup components, and be an InstallService, because the cast
  // pointers are used right below.
  std::shared_ptr<InstallService> agent =
      std::dynamic_pointer_cast<InstallService>(userAgentComponents(InstalledLayout(*folder), false).front());
  std::shared_ptr<InstallService> daemon =
      std::dynamic_pointer_cast<InstallService>(setupComponents(InstalledLayout(*folder), {Process::userID()}).back());
  daemon->setDisplayName("Switchboard");
  const bool privileged = useAdminPrivileges();
  std::shared_ptr<InstallService> chosen = privileged ? daemon : agent;
  std::shared_ptr<InstallService> other = privileged ? agent : daemon;
  std::vector<InstallComponentRef> rows;
  // The variant that does not fit the current privileges gets a row only if it is installed, and
  // that row comes first so it is removed before its twin goes in. With privileges on and an old
  // agent present the rows are agent (uninstall only), then daemon; without the agent, just the
  // daemon.
  if (other->installed()) {
    other->setUninstallOnly(true);
    other->setTwinService(chosen);
    rows.push_back(other);
  }
  rows.push_back(chosen);
  return rows;
}

std::vector<InstallComponentRef> ComponentInstaller::toolComponentInstallers() {
  auto toolFolder = programFolder("kavrell", "Command Line Tool");
  auto manFolder = programFolder("kavrell.1", "man page");
  auto& preferences = *environment_.preferences;
  // Switching the tools off keeps both rows but makes them uninstall-only, so copies already on
  // disk are taken away.
  const bool uninstallOnly =
      !preferences.boolForKey(ClientPreferences::kInstallCommandLineTools, ClientPreferences::kClientDomain, true);
  PlistValue toolDir = preferences.valueForKey(ClientPreferences::kInstallToolDir, ClientPreferences::kClientDomain);
  PlistValue manDir = preferences.valueForKey(ClientPreferences::kInstallManPageDir, ClientPreferences::kClientDomain);
  std::vector<InstallComponentRef> rows;
  if (toolFolder) {
    // A folder preference that is unset or not a string falls back to the default; a string is
    // used as it stands. The tool and the man page are independent, so one is still offered when
    // the program of the other is missing.
    auto tool = std::make_shared<InstallExecutable>(*toolFolder, "kavrell",
                                                    toolDir.isString() ? toolDir.stringValue() : kDefaultToolDir);
    tool->setDisplayName("Command Line Tool");
    tool->setComponentName("kavrell");
    tool->setHardLinkable(false);
    tool->setUninstallOnly(uninstallOnly);
    rows.push_back(tool);
  }
  if (manFolder) {
    auto page = std::make_shared<InstallItem>(*manFolder, "kavrell.1",
                                              manDir.isString() ? manDir.stringValue() : kDefaultManPageDir);
    page->setDisplayName("man page");
    page->setUninstallOnly(uninstallOnly);
    rows.push_back(page);
  }
  return rows;
}

std::vector<InstallComponentRef> ComponentInstaller::schedulerInstallers() {
  auto scheduler = programFolder("kavrell-scheduler", "Scheduler");
  auto kickStart = programFolder("kavrell-kickstart", "Kickstarter");
  // The scheduler rows need both programs. Both lookups are done before this test, so each missing
  // one gets its own log line.
  if (!scheduler || !kickStart) return {};
  return schedulerComponentRows(*scheduler, *kickStart, useDaemonScheduler());
}

std::vector<InstallComponentRef> ComponentInstaller::monitorInstallComponents() {
  auto folder = programFolder("kavrell-monitor", "Monitor");
  if (!folder) return {};
  return {monitorInstallComponent(*folder)};
}

std::vector<InstallComponentRef> ComponentInstaller::componentInstallers() {
  std::vector<InstallComponentRef> table;
  // The braces are evaluated from left to right, and the table keeps that order. The hoist comes
  // first because later rows may need it for root work; uninstallComponents relies on the same
  // order when it reverses the list.
  for (auto rows : {hoistInstallComponents(), helperInstallComponents(), switchboardComponentInstallers(),
                    toolComponentInstallers(), schedulerInstallers(), monitorInstallComponents()}) {
    table.insert(table.end(), rows.begin(), rows.end());
  }
  return table;
}

bool ComponentInstaller::verifyUserHelperInstalled() {
  auto rows = helperInstallComponents();
  return !rows.empty() && rows.back()->installed();
}

// ---- installing ----

void ComponentInstaller::registerInstallLine(LogLine line) {
  // The line is held in three places, here, under the components' log key and in the task
  // connection, and they must change together. Passing null clears all three.
  installLogLine_ = line;
  Logr::setLogLine(line, InstallComponent::kLogLineKey);
  CommandTaskConnection::setLogLine(line);
}

bool ComponentInstaller::homeVolumeKeepsOwnership() {
  KLPathRef support = KLPath::userKLApplicationSupportPath();
  // The folder is created first so that the volume lookup has an existing path to work on, even on
  // a user's first launch.
  support->create();
  const std::string& folder = support->path();
  // An unknown volume counts as keeping ownership, so a failed lookup does not block the install.
  // A check that was set replaces the lookup, and the volume name then stays empty in the log.
  bool keeps = true;
  std::string volumeName;
  if (ownershipCheck_) {
    keeps = ownershipCheck_(folder);
  } else if (auto volume = WBVolumeInfo::volumeInfoForPath(folder)) {
    keeps = volume->usesOwnership();
    volumeName = volume->displayName();
  }
  if (keeps) return true;
  Logr::log(kLogFailure, installLogLine_, "Cannot install components");
  LogLine record = Logr::log(kLogPlain, "User's home folder volume ignores ownership. Modify the volume and try again.");
  Logr::log(kLogDetails, record, "volume", PlistValue(volumeName));
  if (ownershipAlert_) ownershipAlert_();
  return false;
}

std::vector<InstallComponentRef> ComponentInstaller::componentsNeedingUpdate(
    const std::vector<InstallComponentRef>& table) {
  std::vector<InstallComponentRef> pending;
  for (const auto& component : table) {
    try {
      if (component->needsUpdate()) pending.push_back(component);
    } catch (const std::exception& e) {
      LogLine placeholder =
          Logr::logPlaceholder(kLogCaution, installLogLine_, "Problem checking components", kInstallCheckProblem);
      LogLine record = Logr::log(kLogDetails, placeholder, "could not determine status of '" + component->displayName() + "'");
      Logr::log(kLogDebug, record, e);
      // A component whose state cannot be read is treated as needing an update: trying it is
      // preferred to skipping it silently.
      pending.push_back(component);
    }
  }
  return pending;
}

void ComponentInstaller::updateOne(InstallComponent& component, RunFlags& flags) {
  try {
    // A successful update may have only removed something, so the flags come from what the
    // component reports. They are combined with |= to keep what earlier rows have set.
    if (component.update()) {
      flags.installed |= component.wasInstalled();
      flags.upgraded |= component.wasUpgraded();
      return;
    }
    flags.failed = true;
    // Only services can report being too new; logSummary uses this to choose its failure text.
    if (auto service = dynamic_cast<InstallService*>(&component)) flags.tooNew |= service->tooNew();
  } catch (const std::exception& e) {
    LogLine placeholder =
        Logr::logPlaceholder(kLogWarning, installLogLine_, "Problem installing components", kInstallUpdateProblem);
    LogLine record = Logr::log(kLogFailure, placeholder, "could not update " + component.displayName());
    Logr::log(kLogDebug, record, e);
  }
}

void ComponentInstaller::updateComponents(std::vector<InstallComponentRef>& pending, RunFlags& flags) {
  // Read once for the whole loop. A failing hoist switches privileges off through the install
  // queue, so that change belongs to a later run and not to this one.
  const bool privileged = useAdminPrivileges();
  size_t hoistsMoved = 0;
  while (!pending.empty()) {
    // An uninstall-only hoist goes last: the others may still need it.
    if (pending.front()->uninstallOnly() && isHoist(*pending.front()) && hoistsMoved < pending.size()) {
      std::rotate(pending.begin(), pending.begin() + 1, pending.end());
      ++hoistsMoved;
      continue;
    }
    InstallComponentRef component = pending.front();
    if (requiresPrivilegedUpdate(*component)) {
      // Stops at the first row that needs root and leaves it and all later rows in pending, even
      // those that could be updated directly. With {A, B, C} and only B needing root, A is updated
      // here while B and C go to installPrivileged together, in table order.
      if (privileged) return;
      LogLine placeholder =
          Logr::logPlaceholder(kLogWarning, installLogLine_, "Problem installing components", kInstallUpdateProblem);
      Logr::log(kLogCaution, placeholder, component->displayName() + " requires administrative privileges to install");
    }
    // Without privileges a row that needs root is still tried after the warning. Rows are erased
    // whether or not the update worked, so a failed one is not sent to the install command again.
    updateOne(*component, flags);
    pending.erase(pending.begin());
  }
}

void ComponentInstaller::listFailedComponents(const std::vector<InstallComponentRef>& remaining) {
  advanceLine(installLogLine_, remaining.size());
  LogLine record = Logr::log(kLogDetails, installLogLine_, "components:");
  for (const auto& component : remaining) Logr::log(kLogDetails, record, component->displayName());
}

void ComponentInstaller::installPrivileged(const std::vector<InstallComponentRef>& remaining, RunFlags& flags) {
  // The running log line travels with the components in archived form, or as an empty dictionary
  // when there is none.
  PlistDictionary parameters{{"installs", PlistValue(codedComponents(remaining))},
                             {"install_log", PlistValue(installLogLine_ ? installLogLine_->archive() : PlistDictionary())},
                             {"fix3", PlistValue(true)}};
  double pause = 2;
  // The first attempt is not a retry, so 10 attempts give 9 here. When the hoist is never reached
  // the pauses grow from 2 to 11 seconds, one after each attempt, 65 seconds in all.
  uint64_t retries = kHoistAttempts - 1;
  bool reached = false;
  try {
    while (true) {
      std::optional<KLException> failure = environment_.runPrivilegedInstall(parameters, {"privileged"});
      reached = true;
      if (!failure) {
        // The command's success makes installComponents answer true and clears a failure noted by
        // the direct updates, so the summary then logs the version.
        flags.installed = true;
        flags.failed = false;
        return;
      }
      // Only a hoist that could not be reached is worth another try. Any other exception means the
      // command itself failed, and repeating it is skipped.
      if (!noConnectionToHoist(*failure)) {
        LogLine placeholder =
            Logr::logPlaceholder(kLogWarning, installLogLine_, "Problem installing components", kInstallUpdateProblem);
        Logr::logMessageWithExceptionDetails(kLogDebug, placeholder,
                                             "installer failure (retries=" + std::to_string(retries) + ")", &*failure);
        break;
      }
      Logr::logFormat(kLogDebug, installLogLine_, "couldn't connect to hoist, %lu retries remaining",
                      static_cast<unsigned long>(retries));
      environment_.sleep(pause);
      pause += 1;
      if (retries == 0) break;
      --retries;
      // Cleared before the next attempt, so that an exception thrown out of the runner itself
      // counts as no answer in the handler below.
      reached = false;
    }
    listFailedComponents(remaining);
    flags.failed = true;
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, Logr::rootLogLine(), e);
    // A command that never answered leaves the components' state unknown: an earlier
    // failure of the run stands. A failure after an answer fails the run.
    if (reached) flags.failed = true;
  }
}

void ComponentInstaller::logSummary(const RunFlags& flags) {
  // A run that found nothing to do, or only removed rows without a failure, adds no summary.
  if (!flags.installed && !flags.failed) return;
  if (installLogLine_) {
    // The heading is written on the pinned line at the end because its wording depends on whether
    // anything was upgraded.
    Logr::log(kLogPlain, installLogLine_->pinned(), flags.upgraded ? "Updating components" : "Installing components");
  }
  if (flags.failed) {
    Logr::log(kLogWarning, installLogLine_,
              flags.tooNew ? "Some installed components are newer than the version you're running, and could not be "
                             "replaced."
                           : "Some components could not be installed or upgraded.");
  } else {
    Logr::log(kLogPlain, installLogLine_, "version", PlistValue(stringWithReadableBuildVersion(kClientBuild)));
  }
}

bool ComponentInstaller::installComponents() {
  LogLine root = Logr::rootLogLine();
  registerInstallLine(root ? root->next() : nullptr);
  if (!homeVolumeKeepsOwnership()) return false;
  RunFlags flags;
  // updateComponents shrinks this list in place; whatever it leaves is what needs the privileged
  // command.
  std::vector<InstallComponentRef> pending = componentsNeedingUpdate(componentInstallers());
  updateComponents(pending, flags);
  if (!pending.empty()) installPrivileged(pending, flags);
  std::string leftover = KLPath::userKLApplicationSupportPath()->path() + "/Installed Client.app";
  if (SystemFolders::exists(leftover)) SystemFolders::removeFile(leftover);
  logSummary(flags);
  registerInstallLine(nullptr);
  return flags.installed;
}

// ---- removing ----

void ComponentInstaller::uninstallComponents() {
  registerInstallLine(Logr::log(kLogPlain, "Uninstalling components"));
  std::vector<InstallComponentRef> list = componentInstallers();
  // Reversal removes dependents before what they rest on, but it also puts the engine ahead of the
  // hoist: the table starts hoist, Helper, so the list ends Helper, hoist. The rotation below
  // turns that end into hoist, Helper and leaves the rows before it alone.
  std::reverse(list.begin(), list.end());
  auto hoist = std::find_if(list.begin(), list.end(), [](const auto& c) { return isHoist(*c); });
  auto engine = std::find_if(list.begin(), list.end(), [](const auto& c) {
    return dynamic_cast<InstallStartupSupportComponent*>(c.get()) && c->displayName() == "Helper";
  });
  if (hoist != list.end() && engine != list.end() && engine < hoist) {
    // The engine goes last, after the hoist that starts it.
    std::rotate(engine, engine + 1, hoist + 1);
  }
  // One row that needs root is enough to send the whole list through the command, which keeps the
  // removal order in one place. With privileges off every row is removed directly.
  bool privileged = useAdminPrivileges() &&
                    std::any_of(list.begin(), list.end(), [](const auto& c) { return c->privilegedRemove(); });
  if (privileged) {
    PlistDictionary parameters{
        {"uninstalls", PlistValue(codedComponents(list))},
        {"install_log", PlistValue(installLogLine_ ? installLogLine_->archive() : PlistDictionary())}};
    std::optional<KLException> failure;
    try {
      // Tried once, without the retries and pauses of an install. A KLException that is thrown is
      // handled like one that is returned.
      failure = environment_.runPrivilegedInstall(parameters, {});
    } catch (const KLException& e) {
      failure = e;
    }
    advanceLine(installLogLine_, list.size());
    if (failure) {
      LogLine record = Logr::logMessageWithExceptionDetails(kLogWarning, installLogLine_,
                                                            "Could not uninstall some components", &*failure);
      // The command answers with a single exception for the whole batch, so all rows are listed,
      // not just the ones that failed.
      for (const auto& component : list) Logr::log(kLogDetails, record, component->displayName());
    }
  } else {
    for (const auto& component : list) {
      // Each removal is caught on its own, so one failing component does not keep the following
      // ones installed.
      try {
        component->remove();
      } catch (const std::exception& e) {
        LogLine record = Logr::log(kLogFailure, installLogLine_, "could not remove " + component->displayName());
        Logr::log(kLogDebug, record, e);
      }
    }
  }
  registerInstallLine(nullptr);
}

// ---- switches ----

void ComponentInstaller::writeAnnounced(const std::string& key, bool value) {
  // The write captures its key and value by copy but the installer by pointer, so a hook that runs
  // it later needs the installer to be still alive.
  auto write = [this, key, value] { environment_.preferences->setBool(value, key, ClientPreferences::kClientDomain); };
  if (announcedWrite_) {
    announcedWrite_(key, write);
  } else {
    write();
  }
}

void ComponentInstaller::setUseAdminPrivileges(bool use) {
  if (use == useAdminPrivileges()) return;
  // Queued before the block below, so on the serial queue the scheduler is switched off in a run
  // that still has privileges and can remove root-owned parts. Only the next run drops the hoist.
  if (!use) setUseDaemonScheduler(false);
  installQueue_.async([this, use] {
    writeAnnounced(ClientPreferences::kUseAdminPrivileges, use);
    installComponents();
  });
}

void ComponentInstaller::setUseDaemonScheduler(bool use) {
  if (use == useDaemonScheduler()) return;
  // The mirror case: privileges are written and the hoist installed in a first run, and the daemon
  // scheduler follows in a second. The two switches cannot call each other endlessly, since this
  // one calls across only for true and the other only for false.
  if (use) setUseAdminPrivileges(true);
  installQueue_.async([this, use] {
    writeAnnounced(ClientPreferences::kUseSchedulerDaemon, use);
    installComponents();
  });
}

}  // namespace kavrell
