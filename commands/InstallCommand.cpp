#include "commands/InstallCommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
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

void InstallCommand::setInstallParameters(InstallParameters parameters) {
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

void InstallCommand::execute() {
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
