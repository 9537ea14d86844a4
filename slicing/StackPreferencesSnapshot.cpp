/*
 * Gathers the settings of an archive and a stack configuration into one dictionary, and applies
 * such a dictionary with checks. Taking a snapshot leaves out a list of the archive's own keys,
 * while applying one admits only a table of known keys, so a setting can be carried and still be
 * refused on arrival. The list of own keys serves both ways: state() drops them and setState()
 * puts the archive's present values back. The archive is restored before the configuration is
 * changed and saved.
 */
#include "slicing/StackPreferencesSnapshot.h"

#include <algorithm>
#include <map>

#include "foundation/Logr.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

using Kind = PlistValue::Kind;

// A whole number may be stored as either kind, so both pass; a Boolean has a kind of its own and
// does not.
bool isInteger(const PlistValue& value) { return value.kind() == Kind::Integer || value.kind() == Kind::Unsigned; }

// The archive settings a snapshot may carry, with the test of each one's stored type.
const std::map<std::string, bool (*)(const PlistValue&)>& transferableSettings() {
  // Built on the first call and shared afterwards. A key missing from this table is refused
  // whatever its value, so a new transferable setting has to be added here.
  static const std::map<std::string, bool (*)(const PlistValue&)> settings{
      {RepositoryPackage::kCaptureCompressionLevelKey, isInteger},
      {RepositoryPackage::kCompactCompressionLevelKey, isInteger},
      {RepositoryPackage::kRetainDeletedItemsDurationKey, isInteger},
      {RepositoryPackage::kRetainDeletedItemsScaleKey, isInteger},
      {RepositoryPackage::kCullUncapturedVolumeDurationKey, isInteger},
      {RepositoryPackage::kCullUncapturedVolumeScaleKey, isInteger},
      {RepositoryPackage::kDeleteEligibleItemsAfterKey, [](const PlistValue& v) { return v.date() != nullptr; }},
      {RepositoryPackage::kNoDeletedItemsBeforeKey, [](const PlistValue& v) { return v.date() != nullptr; }},
      {RepositoryPackage::kDopplerSearchLevelKey, [](const PlistValue& v) { return v.isString(); }},
      {RepositoryPackage::kIgnoreExcludedItemsKey, [](const PlistValue& v) { return v.kind() == Kind::Boolean; }},
      {RepositoryPackage::kExcludeFilterKey, [](const PlistValue& v) { return v.data() != nullptr; }},
  };
  return settings;
}

// Settings that describe the archive's own data and never travel between archives.
std::vector<std::string> ownSettingKeys() {
  std::vector<std::string> keys = RepositoryPackage::possesiveSettingKeys();
  keys.push_back(RepositoryPackage::kCompactFirstPositionKey);
  return keys;
}

bool isOwnSetting(const std::string& key) {
  const std::vector<std::string> keys = ownSettingKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Takes the key but not the value, so the content of a refused setting stays out of the log.
void logRefused(const LogLine& line, const std::string& which, const std::string& key) {
  Logr::log(kLogDetails, line, which, PlistValue(key));
}

}  // namespace

StackPreferencesSnapshot::StackPreferencesSnapshot(std::shared_ptr<RepositoryPackage> repository,
                                                   StackConfiguration::Ref configuration)
    : repository_(std::move(repository)), configuration_(std::move(configuration)) {}

// The key is looked up before its test is called, which keeps the end iterator from being
// dereferenced. A capture compression level of "high" is found but fails isInteger, so it is
// refused.
bool StackPreferencesSnapshot::acceptsRepositorySetting(const std::string& key, const PlistValue& value) {
  auto found = transferableSettings().find(key);
  return found != transferableSettings().end() && found->second(value);
}

PlistDictionary StackPreferencesSnapshot::state() const {
  PlistDictionary repositoryPrefs;
  // Without stored settings the snapshot still has its archive section, as an empty dictionary.
  if (std::optional<PlistDictionary> raw = repository_->rawSettings()) {
    for (const auto& [key, value] : *raw) {
      if (!isOwnSetting(key)) repositoryPrefs[key] = value;
    }
  }
  PlistDictionary stackPrefs;
  for (const std::string& key : StackConfiguration::userPrefsKeys()) {
    PlistValue value = configuration_->valueForUserPrefsKey(key);
    // A setting without a value is left out, so applying the snapshot leaves the target's own
    // value for it alone.
    if (!value.isNone()) stackPrefs[key] = value;
  }
  return PlistDictionary{{kRepositoryPrefsKey, repositoryPrefs},
                         {kStackPrefsKey, stackPrefs},
                         {kRepositoryPathKey, repository_->completePath()}};
}

void StackPreferencesSnapshot::setState(const PlistDictionary& snapshot) {
  LogLine refusedLine;
  auto refuse = [&](const std::string& which, const std::string& key) {
    // The heading is written at the first refusal only, so a snapshot accepted whole logs nothing
    // here.
    if (!refusedLine) refusedLine = Logr::log(kLogCaution, "Stack preferences left out");
    logRefused(refusedLine, which, key);
  };
  PlistDictionary settings;
  auto repositoryPrefs = snapshot.find(kRepositoryPrefsKey);
  if (repositoryPrefs != snapshot.end()) {
    // A section that is not a dictionary is skipped like a missing one.
    if (const PlistDictionary* stored = repositoryPrefs->second.dictionary()) {
      for (const auto& [key, value] : *stored) {
        if (acceptsRepositorySetting(key, value)) settings[key] = value;
        else refuse("archive setting", key);
      }
    }
  }
  repository_->loadSettings();
  // Since restoreSettings() replaces everything, the archive's own values must be added before it
  // or they would be lost. With a compact position of 77 and a snapshot carrying 1, the 1 is
  // refused above and 77 is put in here.
  for (const std::string& key : ownSettingKeys()) {
    if (std::optional<PlistValue> own = repository_->settingForKey(key)) settings[key] = *own;
  }
  repository_->restoreSettings(settings);

  auto stackPrefs = snapshot.find(kStackPrefsKey);
  if (stackPrefs != snapshot.end()) {
    if (const PlistDictionary* stored = stackPrefs->second.dictionary()) {
      const auto& allowed = StackConfiguration::userPrefsKeys();
      for (const auto& [key, value] : *stored) {
        const bool known = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
        // An unknown key such as "UUID" never reaches the setter; a known key whose value the
        // setter rejects is logged in the same way.
        if (!known || !configuration_->setValueForUserPrefsKey(key, value)) refuse("stack setting", key);
      }
    }
  }
  // Runs even when no stack setting was taken, so each call on a configuration with a file saves
  // it.
  if (configuration_->fileInRepository()) configuration_->saveAndAnnounce();
}

std::shared_ptr<RepositoryReference> StackPreferencesSnapshot::repositoryRefFromState(const PlistDictionary& snapshot) {
  auto path = snapshot.find(kRepositoryPathKey);
  // The kind is tested before the string is dereferenced, so a path stored as a number counts as
  // missing.
  if (path == snapshot.end() || !path->second.isString()) return nullptr;
  return RepositoryPathReference::referenceToPath(*path->second.string());
}

}  // namespace kavrell
