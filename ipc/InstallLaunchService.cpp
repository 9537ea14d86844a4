/*
 * Turns a service description into systemd unit files and has the service manager load or unload
 * them. Installing updates the program, writes the units, reloads the manager and enables the
 * units; removing disables them and then cleans up. The unit text is generated anew whenever it is
 * written or verified, and for a communal daemon it depends on the members found in the installed
 * unit and on the remove flags, so those flags must be set before the text is built. Registration
 * and member set are cached in the object.
 */
#include "ipc/InstallLaunchService.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/ServiceSockets.h"
#include "ipc/SystemFolders.h"
#include "ipc/SystemdExecLine.h"
#include "platform/UnitRunner.h"
#include "platform/UserFolders.h"
#include "platform/UserDatabase.h"

namespace kavrell {

namespace {

// A dictionary counts as set whatever it holds, so "KeepAlive" with {"SuccessfulExit": false}
// still yields Restart=on-failure. A number follows its truth value; an absent key or another type
// is false.
bool flag(const PlistDictionary& properties, const char* key) {
  auto found = properties.find(key);
  if (found == properties.end()) return false;
  const PlistValue& value = found->second;
  return value.isDictionary() || (value.isNumber() && value.boolValue());
}

std::string userConfigFolder() {
  uid_t user = ::geteuid();
  if (environmentIsTrusted(ProcessCredentials::current(), user)) {
    const char* config = ::getenv("XDG_CONFIG_HOME");
    // Requiring a leading slash rejects an empty value as well as a relative one; both fall
    // through to the account's home folder.
    if (config && config[0] == '/') return config;
  }
  struct passwd entry {}, *found = nullptr;
  char buffer[4096];
  // A return of 0 with found still null means there is no such account, so both are tested. The
  // entry's strings point into the local buffer, hence the copy into a std::string before
  // returning.
  if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return std::string(found->pw_dir) + "/.config";
  }
  throw KLException("IO", "no home folder for the user's units");
}

}  // namespace

// Both branches give a value, which is what lets the unit path helpers dereference the result
// unchecked. Outside the system domain the call can throw when no home folder is found.
std::optional<std::string> InstallLaunchService::installPath() const {
  if (systemDomain()) return localRootFolder() + "/etc/systemd/system";
  return userConfigFolder() + "/systemd/user";
}

std::string InstallLaunchService::socketPath() const {
  if (systemDomain()) return ServiceAddress::system(machServiceName()).path();
  return ServiceAddress::user(machServiceName(), Process::userID()).path();
}

// No value selects the system manager, a user id that user's own manager.
std::optional<uid_t> InstallLaunchService::serviceUser() const {
  if (systemDomain()) return std::nullopt;
  return Process::userID();
}

std::vector<std::string> InstallLaunchService::programArguments() {
  // A component wins over a plain program path. With neither, the list is empty and
  // serviceUnitText() leaves out ExecStart.
  if (component()) return {component()->installedPath()};
  if (!programPath_.empty()) return {programPath_};
  return {};
}

std::string InstallLaunchService::serviceUnitText() {
  // An unsupported key raises an exception instead of being dropped, so a unit never silently
  // lacks something the caller asked for.
  for (const auto& [key, value] : installProperties_) {
    if (key != "KeepAlive" && key != "RunAtLoad") throw KLException("Syntax", "unit cannot carry the key " + key);
  }
  std::string text = "[Unit]\nDescription=" + displayName() + "\n\n[Service]\n";
  // This call is virtual: for a communal daemon it reads the installed unit and adds the member
  // ids.
  std::vector<std::string> arguments = programArguments();
  if (!arguments.empty()) text += "ExecStart=" + formatExecLine(arguments) + "\n";
  if (flag(installProperties_, "KeepAlive")) text += "Restart=on-failure\n";
  // Without this section the service unit has nothing for "enable" to link, so performInstall()
  // then names only the socket, if there is one.
  if (flag(installProperties_, "RunAtLoad")) {
    std::string target = systemDomain() ? "multi-user.target"
                         : domain() == "user" ? "default.target"
                                              : "graphical-session.target";
    text += "\n[Install]\nWantedBy=" + target + "\n";
  }
  return text;
}

std::string InstallLaunchService::socketUnitText() const {
  // A system socket must admit users other than root, hence 0666; a user's socket stays closed to
  // other accounts.
  const std::string access = systemDomain() ? "SocketMode=0666\n" : "SocketMode=0600\nDirectoryMode=0700\n";
  return "[Unit]\nDescription=" + displayName() + " socket\n\n[Socket]\nListenStream=" + socketPath() + "\n" + access +
         "\n[Install]\nWantedBy=sockets.target\n";
}

