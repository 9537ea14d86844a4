// CreateRepositoryCommand: the command "create". Makes a new, empty archive package at
// the path of its archive reference with the archive settings it was given, and leaves
// it finished and closed. The creation itself is a class operation that other code calls
// to make an archive in its own process (the repair verb makes its recovery archive
// with it).
//
// Before anything is made the path is checked: its name must be a valid file name, its
// parent an existing folder that does not lie inside another archive package, and
// nothing may exist at the path. A refused path is left exactly as it was, and so is the
// parent folder when the creation or the command's finish fails. Given a password or a
// key file, the command encrypts the new archive before it reports success
// (EncryptCommand::encryptNewArchive); a failure there removes the archive too. The
// settings are in place before the component files are made (the data file is made
// with the correction files of the level they name), and the command reads them back
// after its finish.
//
// Ownership and threads: like every command (RepositoryCommand); createPackageAtPath
// may be called on any thread and answers a package that thread then owns.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/RepositoryCommand.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CreateRepositoryCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "create";
  static constexpr const char* kClassName = "CreateRepositoryCommand";
  static constexpr const char* kExcludesArchivePackageKey = "KLCreateExcludesArchivePackage";
  // The extended attribute that keeps an item out of the desktop's backups.
  static constexpr const char* kExcludedFromBackupAttribute = "user.xdg.robots.backup";

  struct Private {};
  explicit CreateRepositoryCommand(Private) {}
  static std::shared_ptr<CreateRepositoryCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  // ---- Protocol (CreateRepositoryCommandMessaging) ----
  void setSettings(std::optional<PlistDictionary> settings);
  std::optional<PlistDictionary> initialSettings() const;

  // Makes the archive package at the path (made absolute here) with exactly these
  // settings and answers it, still open. Raises "Syntax" for a path that is refused
  // (nothing is made), or the package's exception when it cannot be created (the
  // package folder it made is removed again).
  static RepositoryPackage::Ref createPackageAtPath(const std::string& path,
                                                    const std::optional<PlistDictionary>& settings);

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  void execute() override;

 private:
  void encryptIfAsked(const std::string& path);

  mutable std::mutex settingsMutex_;
  std::optional<PlistDictionary> initialSettings_;
};

}  // namespace kavrell
