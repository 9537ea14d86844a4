#include "ipc/InstallItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

bool InstallItem::package() const {
  struct stat st {};
  return ::lstat(resourcePath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The nearest existing folder at or above path.
std::string nearestExistingFolder(std::string folder) {
  struct stat st {};
  while (folder.size() > 1 && ::stat(folder.c_str(), &st) != 0) folder = folder.substr(0, folder.rfind('/'));
  return folder.empty() ? "/" : folder;
}

}  // namespace

bool InstallItem::sameItem(const std::string& installed, const std::string& resource) {
  struct stat a {}, b {};
  if (::lstat(installed.c_str(), &a) != 0 || ::lstat(resource.c_str(), &b) != 0) return false;
  if (S_ISREG(a.st_mode) && S_ISREG(b.st_mode)) return sameFile(installed, resource);
  if (!S_ISDIR(a.st_mode) || !S_ISDIR(b.st_mode)) return false;
  std::vector<std::string> files, folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(resource, error)) {
    std::string name = entry.path().filename();
    struct stat st {};
    if (::lstat((resource + "/" + name).c_str(), &st) != 0) return false;
    // What makes the bundle work (programs and property lists) is compared; the rest
    // (images, texts) may differ.
    if (S_ISREG(st.st_mode) && ((st.st_mode & S_IXUSR) || endsWith(name, ".plist"))) files.push_back(name);
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  if (error) return false;
  for (const auto& name : files) {
    if (!sameFile(installed + "/" + name, resource + "/" + name)) return false;
  }
  for (const auto& name : folders) {
    if (!sameItem(installed + "/" + name, resource + "/" + name)) return false;
  }
  return true;
}

bool InstallItem::sameFile(const std::string& installed, const std::string& resource) {
  struct stat a {}, b {};
  if (::lstat(installed.c_str(), &a) != 0 || ::lstat(resource.c_str(), &b) != 0) return false;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  if ((a.st_mode & 0x777) != (b.st_mode & 0x777)) return false;
  std::string x, y;
  return SystemFolders::readFile(installed, x) && SystemFolders::readFile(resource, y) && x == y;
}

bool InstallItem::verifyInstallation() { return installed() && sameItem(installedPath(), resourcePath()); }

bool InstallItem::privilegedInstall() {
  std::string folder = nearestExistingFolder(*installPath());
  return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0;
}

bool InstallItem::performInstall() {
  std::string destination = installedPath();
  try {
    if (package()) {
      OwnedDescriptor source = SystemFolders::openSourceFolder(resourcePath());
      OwnedDescriptor folder = SystemFolders::openFolder(*installPath());
      SystemFolders::copyFolder(source.get(), folder.get(), componentName(), destination);
      LogLine line = Logr::log(kLogPlain, installLogLine(), "Installed " + displayName());
      Logr::log(kLogDetails, line, "path", PlistValue(destination));
      return true;
    }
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

bool InstallExecutable::linkable() const {
  if (makeSetUID_ || prohibitSymLinks_ || SystemFolders::workingAsRoot()) return false;
  struct stat resource {}, folder {};
  if (::stat(resourcePath().c_str(), &resource) != 0) return false;
  return ::stat(nearestExistingFolder(*installPath()).c_str(), &folder) == 0 && folder.st_dev == resource.st_dev;
}

bool InstallExecutable::hardLinkable() const {
  return !makeSetUID_ && !prohibitHardLinks_ && !package() && linkable();
}

bool InstallExecutable::verifyInstallation() {
  std::string installed = installedPath();
  struct stat st {};
  if (::lstat(installed.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code error;
    std::string text = std::filesystem::read_symlink(installed, error);
    return !error && verifyLink(text);
  }
  return InstallItem::verifyInstallation() &&
         (package() || ::faccessat(AT_FDCWD, installed.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0);
}

bool InstallExecutable::verifyLink(const std::string& text) {
  struct stat st {};
  bool resourceExists = ::stat(resourcePath().c_str(), &st) == 0;
  if (resourceExists && linkable()) {
    // A link made for a resource inside the install folder is relative to that folder.
    std::string target = !text.empty() && text[0] == '/' ? text : *installPath() + "/" + text;
    return target == resourcePath();
  }
  if (resourceExists) {
    Logr::logFormat(kLogDebug, installLogLine(), "existing path to %s resource is %s; link invalid",
                    displayName().c_str(), text.c_str());
  }
  return false;
}

bool InstallExecutable::installLink(bool hard) {
  const char* kind = hard ? "hardlink" : "symlink";
  std::string destination = installedPath(), resource = resourcePath(), folderPath = *installPath();
  OwnedDescriptor folder = SystemFolders::openFolder(folderPath);
  std::string text = resource.compare(0, folderPath.size() + 1, folderPath + "/") == 0
                         ? resource.substr(folderPath.size() + 1)
                         : resource;
  // Made under a temporary name and renamed, so an installed item is replaced at once.
  std::string temporary = "." + componentName() + ".link-" + std::to_string(::getpid());
  ::unlinkat(folder.get(), temporary.c_str(), 0);
  int result = hard ? ::linkat(AT_FDCWD, resource.c_str(), folder.get(), temporary.c_str(), 0)
                    : ::symlinkat(text.c_str(), folder.get(), temporary.c_str());
  int error = errno;
  if (result == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), componentName().c_str()) != 0) {
    error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    result = -1;
  }
  if (result == 0) {
    LogLine line = Logr::log(kLogPlain, installLogLine(), "Installed " + displayName());
    Logr::log(kLogDetails, line, "path", PlistValue(destination));
    Logr::log(kLogDetails, line, kind, PlistValue(resource));
    return true;
  }
  LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName());
  KLException failure("IO", std::string("could not create ") + kind);
  failure.setPOSIXErr(error);
  Logr::log(kLogDetails, line, failure);
  Logr::log(kLogDetails, line, "path", PlistValue(destination));
  Logr::log(kLogDetails, line, "resource", PlistValue(resource));
  return false;
}

bool InstallExecutable::performInstall() {
  if (makeSetUID_) {
    LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install " + displayName());
    Logr::log(kLogDetails, line, "reason", PlistValue(std::string("set-user-ID programs are not installed")));
    return false;
  }
  if (hardLinkable()) return installLink(true);
  if (linkable()) return installLink(false);
  return InstallItem::performInstall();
}

}  // namespace kavrell