std::vector<std::string> InstallLaunchService::cleanupPaths() const {
  auto paths = InstallService::cleanupPaths();
  paths.push_back(serviceUnitPath());
  if (!machServiceName().empty()) paths.push_back(socketUnitPath());
  return paths;
}

// Compares the files with freshly generated text byte for byte. For a communal daemon that text
// includes this object's member, so a unit with "--users 1" fails the check for member 2, whose
// expected text has "--users 1 2".
bool InstallLaunchService::verifyServiceInstallation() {
  std::string service, socket;
  try {
    if (!SystemFolders::readFile(serviceUnitPath(), service) || service != serviceUnitText()) return false;
  } catch (const KLException&) {
    return false;
  }
  if (machServiceName().empty()) return true;
  return SystemFolders::readFile(socketUnitPath(), socket) && socket == socketUnitText();
}

bool InstallLaunchService::runUnits(const std::vector<std::string>& arguments) {
  UnitRunResult result = UnitRunner::shared()->run(arguments, serviceUser());
  if (!result.succeeded()) {
    // A call that could not run at all (or was refused) says why at the Failure level.
    LogLine line = Logr::logFormat(result.status < 0 ? kLogFailure : kLogDebug, installLogLine(),
                                   "systemctl exited with status %d", result.status);
    PlistArray words;
    for (const auto& word : arguments) words.emplace_back(word);
    Logr::log(kLogDebug, line, "args", PlistValue(words));
    Logr::log(kLogDebug, line, "stdout", PlistValue(result.standardOutput));
    Logr::log(kLogDebug, line, "stderr", PlistValue(result.standardError));
  }
  return result.succeeded();
}

bool InstallLaunchService::serviceRegistered() {
  if (!registrationChecked_) {
    UnitRunResult result = UnitRunner::shared()->run({"show", "-p", "LoadState", serviceUnitName()}, serviceUser());
    // systemctl show can exit with 0 for a unit that does not exist, so the LoadState itself has
    // to be read.
    registered_ = result.succeeded() && result.standardOutput.find("LoadState=loaded") != std::string::npos;
    registrationChecked_ = true;
  }
  return registered_;
}

bool InstallLaunchService::installServiceConfigurationFiles() {
  try {
    // The text is built before the folder is opened, so a refused property or argument leaves the
    // old units untouched.
    std::string service = serviceUnitText();
    OwnedDescriptor folder = SystemFolders::openFolder(*installPath());
    if (!machServiceName().empty()) SystemFolders::writeFile(folder.get(), socketUnitName(), socketUnitText(), 0644);
    SystemFolders::writeFile(folder.get(), serviceUnitName(), service, 0644);
    return true;
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName() + " service config file");
    Logr::log(kLogDetails, line, "config", PlistValue(serviceUnitPath()));
    Logr::log(kLogDetails, line, e);
    return false;
  }
}

bool InstallLaunchService::keepUserManagerRunning() {
  // A "gui" service belongs to the login session and a "system" one to the system manager, so
  // neither needs lingering.
  if (domain() != "user" || !flag(installProperties_, "RunAtLoad")) return true;
  // A background service of the user must also run while the user is logged out.
  uid_t user = Process::userID();
  UnitRunResult result = UnitRunner::shared()->enableLinger(user);
  if (result.succeeded()) return true;
  LogLine line = Logr::logFormat(kLogFailure, installLogLine(), "loginctl enable-linger %u exited with status %d",
                                 unsigned(user), result.status);
  Logr::log(kLogDetails, line, "stderr", PlistValue(result.standardError));
  return false;
}

bool InstallLaunchService::performInstall() {
  // The cached answer dates from before the install; installed() has to ask the manager again
  // afterwards.
  forgetRegistration();
  // The program goes in ahead of the units because "enable --now" may start it at once.
  if (component()) component()->update();
  if (!installServiceConfigurationFiles()) return false;
  // The manager reads changed units again before it starts them. With a socket and
  // no start at load, the socket alone starts the service when it is first reached.
  std::vector<std::string> enable{"enable", "--now"};
  if (!machServiceName().empty()) enable.push_back(socketUnitName());
  // Socket without "RunAtLoad": only the socket is enabled. Socket with it: both. No socket: the
  // service alone, as nothing else would start it.
  if (machServiceName().empty() || flag(installProperties_, "RunAtLoad")) enable.push_back(serviceUnitName());
  // The chain stops at the first failure, so without lingering the manager is neither reloaded nor
  // asked to enable anything.
  bool done = keepUserManagerRunning() && runUnits({"daemon-reload"}) && runUnits(enable);
  LogLine line = done ? Logr::log(kLogPlain, installLogLine(), "Installed " + displayName() + " service")
                      : Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName() + " service");
  Logr::log(kLogDetails, line, "config", PlistValue(serviceUnitPath()));
  return done;
}

