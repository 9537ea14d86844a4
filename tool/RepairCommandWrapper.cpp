/*
 * Turns the options of a repair into settings on a RepairCommand, in two stages. The option
 * handlers check what they can alone and store the rest in members, since an option may come
 * before another that it depends on. Setup then judges the combination, above all whether a
 * recovery archive was named, hands the result to the command, creates the empty recovery archive
 * if one is wanted, and leaves the remainder to the base class.
 */
#include "tool/RepairCommandWrapper.h"

#include <sys/stat.h>

#include <algorithm>

#include "commands/CreateRepositoryCommand.h"
#include "commands/RepairCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "ipc/CommandMessaging.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/CreateRepositoryCommandWrapper.h"

namespace kavrell {

namespace {

constexpr const char* kNoAutoRepair = "noautorepair";
constexpr const char* kLostFiles = "lostfiles";
constexpr const char* kIncompleteFiles = "incompletefiles";

}  // namespace

RepairCommandWrapper::RepairCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const std::vector<std::string>& RepairCommandWrapper::optionKeywords() {
  static const std::vector<std::string> keywords = {kNoAutoRepair, kLostFiles, kIncompleteFiles, "nocorrect",
                                                    "deflate",     "regenerate", "correct"};
  return keywords;
}

const ToolOptionTable& RepairCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'o', "options", true, 'o', toolOption(&RepairCommandWrapper::optionsOption)},
      {0, "strip", false, 0, toolOption(&RepairCommandWrapper::stripOption)},
      {0, "recover", true, 0, toolOption(&RepairCommandWrapper::recoverOption)},
      {0, "ratio", true, 0, toolOption(&RepairCommandWrapper::ratioOption)},
      {'s', "settings", true, 's', toolOption(&RepairCommandWrapper::settingsOption)},
      // Shadows the row every command verb has: a repair never runs perilously.
      {0, "perilous", false, 0, toolOption(&RepairCommandWrapper::refusePerilousOption)},
  };
  return table;
}

void RepairCommandWrapper::optionsOption(const std::string& text) {
  // Merged by keyword across repeated options: if a later one turns a keyword off, the earlier on
  // is gone. Conflicts are left to correctionMode.
  for (const auto& [keyword, on] : parseFlagsArgument(text, optionKeywords())) options_[keyword] = on;
}

void RepairCommandWrapper::stripOption() { stripRepository_ = true; }

void RepairCommandWrapper::recoverOption(const std::string& text) {
  // The stored path doubles as the mark that the option was given, so a second one is refused even
  // if it names the same archive.
  if (recoveryPath_) invalidArgument("--recover " + text, "only one recovery archive permitted");
  const std::string path = WBPath::realPath(archivePathFromArgument(text))->path();
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) invalidArgument(path, "recovery archive must not exist");
  recoveryPath_ = path;
}

void RepairCommandWrapper::ratioOption(const std::string& text) {
  PlistDictionary settings;
  // Scheme and level are set as a pair, through the same dictionary as --settings. For either key
  // the option given last wins.
  settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
  settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(parseCorrectionRatioArgument(text));
  addSettings(settings);
}

void RepairCommandWrapper::settingsOption(const std::string& text) {
  addSettings(typedSettingsDictionary(
      parseDictionaryArgument(text, CreateRepositoryCommandWrapper::creationSettingKeys())));
}

void RepairCommandWrapper::addSettings(const PlistDictionary& settings) {
  // Created on first use, so that setup can tell no creation options from some; even an empty
  // dictionary counts as given.
  if (!creationSettings_) creationSettings_.emplace();
  for (const auto& [key, value] : settings) (*creationSettings_)[key] = value;
}

void RepairCommandWrapper::refusePerilousOption() { invalidArgument("--perilous", "Unrecognized option"); }

