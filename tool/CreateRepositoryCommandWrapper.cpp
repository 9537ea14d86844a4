/*
 * Prepares and runs the creation of an archive. Parsing the arguments refuses a path that is
 * already taken and remembers the accepted one, which doIt needs after the run. The options gather
 * in one dictionary, so they must all be parsed before setup hands it to the command. When a
 * password or key file was given, the run closes with a notice about the key.
 */
#include "tool/CreateRepositoryCommandWrapper.h"

#include <sys/stat.h>

#include "commands/CreateRepositoryCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "repository/io/SecurityInfo.h"
#include "ipc/CommandMessaging.h"
#include "commands/ArchiveCommandSettings.h"
#include "tool/ToolMessages.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

CreateRepositoryCommandWrapper::CreateRepositoryCommandWrapper(const ToolVerbProfile& profile)
    : RepositoryCommandWrapper(profile) {}

const std::vector<std::string>& CreateRepositoryCommandWrapper::creationSettingKeys() {
  static const std::vector<std::string> keys = {
      "DopplerSearchLevel",         "CaptureCompressionLevel", "CompactCompressionLevel",
      "RetainDeletedItemsDuration", "RetainDeletedItemsScale", "IgnoreExcludedItems",
      "CorrectionCodeScheme",       "CorrectionCodeLevel"};
  return keys;
}

const ToolOptionTable& CreateRepositoryCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "ratio", true, 0, toolOption(&CreateRepositoryCommandWrapper::ratioOption)},
      {'s', "settings", true, 's', toolOption(&CreateRepositoryCommandWrapper::settingsOption)},
  };
  return table;
}

void CreateRepositoryCommandWrapper::parseRequiredArguments(int argc, char** argv) {
  // Not the archive rule of the base: the archive is to be made, so it must not exist.
  CommandWrapper::parseRequiredArguments(argc, argv);
  const std::string path = WBPath::realPath(snatchArchiveArgument(argc, argv))->path();
  struct stat existing {};
  // lstat does not follow a final symbolic link, so even a link whose target is missing counts as
  // existing.
  if (::lstat(path.c_str(), &existing) == 0) toolFailure("Tool will not overwrite existing archive " + path);
  archivePath_ = path;
  auto reference = RepositoryPathReference::referenceToPath(path);
  performOnRepositoryCommand([&reference](RepositoryCommandSettings& command) { command.setRepositoryRef(reference); });
}

void CreateRepositoryCommandWrapper::ratioOption(const std::string& text) {
  const int64_t level = parseCorrectionRatioArgument(text);
  PlistDictionary settings;
  // The scheme is written along with the level, so a --ratio replaces both entries of an earlier
  // option together and its level never pairs with a scheme set before it.
  settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
  settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(level);
  addSettings(settings);
}

void CreateRepositoryCommandWrapper::settingsOption(const std::string& text) {
  addSettings(typedSettingsDictionary(parseDictionaryArgument(text, creationSettingKeys())));
}

// Merges key by key, and the later option wins. A --settings that names only
// RetainDeletedItemsScale after a --ratio keeps the ratio's two entries.
void CreateRepositoryCommandWrapper::addSettings(const PlistDictionary& settings) {
  if (!specialSettings_) specialSettings_.emplace();
  for (const auto& [key, value] : settings) (*specialSettings_)[key] = value;
}

void CreateRepositoryCommandWrapper::setup() {
  // When neither option was given, setSettings is not called at all, rather than called with an
  // empty dictionary.
  if (specialSettings_) {
    const PlistDictionary settings = *specialSettings_;
    performOnArchiveCommand([&settings](ArchiveCommandSettings& command) { command.setSettings(settings); });
  }
  RepositoryCommandWrapper::setup();
}

void CreateRepositoryCommandWrapper::doIt() {
  RepositoryCommandWrapper::doIt();
  // Reached only if the base run returns; a failure that ends the process there prints no notice.
  if (!passwordGiven() && !keyFileGiven()) return;
  // The key file lies outside the archive: a user who loses it with the disk that holds
  // it loses the archive, so the run says where it is.
  auto security = SecurityInfo::infoForRepositoryPath(archivePath_);
  // The options alone do not prove that an encrypted archive exists, so the notice depends on what
  // is found at the archive path.
  if (!security || !security->usesEncryption()) return;
  // A key file named by the user takes precedence over the path held in the archive's security
  // information.
  ToolConsoleLine(keyFileNotice(keyFileGiven() ? keyFilePath() : security->encryptKeyFilePath()));
}

std::string CreateRepositoryCommandWrapper::keyFileNotice(const std::string& keyFile) {
  return "the archive's key is in " + keyFile +
         ": without that file (or a recovery passphrase) the archive cannot be opened; keep a copy of it "
         "elsewhere (-k <file> opens the archive with a copy)";
}

}  // namespace kavrell
