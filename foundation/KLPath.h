// KLPath and its kinds name the folders the system keeps its own files in without
// fixing where they are: a folder is described by how it is found (KLStandardPath in
// KLStandardPath.h: a standard directory; KLSubPath: a name inside another KLPath;
// KLPosixPath: a fixed path); the path is worked out on first use and kept, and
// create() makes the folder, with its creation attributes, when it is missing.
//
// Creation attributes (a PlistDictionary): "NSFilePosixPermissions" (number),
// "NSFileOwnerAccountID" (number), "NSFileGroupOwnerAccountID" (number),
// "NSFileGroupOwnerAccountName" (text; a group unknown to this machine is skipped with
// a "Curious" line).
//
// Archived form (archive/unarchive): a dictionary with "$class" (the class name) and
// the keys "attrs", "enclosing", "folder", "wellknown", "domains", "posix"; the worked
// out path is not stored, the receiver works it out again.
//
// Objects are shared (std::shared_ptr); one instance is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/WBDirectory.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KLPath;
using KLPathRef = std::shared_ptr<KLPath>;

class KLPath {
 public:
  explicit KLPath(std::optional<PlistDictionary> createAttributes = std::nullopt);
  virtual ~KLPath();

  // The path, worked out on the first call and kept; empty when it cannot be found.
  const std::string& path();
  // The file URL of the path.
  std::string url();
  // Whether a folder is at the path.
  bool exists();
  // Makes the folder when it is missing; raises IO "Cannot create support folder".
  virtual void create();
  std::string pathToFile(const std::string& name);
  std::string urlToFile(const std::string& name);
  bool containsFile(const std::string& name);
  // The folder's information (its listing), made on the first call and kept once the
  // folder exists; nullptr while there is no folder at the path.
  WBDirectory::Ref directory();
  // The listing's entry of that name, else what is on disk (nullptr without a folder).
  WBFileInfo::Ref infoForFile(const std::string& name);

  const std::optional<PlistDictionary>& createAttributes() const { return createAttributes_; }
  void setCreateAttributes(std::optional<PlistDictionary> attributes) { createAttributes_ = std::move(attributes); }

  virtual std::string className() const { return "KLPath"; }
  std::string description();
  virtual PlistDictionary archive() const;
  // The object an archive describes; nullptr when it is malformed or of another class.
  static KLPathRef unarchive(const PlistDictionary& archive);

  // The system's fixed locations (each call answers a new object).
  static KLPathRef userLibraryPath();
  static KLPathRef userApplicationSupportPath();
  static KLPathRef userPreferencesPath();
  static KLPathRef userLogsPath();
  static KLPathRef userAgentConfigPath();
  static KLPathRef userServicesPath();
  static KLPathRef userKLApplicationSupportPath();
  static KLPathRef userKLPreferencesPath();
  static KLPathRef userKLPreferencesPathToGroup(const std::string& name);
  static KLPathRef localApplicationPath();
  static KLPathRef localLibraryPath();
  static KLPathRef localApplicationSupportPath();
  static KLPathRef localKLApplicationSupportPath();
  static KLPathRef perUserLocalKLApplicationSupportPath();
  static KLPathRef localDaemonConfigPath();
  static KLPathRef localAgentConfigPath();
  static KLPathRef bootKLApplicationSupportPath();
  // Whether the user's and the local Application Support folders are on one file
  // system; worked out on the first call and kept.
  static bool userAppSupportFolderOnBoot();
  // Whether the client runs the engine with administrator privileges (the client's
  // preference KLUseAdminPrivileges, on by default).
  static bool usesPrivilegedHelper();

 protected:
  virtual std::optional<std::string> constructPath() const { return std::nullopt; }
  // Makes the folder; intermediate: enclosing folders too; diagnose: log the enclosing
  // folder's state on failure.
  void createFolder(bool intermediate, bool diagnose);
  void archiveBase(PlistDictionary& archive) const;

 private:
  std::optional<std::string> resolvedPath_;
  WBDirectory::Ref resolvedDirectory_;
  std::optional<PlistDictionary> createAttributes_;
};

class KLSubPath : public KLPath {
 public:
  KLSubPath(std::string folderName, KLPathRef enclosingPath,
            std::optional<PlistDictionary> createAttributes = std::nullopt);
  const KLPathRef& enclosingPath() const { return enclosingPath_; }
  const std::string& folderName() const { return folderName_; }
  // Creates the missing enclosing folders first, each with its own attributes.
  void create() override;
  std::string className() const override { return "KLSubPath"; }
  PlistDictionary archive() const override;

 protected:
  std::optional<std::string> constructPath() const override;

 private:
  KLPathRef enclosingPath_;
  std::string folderName_;
};

class KLPosixPath : public KLPath {
 public:
  explicit KLPosixPath(std::string posixPath, std::optional<PlistDictionary> createAttributes = std::nullopt);
  static KLPathRef varTmpPath();
  const std::string& posixPath() const { return posixPath_; }
  // Creates enclosing folders as needed.
  void create() override;
  std::string className() const override { return "KLPosixPath"; }
  PlistDictionary archive() const override;

 protected:
  std::optional<std::string> constructPath() const override { return posixPath_; }

 private:
  std::string posixPath_;
};

}  // namespace kavrell
