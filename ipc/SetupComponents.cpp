/*
 * Builds the lists of components that root's setup and a user's own setup work through, and
 * applies such a list. The helpers in the unnamed namespace each configure one service, and the
 * public functions put the results in the order in which they are to be handled. update() and
 * remove() are called from applyUserComponents alone; installUserComponents hands it one component
 * at a time, so that it can stop at the first failure and undo. The user's list depends on the
 * unit on disk when it is built, so build it again after a change.
 */
#include "ipc/SetupComponents.h"

#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/InstallKLHoist.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SystemFolders.h"
#include "platform/InstalledLayout.h"
#include "platform/UnitRunner.h"

namespace kavrell {

namespace {

// Cuts the last path part off the engine copy's path: /a/b/engine gives /a/b. A path without a
// slash would come back whole, because rfind then answers npos.
std::string libexecFolder() { return engineCopyPath().substr(0, engineCopyPath().rfind('/')); }

InstallComponentRef systemSwitchboard(const InstalledLayout& layout, uid_t member) {
  auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.switchboard");
  service->setComponent(
      std::make_shared<InstallExecutable>(layout.folderOf("kavrell-switchboard"), "kavrell-switchboard", libexecFolder()));
  service->setMachServiceName("com.kavrell.switchboard");
  service->setInstallVersion("Switchboard-3.0.7.7");
  service->setProgramArgsPreamble({"--users"});
  // SuccessfulExit false asks for a restart only after a failed exit; a switchboard that ends with
  // status 0 stays down.
  service->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                 {"RunAtLoad", PlistValue(true)}});
  service->setMemberUID(member);
  return service;
}

InstallComponentRef kickStartDaemon(const InstalledLayout& layout, uid_t member) {
  auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.scheduler.kickstart");
  auto program =
      std::make_shared<InstallExecutable>(layout.folderOf("kavrell-kickstart"), "kavrell-kickstart", libexecFolder());
  program->setDisplayName("Kickstarter");
  service->setComponent(program);
  // Without KeepAlive the program is started at load and not again when it exits.
  service->setInstallProperties({{"RunAtLoad", PlistValue(true)}});
  service->setMemberUID(member);
  return service;
}

PlistDictionary keptAliveAtLoad() {
  return {{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
          {"RunAtLoad", PlistValue(true)}};
}

std::shared_ptr<InstallLaunchService> userSwitchboard(const InstalledLayout& layout) {
  // The uid keeps the users' switchboards apart: uid 1000 gets com.kavrell.switchboard.1000, as
  // service name and as socket name.
  const std::string name = "com.kavrell.switchboard." + std::to_string(Process::userID());
  auto service = std::make_shared<InstallLaunchService>(name);
  service->setDisplayName("Switchboard");
  service->setProgramPath(layout.path("kavrell-switchboard"));
  service->setMachServiceName(name);
  service->setDomain("gui");
  service->setInstallVersion(kSwitchboardComponentVersion);
  service->setInstallProperties(keptAliveAtLoad());
  return service;
}

// Both forms carry the same identifier and differ only in display name and domain, so installing
// one writes over the other's unit.
std::shared_ptr<InstallLaunchService> scheduler(const InstalledLayout& layout, bool background) {
  auto service = std::make_shared<InstallLaunchService>("com.kavrell.scheduler");
  service->setDisplayName(background ? "Background Scheduler" : "Agent Scheduler");
  service->setProgramPath(layout.path("kavrell-scheduler"));
  service->setSwitchboardName("com.kavrell.scheduler");
  service->setDomain(background ? "user" : "gui");
  service->setInstallVersion(kSchedulerComponentVersion);
  service->setInstallProperties(keptAliveAtLoad());
  return service;
}

// Whether the installed unit of service is started at the target of its domain.
bool unitOfForm(const InstallLaunchService& service) {
  const std::string target = service.domain() == "user" ? "default.target" : "graphical-session.target";
  std::string text;
  // The newlines on both sides make the whole line match, not a part of it. A unit that cannot be
  // read counts as not being of this form.
  return SystemFolders::readFile(service.serviceUnitPath(), text) &&
         text.find("\nWantedBy=" + target + "\n") != std::string::npos;
}

}  // namespace

