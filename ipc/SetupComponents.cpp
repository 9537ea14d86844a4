#include "ipc/SetupComponents.h"

#include "ipc/InstallKLHoist.h"
#include "ipc/PrivilegedPaths.h"

namespace kavrell {

namespace {

InstallComponentRef systemSwitchboard(const std::string& programFolder, uid_t member) {
  auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.switchboard");
  std::string libexec = engineCopyPath().substr(0, engineCopyPath().rfind('/'));
  service->setComponent(std::make_shared<InstallExecutable>(programFolder, "kavrell-switchboard", libexec));
  service->setMachServiceName("com.kavrell.switchboard");
  service->setInstallVersion("Switchboard-3.0.7.7");
  service->setProgramArgsPreamble({"--users"});
  service->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                 {"RunAtLoad", PlistValue(true)}});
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

}  // namespace kavrell
