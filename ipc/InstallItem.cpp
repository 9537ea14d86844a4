#include "ipc/InstallItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/SystemFolders.h"
#include "platform/PlistValue.h"

namespace kavrell {

InstallItem::InstallItem(std::string resourceFolder, std::string resourceName, std::string installPath)
    : InstallComponent(std::move(installPath)),
      resourceFolder_(std::move(resourceFolder)),
      resourceName_(std::move(resourceName)) {}

std::string InstallItem::displayName() const {
  std::string name = InstallComponent::displayName();
  return name.empty() ? resourceName_ : name;
}

std::vector<std::string> InstallItem::cleanupPaths() const {
  auto paths = InstallComponent::cleanupPaths();
  paths.push_back(installedPath());
  return paths;
}

bool InstallItem::installed() { return SystemFolders::exists(installedPath()); }

bool InstallItem::sameFile(const std::string& installed, const std::string& resource) {
  struct stat a {}, b {};
  if (::lstat(installed.c_str(), &a) != 0 || ::lstat(resource.c_str(), &b) != 0) return false;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  if ((a.st_mode & 0x777) != (b.st_mode & 0x777)) return false;
  std::string x, y;
  return SystemFolders::readFile(installed, x) && SystemFolders::readFile(resource, y) && x == y;
}

bool InstallItem::verifyInstallation() { return installed() && sameFile(installedPath(), resourcePath()); }

bool InstallItem::privilegedInstall() {
  std::string folder = *installPath();
  struct stat st {};
  while (folder.size() > 1 && ::stat(folder.c_str(), &st) != 0) folder = folder.substr(0, folder.rfind('/'));
  if (folder.empty()) folder = "/";
  return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0;
}

bool InstallItem::performInstall() {
  std::string destination = installedPath();
  try {
    OwnedDescriptor source = SystemFolders::openSource(resourcePath());
    struct stat st {};
    ::fstat(source.get(), &st);
    OwnedDescriptor folder = SystemFolders::openFolder(*installPath());
    // The copy never carries the set-user-ID or set-group-ID bits of its source.
    SystemFolders::copyFile(source.get(), folder.get(), componentName(), st.st_mode & 01777);
    LogLine line = Logr::log(kLogPlain, installLogLine(), "Installed " + displayName());
    Logr::log(kLogDetails, line, "path", PlistValue(destination));
    return true;
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName());
    Logr::log(kLogDetails, line, "path", PlistValue(destination));
    Logr::log(kLogDetails, line, e);
    return false;
  }
}

bool InstallExecutable::verifyInstallation() {
  return InstallItem::verifyInstallation() &&
         ::faccessat(AT_FDCWD, installedPath().c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

bool InstallExecutable::performInstall() {
  if (makeSetUID_) {
    LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName());
    Logr::log(kLogDetails, line, "reason", PlistValue(std::string("set-user-ID programs are not installed")));
    return false;
  }
  return InstallItem::performInstall();
}

}  // namespace kavrell
