#include "commands/InstallCommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/RotatingLogr.h"
#include "ipc/InstallComponentCoding.h"
#include "platform/OwnedDescriptor.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

// Opens the folder at path, which must lie beneath the library folder: the library as
// UserFolders opens it, every name below without following a link. -1 when absent or
// anything on the way is not a plain folder.
OwnedDescriptor openBeneath(const std::string& library, const std::string& path) {
  if (path.compare(0, library.size() + 1, library + "/") != 0) return OwnedDescriptor();
  OwnedDescriptor current(openFolder(library));
  size_t start = library.size() + 1;
  while (current.valid() && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return OwnedDescriptor();
    current.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  return current;
}

void fixOwner(int fd, const std::string& path, uid_t user, gid_t group) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid == user && st.st_gid == group)) return;
  if (::fchownat(fd, "", user, group, AT_EMPTY_PATH) == 0) {
    Logr::log(kLogDebug, nullptr, "fixed ownership of " + path);
  }
}

}  // namespace

std::shared_ptr<InstallCommand> InstallCommand::make() { return std::make_shared<InstallCommand>(Private{}); }

void InstallCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

InstallParameters InstallCommand::parametersFromDictionary(const PlistDictionary& parameters, uid_t member) {
  InstallComponentDecoding rules{member};
  InstallParameters decoded;
  for (const auto& [key, value] : parameters) {
    if (key == "uninstalls") {
      decoded.uninstalls = decodeInstallComponents(value, rules);
    } else if (key == "installs") {
      decoded.installs = decodeInstallComponents(value, rules);
    } else if (key == "install_log") {
      if (!value.isDictionary()) throw KLException(KLException::IPC, "install_log is not a log line");
      decoded.installLog = LogLineIdent::unarchive(*value.dictionary());
    } else if (key == "fix3" || key == "snap_dirs") {
      if (value.kind() != PlistValue::Kind::Boolean) throw KLException(KLException::IPC, key + " is not a boolean");
      decoded.values[key] = value;
    } else if (key == "power" || key == "power_log" || key.rfind("snap_", 0) == 0) {
      decoded.values[key] = value;  // Refused by execute, whatever they hold.
    }
  }
  return decoded;
}

void InstallCommand::setInstallParameters(const PlistDictionary& parameters) {
  try {
    setInstallParameters(parametersFromDictionary(parameters, Process::userID()));
  } catch (const KLException& e) {
    setInstallParameters(InstallParameters{});
    refusal_ = e;
  }
}

void InstallCommand::setInstallParameters(InstallParameters parameters) {
  refusal_.reset();
  componentsGiven_ = parameters.uninstalls.has_value() || parameters.installs.has_value();
  uninstallComponents_ = parameters.uninstalls.value_or(std::vector<InstallComponentRef>{});
  installComponents_ = parameters.installs.value_or(std::vector<InstallComponentRef>{});
  installLogLineID_ = parameters.installLog;
  probablyInstallingSomething_ = !uninstallComponents_.empty() || !installComponents_.empty();
  powerAsked_ = parameters.values.count("power") != 0;
  powerOrSnapshotsAsked_ = powerAsked_;
  for (const auto& [key, value] : parameters.values) {
    if (key.rfind("snap_", 0) == 0) powerOrSnapshotsAsked_ = true;
  }
  auto fix = parameters.values.find("fix3");
  fix3_ = fix != parameters.values.end() && fix->second.boolValue();
  setRootCommandLogRecordClassification(probablyInstallingSomething_ ? kLogMinutia : kLogDebug);
}

std::string InstallCommand::functionalDescriptionBrief(bool) const {
  if (powerAsked_) return "Power Management";
  return probablyInstallingSomething_ ? "Install" : "Check Installation";
}

bool InstallCommand::supportsOperation(const std::string& operation) const {
  return operation == "setInstallParameters" || Command::supportsOperation(operation);
}

void InstallCommand::stopFollowingLogRotations() {
  RotatingLogr::setLogRotationIgnored(true);
  if (auto rotating = std::dynamic_pointer_cast<RotatingLogr>(Logr::shared())) rotating->stopObservingRotationNotifications();
}

void InstallCommand::execute() {
  // Components may restart services the log rotation goes through; the log of this
  // process no longer pauses for rotations from here on.
  stopFollowingLogRotations();
  if (refusal_) throw *refusal_;
  if (powerOrSnapshotsAsked_) {
    throw KLException("Unsupported", "install: scheduled power events and snapshot sweeps are not available");
  }
  if (!isPrivileged()) throw KLException("Bug", "install requires admin privileges");
  if (componentsGiven_) performInstalls();
  if (fix3_) fixes30();
}

void InstallCommand::performInstalls() {
  bool wasUser = Process::isRunningAsUser();
  if (installLogLineID_) Logr::setLogLine(installLogLineID_, InstallComponent::kLogLineKey);
  Process::runAsUser();
  auto each = [](const std::vector<InstallComponentRef>& components, bool removing) {
    for (const auto& component : components) {
      bool asRoot = removing ? component->privilegedRemove() : component->privilegedUpdate();
      asRoot ? Process::runAsRoot() : Process::runAsUser();
      try {
        removing ? component->remove() : component->update();
      } catch (const std::exception& e) {
        LogLine line = Logr::log(kLogDebug, nullptr,
                                 std::string(removing ? "failed to remove" : "failed to install") + " component '" +
                                     component->displayName() + "'");
        Logr::log(kLogDebug, line, e);
      }
    }
  };
  each(uninstallComponents_, true);
  each(installComponents_, false);
  wasUser ? Process::runAsUser() : Process::runAsRoot();
}

void InstallCommand::fixes30() {
  uid_t user = Process::userID();
  gid_t group = Process::groupID();
  std::string path = KLPath::userKLPreferencesPathToGroup("Recent Captures")->path();
  auto library = userLibraryFolder(user);
  Process::runAsRoot();
  if (library) fixOwnership(*library, path, user, group);
  Process::runAsUser();
}

void InstallCommand::fixOwnership(const std::string& library, const std::string& path, uid_t user, gid_t group) {
  OwnedDescriptor folder = openBeneath(library, path);
  if (!folder.valid()) return;
  fixOwner(folder.get(), path, user, group);
  DIR* listing = ::fdopendir(::dup(folder.get()));
  while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    OwnedDescriptor item(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!item.valid() || ::fstat(item.get(), &st) != 0) continue;
    // A link, soft or hard, may lead to any file of the system: it stays as it is.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    fixOwner(item.get(), path + "/" + name, user, group);
  }
  if (listing) ::closedir(listing);
}

}  // namespace kavrell