// Picks the one correction mode. Which keywords are allowed depends on --recover, so this has to
// wait until all options are parsed: "nocorrect" goes only with it, the other three only without
// it. Keywords turned off are passed over, and those unrelated to correction are left to setup.
int32_t RepairCommandWrapper::correctionMode() {
  const std::vector<std::string> allowed =
      recoveryPath_ ? std::vector<std::string>{"nocorrect"} : std::vector<std::string>{"deflate", "regenerate", "correct"};
  std::vector<std::string> chosen;
  for (const auto& [keyword, on] : options_) {
    const bool correction = keyword == "nocorrect" || keyword == "deflate" || keyword == "regenerate" ||
                            keyword == "correct";
    if (!correction || !on) continue;
    if (std::find(allowed.begin(), allowed.end(), keyword) == allowed.end())
      invalidArgument("--options", "'" + keyword + "' conflicts with other options");
    chosen.push_back(keyword);
  }
  // Two allowed keywords still exclude each other: "deflate" and "correct" both on are refused,
  // with both named in the message.
  if (chosen.size() > 1) invalidArgument("--options", "'" + chosen[0] + "' conflicts with '" + chosen[1] + "'");
  if (chosen.empty()) return recoveryPath_ ? 4 : RepairCommand::kRegenerateCodes;
  if (chosen[0] == "regenerate") return RepairCommand::kRegenerateCodes;
  if (chosen[0] == "correct") return RepairCommand::kCorrectWithCodes;
  // Reached by "deflate" in a plain repair and by "nocorrect" in a recovery.
  return RepairCommand::kWithoutCodes;
}

void RepairCommandWrapper::setup() {
  if (creationSettings_ && !recoveryPath_)
    invalidArgument("--ratio/--settings", "archive creation options can only be used with --recover");
  if (recoveryPath_ && repositoryPath()) {
    // Making the recovery archive inside the damaged one would change what is repaired.
    const std::string archive = repositoryPath()->path();
    const std::string& target = *recoveryPath_;
    // The slash keeps siblings apart: for an archive /v/a, both /v/a and /v/a/b are refused, but
    // /v/ab is accepted.
    if (target == archive || target.rfind(archive + "/", 0) == 0)
      invalidArgument(target, "cannot recover an archive onto or into itself");
  }
  const int32_t correction = correctionMode();
  if (stripRepository_ && !recoveryPath_) invalidArgument("--strip", "strip option requires --recover <path>");
  // A keyword that was never given reads the same as one turned off.
  auto flag = [&](const char* keyword) {
    auto found = options_.find(keyword);
    return found != options_.end() && found->second;
  };
  // Stripping forces both recoveries on, even where the keyword was turned off explicitly.
  const bool lostFiles = flag(kLostFiles) || stripRepository_;
  const bool incompleteFiles = flag(kIncompleteFiles) || stripRepository_;
  // The keyword is negative and the setting positive, so auto repair stays on unless
  // "noautorepair" is on.
  const bool autoRepair = !flag(kNoAutoRepair);
  const auto recovery = recoveryPath_;
  const bool strip = stripRepository_;
  performOnCommand([&](CommandMessaging& command) {
    auto* repair = dynamic_cast<RepairCommand*>(&command);
    // The profile is supplied from outside, so a verb wired to another command is caught here
    // before anything is set on it.
    if (!repair) throw KLException(KLException::Bug, "the repair verb runs another command");
    repair->setRecoverLostFiles(lostFiles);
    repair->setRecoverCorruptFiles(incompleteFiles);
    repair->setCorrectionMode(correction);
    if (recovery) {
      repair->setRecoveryRepositoryPath(*recovery);
    } else {
      repair->setRepairUseAutoRepair(autoRepair);
    }
    if (strip) repair->setStripData(true);
  });
  // Stays below the checks in this method, so that options refused there leave no new archive on
  // disk. With neither --ratio nor --settings the package is created from an empty dictionary.
  if (recoveryPath_) {
    // The command copies into an archive that exists, empty, when it starts.
    auto package =
        CreateRepositoryCommand::createPackageAtPath(*recoveryPath_, creationSettings_.value_or(PlistDictionary()));
    package->finish();
    package->close();
  }
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
