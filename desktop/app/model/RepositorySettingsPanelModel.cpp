/*
 * Holds an archive's settings in the form the settings panel shows them, between reading them from
 * the repository and writing them back. open fills the fields, replacing absent or out-of-range
 * values with ones the controls can show; the setters keep dependent controls consistent; save
 * converts everything back, stores it in one go and returns the redundancy choice to the caller
 * instead of writing it. Reading and writing mirror each other, so a change to one conversion
 * needs the same change in the other.
 */
#include "desktop/app/model/RepositorySettingsPanelModel.h"

#include <algorithm>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "processing/FilterDefinition.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Choice = RepositorySettingsPanelModel::Choice;

// Slider position → archive level; the mapping is its own inverse.
constexpr unsigned kLevelOfPosition[] = {0, 3, 2, 1};

// The enumerator's value is the index into choices_, so the enumerators have to stay within that
// array.
size_t indexOf(Choice choice) { return size_t(choice); }

// An absent key gives nullopt rather than 0, so each caller picks its own default, such as kDays
// for the retention scale.
std::optional<uint64_t> unsignedSetting(RepositoryPackage& repository, const char* key) {
  auto value = repository.settingForKey(key);
  if (!value) return std::nullopt;
  return value->unsignedValue();
}

// The stored definition: decoded with the settings, or still its archive.
std::shared_ptr<ExcludeALaCarteFilterDef> storedDefinition(const PlistValue& value) {
  if (value.object()) return decodedDefinition<ExcludeALaCarteFilterDef>(value);
  if (const PlistData* data = value.data())
    return std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(FilterDefinition::definitionFromData(*data));
  // Neither form, like an archive holding another class, gives null, and readExclusions then falls
  // back to the defaults.
  return nullptr;
}

}  // namespace

unsigned RepositorySettingsPanelModel::dopplerLevelForPosition(int position) {
  // The clamp keeps the index inside the four entries: position 1 gives level 3, position 3 gives
  // level 1, and 7 is treated as 3.
  return kLevelOfPosition[std::clamp(position, 0, 3)];
}

int RepositorySettingsPanelModel::positionForDopplerLevel(unsigned level) {
  // The same table read backwards: level 3 gives position 1, level 2 position 2 and level 1
  // position 3. Being unsigned, the level needs only the upper limit.
  return int(kLevelOfPosition[std::min(level, 3u)]);
}

// These names are the keys into the filter definition. Reading and saving both go through here, so
// a choice is stored under the name it is looked up by.
const char* RepositorySettingsPanelModel::choiceName(Choice choice) {
  switch (choice) {
    case Choice::Cache:
      return ExcludeALaCarteFilterDef::kCache;
    case Choice::SearchIndexes:
      return ExcludeALaCarteFilterDef::kSpotlight;
    case Choice::Trash:
      return ExcludeALaCarteFilterDef::kTrash;
    case Choice::SystemBackupRules:
      return ExcludeALaCarteFilterDef::kTimeMachine;
  }
  return "";
}

const char* RepositorySettingsPanelModel::choiceLabel(Choice choice) {
  switch (choice) {
    case Choice::Cache:
      return "Caches";
    case Choice::SearchIndexes:
      return "Search indexes";
    case Choice::Trash:
      return "Trash";
    case Choice::SystemBackupRules:
      return "Items the system backup rules exclude";
  }
  return "";
}

// ---- Opening ----

void RepositorySettingsPanelModel::open(RepositoryPackage& repository, uint64_t cullDefaultMonths) {
  dopplerPosition_ = positionForDopplerLevel(repository.dopplerSearchLevel());
  captureLevel_ = repository.captureCompressionLevel();
  compactLevel_ = repository.compactCompressionLevel();
  redundancy_.version = unsignedSetting(repository, RepositoryPackage::kCorrectionCodeSchemeKey).value_or(0);
  redundancy_.configurationIndex = unsignedSetting(repository, RepositoryPackage::kCorrectionCodeLevelKey).value_or(0);
  cullDefaultDuration_ = cullDefaultMonths;
  readCull(repository);
  readExclusions(repository);
  retainDeletedScale_ =
      unsigned(unsignedSetting(repository, RepositoryPackage::kRetainDeletedItemsScaleKey).value_or(kDays));
  retainDeletedDuration_ = unsignedSetting(repository, RepositoryPackage::kRetainDeletedItemsDurationKey).value_or(0);
}

