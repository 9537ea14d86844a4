// InstallItem: a file or a bundle (a folder installed and compared as a whole) shipped
// beside the installer (in its resource folder) copied into an install folder and kept
// identical to the shipped copy. InstallExecutable: the same for a program, which must
// also be executable where it is installed, and which a user's installer may put in
// place as a hard or symbolic link to the shipped copy instead of a copy.
//
// As root the copy follows the root installer's rules (SystemFolders): the source must
// be root's alone and the install folder must lie in the system folders, else nothing
// is written. A copy (a bundle as a whole) is written under a temporary name and
// renamed into place. Root never links: a link it made would lead to wherever the
// shipped copy's folder leads later, so root copies instead. An executable is never
// made set-user-ID (a set-user-ID engine would act on its caller's environment): such
// a request fails, nothing written.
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
  // The resource is a bundle (a folder).
  bool package() const;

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
  // sameFile for files; for folders, every file of the resource folder that is
  // owner-executable or a ".plist" and every subfolder must be equal in the installed
  // folder (other files and extra installed items are not compared).
  static bool sameItem(const std::string& installed, const std::string& resource);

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
  // A symbolic link may be installed: not set-user-ID, not prohibited, not root, and
  // the resource on the same volume as the install folder.
  bool linkable() const;
  void setLinkable(bool linkable) { prohibitSymLinks_ = !linkable; }
  // A hard link may be installed: linkable, not prohibited and not a bundle.
  bool hardLinkable() const;
  void setHardLinkable(bool linkable) { prohibitHardLinks_ = !linkable; }

  bool verifyInstallation() override;

 protected:
  bool performInstall() override;

 private:
  bool verifyLink(const std::string& text);
  bool installLink(bool hard);

  bool prohibitSymLinks_ = false;
  bool prohibitHardLinks_ = false;
  bool makeSetUID_ = false;
};

}  // namespace kavrell