std::vector<InstallComponentRef> setupComponents(const InstalledLayout& layout, const std::vector<uid_t>& members) {
  std::vector<InstallComponentRef> components;
  for (uid_t member : members) {
    // Two members give four components: hoist, switchboard, hoist, switchboard.
    auto hoist = std::make_shared<InstallKLHoist>(layout.folderOf("kavrell-hoist"), layout.folderOf("kavrell"));
    hoist->setMemberUID(member);
    components.push_back(hoist);
    components.push_back(systemSwitchboard(layout, member));
  }
  return components;
}

std::vector<InstallComponentRef> backgroundComponents(const InstalledLayout& layout, const std::vector<uid_t>& members) {
  std::vector<InstallComponentRef> components;
  for (uid_t member : members) components.push_back(kickStartDaemon(layout, member));
  return components;
}

std::string enableBackgroundLingering(const std::vector<uid_t>& members) {
  for (uid_t member : members) {
    // Stops at the first refusal; members handled before it keep lingering.
    UnitRunResult result = UnitRunner::shared()->enableLinger(member);
    if (!result.succeeded())
      return "the service manager of user " + std::to_string(member) + " cannot run without a login: " +
             result.standardError;
  }
  return std::string();
}

std::vector<InstallComponentRef> userAgentComponents(const InstalledLayout& layout, bool background) {
  std::vector<InstallComponentRef> components{userSwitchboard(layout)};
  auto chosen = scheduler(layout, background);
  auto other = scheduler(layout, !background);
  // A first install gives two components. Going from agent to background gives three: switchboard,
  // outgoing agent, background scheduler.
  if (unitOfForm(*other)) {
    other->setUninstallOnly(true);
    other->setTwinService(chosen);
    components.push_back(other);
  }
  components.push_back(chosen);
  return components;
}

bool useDaemonScheduler() {
  return WBUserPreferences::sharedPreferences()->boolForKey("KLUseSchedulerDaemon", "com.kavrell.client", false);
}

bool applyUserComponents(const std::vector<InstallComponentRef>& components, bool removing) {
  bool succeeded = true;
  for (const auto& component : components) {
    // Returns the log's own result, so that the catch below can tie the exception's details to the
    // same failure.
    const auto logFailure = [&] {
      return Logr::log(kLogFailure, InstallComponent::installLogLine(),
                       std::string(removing ? "could not remove " : "could not update ") + component->displayName());
    };
    try {
      if (removing ? component->remove() : component->update()) continue;
      logFailure();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, logFailure(), e);
    }
    succeeded = false;
  }
  return succeeded;
}

InstallComponentRef installUserComponents(const std::vector<InstallComponentRef>& components) {
  for (size_t next = 0; next < components.size(); ++next) {
    if (applyUserComponents({components[next]}, false)) continue;
    // The failed component goes first and without a wasInstalled check, since it may have written
    // units before it failed.
    std::vector<InstallComponentRef> undone{components[next]};
    // Counts down without wrapping below zero: a failure at index 2 looks at 1, then 0; a failure
    // at index 0 looks at none.
    for (size_t earlier = next; earlier-- > 0;) {
      if (components[earlier]->wasInstalled()) undone.push_back(components[earlier]);
    }
    // A failed removal is only logged; the caller still gets the component that failed to install.
    applyUserComponents(undone, true);
    return components[next];
  }
  return nullptr;
}

std::string userServiceManagerRefusal() {
  UnitRunResult result = UnitRunner::shared()->run({"show", "-p", "Version"}, Process::userID());
  if (result.succeeded()) return std::string();
  std::string said = result.standardError;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // A silent failure needs a text of its own, because an empty answer means the manager is there.
  return said.empty() ? "systemctl --user exited with status " + std::to_string(result.status) : said;
}

}  // namespace kavrell
