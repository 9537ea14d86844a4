// CreateRepositoryCommand: the checks before creation, the creation steps and the
// command's run.
#include "commands/CreateRepositoryCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>

#include "commands/EncryptCommand.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/ExtendedAttributes.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryStatus.h"
#include "status/CommandSummary.h"

namespace kavrell {

namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// The absolute path without trailing slashes, as its parent folder and last name.
SplitPath splitPath(const std::string& path) {
  std::string absolute = absoluteRepositoryPath(path);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const size_t slash = absolute.find_last_of('/');
  if (slash == std::string::npos) return {"/", absolute};
  return {slash == 0 ? std::string("/") : absolute.substr(0, slash), absolute.substr(slash + 1)};
}

bool isValidFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool hasArchiveExtension(const std::string& name) {
  const std::string extension = std::string(".") + RepositoryReference::kRepositoryExtension;
  if (name.size() <= extension.size()) return false;
  return ::strcasecmp(name.c_str() + name.size() - extension.size(), extension.c_str()) == 0;
}

// The archive package that holds the folder (the folder itself included), if any: a
// folder named with the archive extension, or one that holds an archive's data file.
std::optional<std::string> enclosingArchivePackage(const std::string& folder) {
  std::string current = WBPath::realPath(folder)->path();
  for (;;) {
    struct stat info {};
    const std::string dataFile = WBNewCPath(current, RepositoryPackage::kDataFileName);
    if (hasArchiveExtension(WBDupBasename(current)) || ::lstat(dataFile.c_str(), &info) == 0) return current;
    if (current == "/") return std::nullopt;
    const size_t slash = current.find_last_of('/');
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
}

void excludeFromSystemBackups(const RepositoryPackage& package) {
  if (!WBUserPreferences::sharedPreferences()->boolForKey(CreateRepositoryCommand::kExcludesArchivePackageKey,
                                                          RepositoryCommand::kHelperDomain, true))
    return;
  const std::string value = "false";
  int err = setExtendedAttribute(package.completePath(), CreateRepositoryCommand::kExcludedFromBackupAttribute,
                                 std::vector<uint8_t>(value.begin(), value.end()));
  if (err == 0) return;
  ErrorValue error{ErrorValue::kPOSIXDomain, err, {}};
  error.userInfo[ErrorValue::kFilePathKey] = PlistValue(package.completePath());
  Logr::logError(kLogCurious, "problem setting NSURLIsExcludedFromBackupKey", error);
}

void writeFirstStatus(const RepositoryPackage& package) {
  auto status = RepositoryStatus::statusForRepository(package);
  status->setLastVerifyDate(std::chrono::system_clock::now());
  status->setRepositoryFree(int64_t(0));
  status->updateSizes();
  status->save();
}

void warnAboutFileSizeLimit(const std::string& path) {
  auto volume = WBVolumeInfo::volumeInfoForPath(path);
  if (!volume) return;
  const uint64_t limit = volume->maxFileSize();
  if (limit == 0 || volume->totalBytes() <= limit) return;
  auto line = Logr::log(kLogCaution, "Archive was created on a volume with a " + stringWithReadableSize(limit) +
                                         " file size limit.");
  Logr::log(kLogDetails, line, "volume", PlistValue(volume->displayName()));
  Logr::log(kLogDetails, line, "path", PlistValue(volume->path()));
}

// The names of the settings that are set (a setting given as none is not stored).
std::set<std::string> settingNames(const PlistDictionary& settings) {
  std::set<std::string> names;
  for (const auto& [key, value] : settings)
    if (!value.isNone()) names.insert(key);
  return names;
}

// The settings reach their file at the finish, where a failed write is only logged: an
// archive in use goes on with the settings it holds in memory. A new archive whose
// settings are not on the disk would open without its correction level, or not at all,
// so they are read back once it is closed: the file must read and hold every setting
// (their values are as the file's encoding keeps them). Raises the reader's exception,
// or "IO" when settings are missing.
void confirmSettingsWritten(const RepositoryPackage& package, const std::optional<PlistDictionary>& settings) {
  auto written = RepositoryPackage::makeWithRepositoryPath(package.completePath());
  if (settingNames(written->allSettings()) == settingNames(settings.value_or(PlistDictionary()))) return;
  throw KLException(KLException::IO, "archive settings were not written")
      .setStrPath(package.componentPathWithName(RepositoryPackage::kSettingsFileName)->path());
}

// Drops the package of a failed creation: closes it without keeping its changes, forgets
// its status and removes its folder. Called only for a folder this creation made (the package folder is
// made with mkdir, which refuses one that exists), so nothing that was there before goes.
void discardCreatedPackage(RepositoryPackage& package) {
  package.setAbandon(true);
  try {
    package.close();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, Logr::debugMessage("cannot close the archive of a failed creation"), e);
  }
  // The first status record has a mirror outside the package: that goes as well.
  try {
    struct stat info {};
    if (::lstat(package.componentPathWithName(RepositoryStatus::kStatusFileName)->path().c_str(), &info) == 0)
      RepositoryStatus::statusForRepository(package)->retire();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, Logr::debugMessage("cannot forget the status of a failed creation"), e);
  }
  std::error_code error;
  std::filesystem::remove_all(package.completePath(), error);
  if (!error) return;
  ErrorValue failure{ErrorValue::kPOSIXDomain, error.value(), {}};
  failure.userInfo[ErrorValue::kFilePathKey] = PlistValue(package.completePath());
  Logr::logError(kLogCurious, "cannot remove the archive of a failed creation", failure);
}

}  // namespace