// Three stored cases map to three states: no duration is Mixed, zero is Off, anything above is On.
// In the Mixed case the fields still get defaults, so the controls have something to show.
void RepositorySettingsPanelModel::readCull(RepositoryPackage& repository) {
  auto duration = repository.settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey);
  if (!duration) {
    cullDuration_ = kDefaultCullMonths;
    cullScale_ = kMonths;
    cullState_ = CullState::Mixed;
    return;
  }
  // A negative duration becomes 0 and so reads as Off; cast directly, it would turn into a huge
  // unsigned number.
  cullDuration_ = uint64_t(std::max<int64_t>(duration->intValue(), 0));
  const uint64_t scale = unsignedSetting(repository, RepositoryPackage::kCullUncapturedVolumeScaleKey).value_or(0);
  // Clamped at 64 bits before narrowing, so an oversized value ends at kYears instead of wrapping
  // round. An absent scale, read as 0, ends at kWeeks.
  cullScale_ = unsigned(std::clamp<uint64_t>(scale, kWeeks, kYears));
  cullState_ = cullDuration_ != 0 ? CullState::On : CullState::Off;
}

void RepositorySettingsPanelModel::readExclusions(RepositoryPackage& repository) {
  std::shared_ptr<ExcludeALaCarteFilterDef> stored;
  if (auto value = repository.settingForKey(RepositoryPackage::kExcludeFilterKey)) {
    try {
      // The archived classes have to be registered before the stored definition is decoded.
      FilterDefinition::registerArchivedClasses();
      stored = storedDefinition(*value);
    } catch (const KLException& e) {
      Logr::log(kLogCaution, nullptr, e);
    }
    // Reached only when a value is stored, so an archive that has no exclusion setting gets the
    // defaults without a log entry.
    if (!stored) Logr::log(kLogCaution, "Archive exclusion settings unreadable; the sheet shows the defaults");
  }
  if (!stored) stored = ExcludeALaCarteFilterDef::defaultFilterDef();
  // save edits this object in place through setFilter and setPatterns; the copy is there to keep
  // those edits off the definition that was read.
  settingsFilterDef_ = std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(stored->copy());
  // The setting has the opposite sense of the field: an absent or false value means that items are
  // excluded.
  excludeItems_ = !repository.settingForKey(RepositoryPackage::kIgnoreExcludedItemsKey).value_or(false).boolValue();
  for (Choice choice : kChoices) choices_[indexOf(choice)] = settingsFilterDef_->hasFilter(choiceName(choice));
  // Runs after all the choices are loaded, since the loop would overwrite what it forces on.
  applyBackupRulesChoice();
}

// ---- Controls ----

void RepositorySettingsPanelModel::setCaptureLevel(int64_t level) {
  captureLevel_ = level;
  if (captureLevel_ > compactLevel_) compactLevel_ = captureLevel_;
}

void RepositorySettingsPanelModel::setCompactLevel(int64_t level) {
  compactLevel_ = level;
  // The other direction: from capture 4 and compact 6, setting compact to 2 gives 2 and 2.
  if (compactLevel_ < captureLevel_) captureLevel_ = compactLevel_;
}

void RepositorySettingsPanelModel::setRetainDeleted(uint64_t duration, unsigned scale) {
  retainDeletedDuration_ = duration;
  // Only the upper end is limited here, while the cull scale is also held at kWeeks or above.
  retainDeletedScale_ = std::min(scale, kYears);
}

// Leaves cullState_ alone, so the values reach the archive only while the state is On.
void RepositorySettingsPanelModel::setCull(uint64_t duration, unsigned scale) {
  cullDuration_ = duration;
  cullScale_ = std::clamp(scale, kWeeks, kYears);
}

bool RepositorySettingsPanelModel::choice(Choice choice) const { return choices_[indexOf(choice)]; }

