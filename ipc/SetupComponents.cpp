#include "ipc/SetupComponents.h"

#include "ipc/InstallKLHoist.h"
#include "ipc/PrivilegedPaths.h"
#include "platform/UnitRunner.h"

namespace kavrell {

namespace {

std::string libexecFolder() { return engineCopyPath().substr(0, engineCopyPath().rfind('/')); }

InstallComponentRef systemSwitchboard(const std::string& programFolder, uid_t member) {
  auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.switchboard");
  service->setComponent(std::make_shared<InstallExecutable>(programFolder, "kavrell-switchboard", libexecFolder()));
  service->setMachServiceName("com.kavrell.switchboard");
  service->setInstallVersion("Switchboard-3.0.7.7");
  service->setProgramArgsPreamble({"--users"});
  service->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                 {"RunAtLoad", PlistValue(true)}});
  service->setMemberUID(member);
  return service;
}

InstallComponentRef kickStartDaemon(const std::string& programFolder, uid_t member) {
  auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.scheduler.kickstart");
  auto program = std::make_shared<InstallExecutable>(programFolder, "kavrell-kickstart", libexecFolder());
  program->setDisplayName("Kickstarter");
  service->setComponent(program);
  service->setInstallProperties({{"RunAtLoad", PlistValue(true)}});
  service->setMemberUID(member);
  return service;
}

}  // namespace

std::vector<InstallComponentRef> setupComponents(const std::string& programFolder, const std::vector<uid_t>& members) {
  std::vector<InstallComponentRef> components;
  for (uid_t member : members) {
    auto hoist = std::make_shared<InstallKLHoist>(programFolder);
    hoist->setMemberUID(member);
    components.push_back(hoist);
    components.push_back(systemSwitchboard(programFolder, member));
  }
  return components;
}

std::vector<InstallComponentRef> backgroundComponents(const std::string& programFolder,
                                                      const std::vector<uid_t>& members) {
  std::vector<InstallComponentRef> components;
  for (uid_t member : members) components.push_back(kickStartDaemon(programFolder, member));
  return components;
}

std::string enableBackgroundLingering(const std::vector<uid_t>& members) {
  for (uid_t member : members) {
    UnitRunResult result = UnitRunner::shared()->enableLinger(member);
    if (!result.succeeded())
      return "the service manager of user " + std::to_string(member) + " cannot run without a login: " +
             result.standardError;
  }
  return std::string();
}

}  // namespace kavrell