bool InstallLaunchService::performRemove() {
  std::vector<std::string> disable{"disable", "--now", serviceUnitName()};
  // The socket is stopped along with the service, since a socket still listening would start the
  // service again on the next connection.
  if (!machServiceName().empty()) disable.push_back(socketUnitName());
  bool done = runUnits(disable);
  if (!done) {
    // A failed disable still counts as done if the manager does not know the unit. The cache is
    // dropped first so that this asks the manager and not an earlier answer.
    forgetRegistration();
    done = !serviceRegistered();
  }
  LogLine line = done ? Logr::log(kLogPlain, installLogLine(), "Shutdown " + displayName() + " service")
                      : Logr::log(kLogCurious, installLogLine(), "Could not shutdown " + displayName() + " service");
  Logr::log(kLogDetails, line, "service", PlistValue(serviceIdentifier()));
  performCleanup();
  forgetRegistration();
  return done;
}

// ---- communal daemons ----

InstallCommunalDaemonService::InstallCommunalDaemonService(std::string serviceIdentifier)
    : InstallLaunchService(std::move(serviceIdentifier)), memberUID_(::geteuid()) {}

std::set<uid_t> InstallCommunalDaemonService::plistMemberSet() {
  if (cachedMemberSet_) return *cachedMemberSet_;
  std::set<uid_t> members;
  std::string text;
  if (SystemFolders::readFile(serviceUnitPath(), text)) {
    // The leading newline ties the match to the start of a line; the 11 added below is the length
    // of this search string.
    size_t at = text.find("\nExecStart=");
    if (at != std::string::npos) {
      size_t start = at + 11, end = text.find('\n', start);
      for (const auto& word : parseExecLine(text.substr(start, end - start))) {
        if (word.empty() || word[0] == '-') continue;
        // Words that are not numbers, the program path among them, parse as 0 and are skipped
        // together with root's own id.
        unsigned long id = std::strtoul(word.c_str(), nullptr, 10);
        if (id != 0) members.insert(uid_t(id));
      }
    }
  }
  // The set is kept for the object's lifetime, so an update that removes the unit before
  // installing it again can still write the other members back.
  cachedMemberSet_ = members;
  return members;
}

std::set<uid_t> InstallCommunalDaemonService::plistMemberSetRemovingSelf(bool removing) {
  std::set<uid_t> members = plistMemberSet();
  if (removing) members.erase(memberUID_);
  else members.insert(memberUID_);
  return members;
}

std::vector<std::string> InstallCommunalDaemonService::programArguments() {
  std::vector<std::string> arguments = InstallLaunchService::programArguments();
  if (arguments.empty()) return arguments;
  arguments.insert(arguments.end(), preamble_.begin(), preamble_.end());
  // The set iterates in ascending order, so equal members give equal text, as
  // verifyServiceInstallation() needs.
  for (uid_t id : plistMemberSetRemovingSelf(removeMode_ || uninstallOnly())) {
    if (id == 0) continue;  // root is served without being a member
    std::string name;
    // Zero means the name was found. An id without an account is dropped from the new unit and
    // does not stop the install.
    if (UserDatabase::userNameForID(id, name) == 0) {
      arguments.push_back(std::to_string(id));
    } else {
      Logr::logFormat(kLogCurious, nullptr, "user %lu does not appear to be a valid account; removing it from %s member list",
                      (unsigned long)id, displayName().c_str());
    }
  }
  return arguments;
}

void InstallCommunalDaemonService::setupRemoveMode() {
  removeMode_ = true;
  // With members {1, 2}, removing 1 leaves {2} and only the unit is rewritten; with {2}, removing
  // 2 leaves nothing and the whole service goes.
  removeMemberOnly_ = !plistMemberSetRemovingSelf(true).empty();
}

bool InstallCommunalDaemonService::install() {
  // performRemove() leaves this flag set, and an install with it set would write a unit without
  // the very member being added.
  removeMode_ = false;
  return InstallLaunchService::install();
}

bool InstallCommunalDaemonService::remove() {
  setupRemoveMode();
  bool result = InstallLaunchService::remove();
  removeMode_ = false;
  return result;
}

bool InstallCommunalDaemonService::update() {
  // A true value left from an earlier remove() would make performRemove() rewrite the unit where
  // an update needs the service unloaded.
  removeMemberOnly_ = false;
  if (uninstallOnly()) setupRemoveMode();
  removeMode_ = uninstallOnly();
  bool result = InstallLaunchService::update();
  removeMode_ = false;
  return result;
}

bool InstallCommunalDaemonService::performRemove() {
  removeMode_ = true;
  // No systemctl call is made here, so the service keeps running for the remaining members.
  if (removeMemberOnly_) return installServiceConfigurationFiles();
  return InstallLaunchService::performRemove();
}

}  // namespace kavrell