bool RepositorySettingsPanelModel::choiceEnabled(Choice choice) const {
  const bool forced = choice == Choice::Cache || choice == Choice::SearchIndexes;
  return !(forced && this->choice(Choice::SystemBackupRules));
}

void RepositorySettingsPanelModel::setChoice(Choice choice, bool on) {
  // While the system backup rules are on, a change to caches or search indexes is dropped without
  // notice.
  if (!choiceEnabled(choice)) return;
  choices_[indexOf(choice)] = on;
  applyBackupRulesChoice();
}

// Only ever turns choices on. When the rules are switched off again, caches and search indexes
// stay on, but can then be changed.
void RepositorySettingsPanelModel::applyBackupRulesChoice() {
  if (!choice(Choice::SystemBackupRules)) return;
  choices_[indexOf(Choice::Cache)] = true;
  choices_[indexOf(Choice::SearchIndexes)] = true;
}

std::vector<std::shared_ptr<PatternFilterDef>> RepositorySettingsPanelModel::patterns() const {
  if (!settingsFilterDef_) return {};
  // A definition without patterns gives an empty list, the reverse of what save does with one.
  return settingsFilterDef_->patterns().value_or(std::vector<std::shared_ptr<PatternFilterDef>>{});
}

// ---- Saving ----

RepositorySettingsPanelModel::Redundancy RepositorySettingsPanelModel::save(
    RepositoryPackage& repository, const std::vector<std::shared_ptr<PatternFilterDef>>& patterns) {
  repository.setDopplerSearchLevel(dopplerLevelForPosition(dopplerPosition_));
  // Must be read before the new level is set, or the comparison below would see the new level on
  // both sides. Going from 3 to 5 resets the position; going from 5 to 3 leaves it.
  const int64_t previousCompact = repository.compactCompressionLevel();
  repository.setCaptureCompressionLevel(captureLevel_);
  repository.setCompactCompressionLevel(compactLevel_);
  // A higher level applies to all the data again: the next compaction starts over.
  if (compactLevel_ > previousCompact)
    repository.setSetting(PlistValue(int64_t(0)), RepositoryPackage::kCompactFirstPositionKey);
  repository.setSetting(PlistValue(retainDeletedDuration_), RepositoryPackage::kRetainDeletedItemsDurationKey);
  repository.setSetting(PlistValue(retainDeletedScale_), RepositoryPackage::kRetainDeletedItemsScaleKey);
  writeCull(repository);
  repository.setSetting(PlistValue(int64_t(excludeItems_ ? 0 : 1)), RepositoryPackage::kIgnoreExcludedItemsKey);
  // Covers a save with no definition loaded, so the choices have something to be written into.
  if (!settingsFilterDef_) settingsFilterDef_ = ExcludeALaCarteFilterDef::defaultFilterDef();
  for (Choice choice : kChoices) settingsFilterDef_->setFilter(choiceName(choice), this->choice(choice));
  settingsFilterDef_->setPatterns(patterns.empty() ? std::nullopt : std::optional(patterns));
  repository.setSetting(PlistValue(PlistObjectRef(settingsFilterDef_)), RepositoryPackage::kExcludeFilterKey);
  // Comes after all the settings are in place, so one store covers the whole set.
  repository.storeSettingsNow();
  cancel();
  return redundancy_;
}

// Off stores an explicit 0 because an absent key would be read back as Mixed. On with a duration
// of 0 also stores 0 and is read back as Off.
void RepositorySettingsPanelModel::writeCull(RepositoryPackage& repository) const {
  switch (cullState_) {
    case CullState::Off:
      repository.setSetting(PlistValue(int64_t(0)), RepositoryPackage::kCullUncapturedVolumeDurationKey);
      break;
    case CullState::On:
      repository.setSetting(PlistValue(cullDuration_), RepositoryPackage::kCullUncapturedVolumeDurationKey);
      repository.setSetting(PlistValue(cullScale_), RepositoryPackage::kCullUncapturedVolumeScaleKey);
      break;
    case CullState::Mixed:
      // The engine's default applies; the unit stays as it was.
      repository.removeSettingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey);
      break;
  }
}

}  // namespace kavrell