std::shared_ptr<CreateRepositoryCommand> CreateRepositoryCommand::make() {
  return std::make_shared<CreateRepositoryCommand>(Private{});
}

void CreateRepositoryCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void CreateRepositoryCommand::setSettings(std::optional<PlistDictionary> settings) {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  initialSettings_ = std::move(settings);
}

std::optional<PlistDictionary> CreateRepositoryCommand::initialSettings() const {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  return initialSettings_;
}

std::string CreateRepositoryCommand::functionalDescriptionBrief(bool brief) const {
  (void)brief;
  const std::string name = repositoryDisplayName();
  return name.empty() ? std::string("Create archive") : "Create " + name;
}

bool CreateRepositoryCommand::supportsOperation(const std::string& operation) const {
  return operation == "setSettings" || RepositoryCommand::supportsOperation(operation);
}

RepositoryPackage::Ref CreateRepositoryCommand::createPackageAtPath(const std::string& path,
                                                                    const std::optional<PlistDictionary>& settings) {
  const SplitPath split = splitPath(path);
  const std::string fullPath = WBNewCPath(split.parent, split.name);
  if (!isValidFileName(split.name))
    throw KLException(KLException::Syntax, "archive name is not a valid file name")
        .setDetail(PlistValue(split.name), "Name")
        .setFolder(PlistValue(split.parent));
  // The parent may be reached through a symbolic link (the package is still made in
  // the folder the link leads to, and the checks below look at that folder).
  struct stat parent {};
  if (::stat(split.parent.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
    throw KLException(KLException::Syntax, "path is not a folder").setFolder(PlistValue(split.parent));
  struct stat existing {};
  if (::lstat(fullPath.c_str(), &existing) == 0)
    throw KLException(KLException::Syntax, "archive already exists")
        .setFolder(PlistValue(split.parent))
        .setDetail(PlistValue(WBPath::pathWithPath(fullPath)->displayName()), "Archive");
  if (auto enclosing = enclosingArchivePackage(split.parent))
    throw KLException(KLException::Syntax, "archive cannot be created inside another archive")
        .setFolder(PlistValue(split.parent))
        .setDetail(PlistValue(*enclosing), "Archive");

  auto package = RepositoryPackage::makeCreatingRepository(split.name, split.parent);
  try {
    // The settings are in place before the data file is made: it takes its correction
    // level from them and is made with the page checksum and code files of that level.
    // Set afterwards, the level would ask for code files that were never made, and no
    // later open could write to the archive.
    package->clearSettings();
    if (settings)
      for (const auto& [key, value] : *settings) package->setSetting(value, key);
    package->prepareWithMode(PreparationMode::kCreateArchive);
    auto owner = package->componentFileContentWithName(RepositoryPackage::kOwnerFileName);
    owner->openForUpdating();
    owner->close();
    // The extension is always shown on this system: there is no hidden-extension mark.
    excludeFromSystemBackups(*package);
    writeFirstStatus(*package);
    warnAboutFileSizeLimit(fullPath);
  } catch (...) {
    discardCreatedPackage(*package);
    throw;
  }
  return package;
}

// A password or key file asks for an encrypted archive: it is encrypted before the
// command reports success, and a failure removes it like any other failed creation.
void CreateRepositoryCommand::encryptIfAsked(const std::string& path) {
  auto keyFile = alternateKeyFilePath();
  if (keyFile && keyFile->empty()) keyFile.reset();
  std::optional<std::string> password = securityAsksForPassword(*repository()->security(), PasswordRequestReason::FirstRequest);
  if (!password && !keyFile) return;
  const std::string* given = password ? &*password : nullptr;
  try {
    EncryptCommand::encryptNewArchive(path, given, keyFile, std::static_pointer_cast<ProcessDelegate>(shared_from_this()));
  } catch (...) {
    if (password) std::fill(password->begin(), password->end(), '\0');
    throw;
  }
  if (password) std::fill(password->begin(), password->end(), '\0');
}

void CreateRepositoryCommand::execute() {
  auto reference = repositoryRef();
  auto path = reference ? reference->path() : std::nullopt;
  if (!path) throw KLException(KLException::Syntax, "no archive given");
  setRepository(createPackageAtPath(*path, initialSettings()));
  try {
    repository()->finish();
    repository()->close();
    confirmSettingsWritten(*repository(), initialSettings());
    encryptIfAsked(*path);
  } catch (const std::exception& e) {
    stopWithException(e);
    // An archive that could not be finished is not left half made.
    discardCreatedPackage(*repository());
    throw;
  }
  if (auto monitor = statusMonitor()) CommandSummary{"Created", *path}.publish(*monitor);
}

}  // namespace kavrell
