// InstallItem: a file shipped beside the installer (in its resource folder) copied into
// an install folder and kept identical to the shipped copy. InstallExecutable: the same
// for a program, which must also be executable where it is installed.
//
// As root the copy follows the root installer's rules (SystemFolders): the source must
// be root's alone and the install folder must lie in the system folders, else nothing
// is written. A copy is written under a temporary name and renamed into place. An
// executable is never made set-user-ID (a set-user-ID engine would act on its caller's
// environment) and never linked in place of a copy: such a request fails, nothing
// written.
#pragma once

#include <optional>
#include <string>

#include "ipc/InstallComponent.h"

namespace kavrell {

class InstallItem : public InstallComponent {
 public:
  // resourceFolder: the folder holding the shipped resource; resourceName: its file name.
  InstallItem(std::string resourceFolder, std::string resourceName, std::string installPath);

  std::string resourceFolder() const { return resourceFolder_; }
  std::string resourceName() const { return resourceName_; }
  std::string componentName() const { return componentName_.empty() ? resourceName_ : componentName_; }
  void setComponentName(std::string name) { componentName_ = std::move(name); }
  std::string resourcePath() const { return resourceFolder_ + "/" + resourceName_; }
  std::string installedPath() const { return *installPath() + "/" + componentName(); }

  std::string displayName() const override;
  std::vector<std::string> cleanupPaths() const override;
  bool installed() override;
  bool verifyInstallation() override;
  // Whether the nearest existing folder of the install path lacks read, write or
  // search access for the effective user.
  bool privilegedInstall() override;

  // Equal: both regular files of equal length and bytes whose modes agree under the
  // mask 0x777 (the owner-write, group-execute and set-user-ID bits are not compared).
  static bool sameFile(const std::string& installed, const std::string& resource);

 protected:
  bool performInstall() override;

 private:
  std::string resourceFolder_;
  std::string resourceName_;
  std::string componentName_;
};

class InstallExecutable : public InstallItem {
 public:
  using InstallItem::InstallItem;

  bool makeSetUID() const { return makeSetUID_; }
  void setMakeSetUID(bool make) { makeSetUID_ = make; }

  bool verifyInstallation() override;

 protected:
  bool performInstall() override;

 private:
  bool makeSetUID_ = false;
};

}  // namespace kavrell
