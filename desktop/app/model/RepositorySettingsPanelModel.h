// RepositorySettingsPanelModel: what the archive settings sheet shows and writes, without
// a window: the duplicate-search level, the capture and compaction compression levels,
// how long deleted items stay, when volumes no longer captured are erased, the
// archive-wide exclusions (the standard choices, excluded items and patterns) and the
// redundancy, read from the archive's settings at each opening. Nothing reaches the
// archive before save(), which writes only what changed and answers the redundancy
// chosen, for the window to compare with the archive's and act on.
//
// The standard choices are labelled here by what they leave out on this system. Main
// thread only, like the archive's settings while its window holds it open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/PatternFilterDef.h"

namespace kavrell {

class RepositoryPackage;

class RepositorySettingsPanelModel {
 public:
  // The erase-after checkbox: mixed means the engine's default applies.
  enum class CullState { Off, On, Mixed };
  enum class Choice { Cache, SearchIndexes, Trash, SystemBackupRules };
  static constexpr Choice kChoices[] = {Choice::Cache, Choice::SearchIndexes, Choice::Trash, Choice::SystemBackupRules};
  // Calendar units of the durations: minutes, hours, days, weeks, months, years.
  static constexpr unsigned kDays = 2;
  static constexpr unsigned kWeeks = 3;
  static constexpr unsigned kMonths = 4;
  static constexpr unsigned kYears = 5;
  static constexpr uint64_t kDefaultCullMonths = 18;
  // The engine preference of the default erase delay (months) and its domain.
  static constexpr const char* kCullMonthsPreference = "KLCullUncapturedVolumeMonths";
  static constexpr const char* kEngineDomain = "com.kavrell.helper";

  struct Redundancy {
    uint64_t version = 0;
    uint64_t configurationIndex = 0;
    bool operator==(const Redundancy&) const = default;
  };

  // Slider positions 0-3 and the archive's levels (0 none, 1 aggressive, 2 moderate, 3
  // casual): the slider runs from none to the most thorough search.
  static unsigned dopplerLevelForPosition(int position);
  static int positionForDopplerLevel(unsigned level);
  // The stored name of a choice ("cache"...) and its label in the sheet.
  static const char* choiceName(Choice choice);
  static const char* choiceLabel(Choice choice);

  // Fills everything from the archive; `cullDefaultMonths` is the engine's default delay.
  void open(RepositoryPackage& repository, uint64_t cullDefaultMonths);
  // Writes the settings to the archive and drops the working exclusions; the answer is
  // the redundancy chosen. `patterns`: the pattern editor's rows (empty: none stored).
  Redundancy save(RepositoryPackage& repository, const std::vector<std::shared_ptr<PatternFilterDef>>& patterns);
  // Drops the working exclusions: the next opening starts from the stored ones.
  void cancel() { settingsFilterDef_.reset(); }

  // ---- Duplicate search and compression ----
  int dopplerPosition() const { return dopplerPosition_; }
  void setDopplerPosition(int position) { dopplerPosition_ = position; }
  int64_t captureLevel() const { return captureLevel_; }
  int64_t compactLevel() const { return compactLevel_; }
  // The compaction level never stays below the capture level: moving one past the other
  // takes the other along.
  void setCaptureLevel(int64_t level);
  void setCompactLevel(int64_t level);

  // ---- Deleted items ----
  uint64_t retainDeletedDuration() const { return retainDeletedDuration_; }
  unsigned retainDeletedScale() const { return retainDeletedScale_; }
  void setRetainDeleted(uint64_t duration, unsigned scale);

  // ---- Erasing volumes no longer captured ----
  CullState cullState() const { return cullState_; }
  void setCullState(CullState state) { cullState_ = state; }
  uint64_t cullDuration() const { return cullDuration_; }
  // Weeks, months or years only.
  unsigned cullScale() const { return cullScale_; }
  void setCull(uint64_t duration, unsigned scale);
  uint64_t cullDefaultDuration() const { return cullDefaultDuration_; }
  // The duration and unit controls show only while the checkbox is on; the text about
  // the default only while it is mixed and there is a default.
  bool cullControlsHidden() const { return cullState_ != CullState::On; }
  bool cullDefaultTextHidden() const { return cullState_ != CullState::Mixed || cullDefaultDuration_ == 0; }

  // ---- Exclusions ----
  bool excludeItems() const { return excludeItems_; }
  void setExcludeItems(bool on) { excludeItems_ = on; }
  bool choice(Choice choice) const;
  // While the system backup rules are chosen, caches and search indexes are left out
  // too and cannot be turned off.
  bool choiceEnabled(Choice choice) const;
  void setChoice(Choice choice, bool on);
  // The working definition: its item list is the one the excluded-items table edits.
  const std::shared_ptr<ExcludeALaCarteFilterDef>& settingsFilterDef() const { return settingsFilterDef_; }
  std::vector<std::shared_ptr<PatternFilterDef>> patterns() const;

  // ---- Redundancy ----
  const Redundancy& redundancy() const { return redundancy_; }
  void setRedundancy(Redundancy redundancy) { redundancy_ = redundancy; }

 private:
  void readCull(RepositoryPackage& repository);
  void readExclusions(RepositoryPackage& repository);
  void writeCull(RepositoryPackage& repository) const;
  void applyBackupRulesChoice();

  int dopplerPosition_ = 0;
  int64_t captureLevel_ = 0;
  int64_t compactLevel_ = 0;
  uint64_t retainDeletedDuration_ = 0;
  unsigned retainDeletedScale_ = kDays;
  CullState cullState_ = CullState::Mixed;
  uint64_t cullDuration_ = kDefaultCullMonths;
  unsigned cullScale_ = kMonths;
  uint64_t cullDefaultDuration_ = kDefaultCullMonths;
  bool excludeItems_ = true;
  bool choices_[4] = {};
  std::shared_ptr<ExcludeALaCarteFilterDef> settingsFilterDef_;
  Redundancy redundancy_;
};

}  // namespace kavrell
