// The archive settings sheet without a window: what it shows of an archive's settings,
// how its controls hold each other in step, and what saving leaves in the settings file.
#include "desktop/app/model/RepositorySettingsPanelModel.h"

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"
#include "processing/FilterDefinition.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Model = RepositorySettingsPanelModel;
using Choice = Model::Choice;
using Cull = Model::CullState;

// Each test has one real archive in a temporary folder. The helpers open a new package on it at
// every call, so expectations read what was stored and not what an earlier package still held in
// memory.
class RepositorySettingsPanelModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FilterDefinition::registerArchivedClasses();
    auto created = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    created->finish();
    created->close();
  }
  // The archive as a window holds it: opened afresh, its settings read from the file.
  RepositoryPackage::Ref archive() { return RepositoryPackage::makeWithRepositoryPath(folder_.at("archive")); }
  // Stores settings as an earlier writer left them.
  void store(const PlistDictionary& settings) {
    // Keys not given keep what an earlier store or save left, so a test that stores twice must set
    // again each key it depends on.
    auto package = archive();
    for (const auto& [key, value] : settings) package->setSetting(value, key);
    package->storeSettingsNow();
  }
  // The package is a local of this helper, so the changes a test makes to the returned model have
  // no archive to go to until save() is given one.
  Model opened(uint64_t cullDefault = 18) {
    Model model;
    auto package = archive();
    model.open(*package, cullDefault);
    return model;
  }
  // Saves the model into a fresh view of the archive; answers that view read anew.
  RepositoryPackage::Ref saved(Model& model, const std::vector<std::shared_ptr<PatternFilterDef>>& patterns = {}) {
    // The redundancy that save() answers is dropped here; a test that needs it calls save()
    // itself.
    auto package = archive();
    model.save(*package, patterns);
    return archive();
  }

  testing::TemporaryFolder folder_;
};

TEST_F(RepositorySettingsPanelModelTest, DuplicateSearchSliderRunsOppositeToTheStoredLevels) {
  // The stored name is spelled "Agressive". That is level 1, shown at position 3, while position 1
  // is level 3 and is stored as "Casual".
  store({{RepositoryPackage::kDopplerSearchLevelKey, PlistValue("Agressive")}});
  Model model = opened();
  EXPECT_EQ(model.dopplerPosition(), 3);
  model.setDopplerPosition(1);
  EXPECT_EQ(saved(model)->settingForKey(RepositoryPackage::kDopplerSearchLevelKey)->stringValue(), "Casual");
  // The two mappings must be each other's inverse at all four positions, or opening and saving an
  // untouched sheet would change the level.
  for (int position = 0; position < 4; ++position)
    EXPECT_EQ(Model::positionForDopplerLevel(Model::dopplerLevelForPosition(position)), position);
}

TEST_F(RepositorySettingsPanelModelTest, CompressionLevelsStayInOrderAndARaisedCompactionStartsOver) {
  Model model;
  // capture tells which level is moved, and otherBefore is what the other one holds before the
  // move. With {true, 7, 4} the capture level goes to 7 and takes compaction up from 4; with
  // {false, 2, 5} compaction goes down to 2 and takes capture down from 5. In the last two rows
  // the order already holds, so the other level stays.
  struct Case {
    bool capture;
    int64_t moved, otherBefore, captureAfter, compactAfter;
  } cases[] = {{true, 7, 4, 7, 7}, {false, 2, 5, 2, 2}, {true, 3, 6, 3, 6}, {false, 8, 5, 5, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capture << " " << c.moved);
    if (c.capture) {
      // Capture is put back to 0 after compaction is set, which clears what the previous row left
      // without moving compaction. The last call is then the only one that can push the other
      // level.
      model.setCompactLevel(c.otherBefore);
      model.setCaptureLevel(0);
      model.setCaptureLevel(c.moved);
    } else {
      // Compaction goes to 9 first so that setting capture to otherBefore meets no limit, and the
      // coupling is left to the final call.
      model.setCaptureLevel(0);
      model.setCompactLevel(9);
      model.setCaptureLevel(c.otherBefore);
      model.setCompactLevel(c.moved);
    }
    EXPECT_EQ(model.captureLevel(), c.captureAfter);
    EXPECT_EQ(model.compactLevel(), c.compactAfter);
  }

  store({{RepositoryPackage::kCompactCompressionLevelKey, PlistValue(3)},
         {RepositoryPackage::kCompactFirstPositionKey, PlistValue(int64_t(4096))}});
  // Going down from 3 to 2 must leave the stored first position at 4096.
  Model lowered = opened();
  lowered.setCompactLevel(2);
  EXPECT_EQ(saved(lowered)->settingForKey(RepositoryPackage::kCompactFirstPositionKey)->intValue(), 4096);
  Model raised = opened();
  EXPECT_EQ(raised.compactLevel(), 2);
  // Going up from 2 to 5 puts the first position back to 0, so compaction begins again from the
  // start.
  raised.setCompactLevel(5);
  auto after = saved(raised);
  EXPECT_EQ(after->compactCompressionLevel(), 5);
  EXPECT_EQ(after->settingForKey(RepositoryPackage::kCompactFirstPositionKey)->intValue(), 0);
}

TEST_F(RepositorySettingsPanelModelTest, ErasingUncapturedVolumesOpensAndSavesInItsThreeStates) {
  // No setting: mixed, 18 months shown, and saving leaves the setting absent.
  Model model = opened(18);
  EXPECT_EQ(model.cullState(), Cull::Mixed);
  EXPECT_EQ(model.cullDuration(), 18u);
  EXPECT_EQ(model.cullScale(), Model::kMonths);
  EXPECT_TRUE(model.cullControlsHidden());
  EXPECT_FALSE(model.cullDefaultTextHidden());
  EXPECT_FALSE(saved(model)->settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey));
  // A default of 0 hides the text although the state is still mixed, because there is no delay to
  // tell of.
  EXPECT_TRUE(opened(0).cullDefaultTextHidden());

  // Units outside weeks to years are shown as the nearer end of that range: 1 (hours) as weeks, 9
  // as years. A stored duration of 0 means off, whatever its unit.
  struct Case {
    int64_t duration;
    int64_t scale;
    Cull state;
    unsigned shownScale;
  } cases[] = {{2, 1, Cull::On, Model::kWeeks}, {3, 9, Cull::On, Model::kYears}, {0, 4, Cull::Off, Model::kMonths}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    store({{RepositoryPackage::kCullUncapturedVolumeDurationKey, PlistValue(c.duration)},
           {RepositoryPackage::kCullUncapturedVolumeScaleKey, PlistValue(c.scale)}});
    Model stored = opened();
    EXPECT_EQ(stored.cullState(), c.state);
    EXPECT_EQ(stored.cullScale(), c.shownScale);
    EXPECT_EQ(stored.cullControlsHidden(), c.state != Cull::On);
    EXPECT_TRUE(stored.cullDefaultTextHidden());
  }

  // The last row left a duration of 0 in the file, so this model opens as off and has to be
  // switched on.
  Model on = opened();
  on.setCullState(Cull::On);
  on.setCull(6, Model::kWeeks);
  auto written = saved(on);
  EXPECT_EQ(written->settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey)->intValue(), 6);
  EXPECT_EQ(written->settingForKey(RepositoryPackage::kCullUncapturedVolumeScaleKey)->intValue(), 3);
  // Off is stored as an explicit 0. It must not be stored as an absent setting, which stands for
  // the engine's default.
  Model off = opened();
  off.setCullState(Cull::Off);
  EXPECT_EQ(saved(off)->settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey)->intValue(), 0);
  // Back to the default: the duration goes, the unit stays.
  Model mixed = opened();
  mixed.setCullState(Cull::Mixed);
  auto defaulted = saved(mixed);
  EXPECT_FALSE(defaulted->settingForKey(RepositoryPackage::kCullUncapturedVolumeDurationKey));
  // The 3 is the weeks unit written with the duration of 6, two saves earlier.
  EXPECT_EQ(defaulted->settingForKey(RepositoryPackage::kCullUncapturedVolumeScaleKey)->intValue(), 3);
}

TEST_F(RepositorySettingsPanelModelTest, BackupRulesChoiceHoldsCachesAndSearchIndexesOn) {
  Model model = opened();
  // The default definition: caches, search indexes and the backup rules.
  EXPECT_TRUE(model.choice(Choice::SystemBackupRules));
  EXPECT_FALSE(model.choice(Choice::Trash));
  EXPECT_FALSE(model.choiceEnabled(Choice::Cache));
  // With the backup rules on, this call must change nothing, even though it is made past the
  // disabled checkbox.
  model.setChoice(Choice::Cache, false);
  EXPECT_TRUE(model.choice(Choice::Cache));
  // Turning the rules off only releases the other two choices; they stay on until they are turned
  // off themselves.
  model.setChoice(Choice::SystemBackupRules, false);
  EXPECT_TRUE(model.choice(Choice::Cache));
  EXPECT_TRUE(model.choice(Choice::SearchIndexes));
  EXPECT_TRUE(model.choiceEnabled(Choice::SearchIndexes));
  model.setChoice(Choice::SearchIndexes, false);
  model.setChoice(Choice::Trash, true);
  model.setExcludeItems(false);
  auto written = saved(model);
  auto definition = decodedDefinition<ExcludeALaCarteFilterDef>(*written->settingForKey(RepositoryPackage::kExcludeFilterKey));
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->filters(), (std::set<std::string>{"cache", "trash"}));
  // The setting is the reverse of the checkbox: excludeItems false is stored as ignore true.
  EXPECT_TRUE(written->settingForKey(RepositoryPackage::kIgnoreExcludedItemsKey)->boolValue());
  // Turning the backup rules on again forces the other two on.
  Model again = opened();
  EXPECT_TRUE(again.choiceEnabled(Choice::SearchIndexes));
  again.setChoice(Choice::SystemBackupRules, true);
  EXPECT_TRUE(again.choice(Choice::SearchIndexes));
  EXPECT_FALSE(again.excludeItems());
}

TEST_F(RepositorySettingsPanelModelTest, PatternsAndItemsAreSavedAndNothingReachesTheArchiveBeforeSave) {
  Model model = opened();
  // Items are edited directly in the working definition, whereas patterns reach the model only as
  // the argument of save().
  model.settingsFilterDef()->itemArray()->addPath(WBPath::pathWithPath("/srv/scratch"));
  auto pattern = PatternFilterDef::filterDefFromString("//*.o", PatternFilterDef::repositoryEnvironment());
  auto written = saved(model, {pattern});
  auto definition = decodedDefinition<ExcludeALaCarteFilterDef>(*written->settingForKey(RepositoryPackage::kExcludeFilterKey));
  ASSERT_TRUE(definition);
  ASSERT_TRUE(definition->patterns());
  EXPECT_EQ(definition->patterns()->size(), 1u);
  EXPECT_EQ(definition->itemArray()->stringPaths(), std::vector<std::string>{"/srv/scratch"});

  // Reopened: the stored patterns; saved with an empty table: none stored.
  Model reopened = opened();
  EXPECT_EQ(reopened.patterns().size(), 1u);
  // The reopened model still holds one pattern, but save() goes by the rows it is handed, so an
  // empty list removes the stored one.
  auto cleared = decodedDefinition<ExcludeALaCarteFilterDef>(
      *saved(reopened, {})->settingForKey(RepositoryPackage::kExcludeFilterKey));
  EXPECT_FALSE(cleared->patterns());

  // Changes then Cancel: the file is as it was, and the next opening reads it anew.
  Model cancelled = opened();
  cancelled.setChoice(Choice::Trash, true);
  cancelled.settingsFilterDef()->itemArray()->removeAllItems();
  cancelled.cancel();
  // After cancel() the working definition is null, so the model must be opened again before its
  // exclusions are used.
  EXPECT_FALSE(cancelled.settingsFilterDef());
  Model fresh = opened();
  EXPECT_FALSE(fresh.choice(Choice::Trash));
  // The one item is /srv/scratch from the first save: emptying the cancelled model's list touched
  // its working copy alone.
  EXPECT_EQ(fresh.settingsFilterDef()->itemArray()->count(), 1u);
}

TEST_F(RepositorySettingsPanelModelTest, RedundancyIsReadAndHandedBackNotWritten) {
  store({{RepositoryPackage::kCorrectionCodeSchemeKey, PlistValue(int64_t(0))},
         {RepositoryPackage::kCorrectionCodeLevelKey, PlistValue(int64_t(8))}});
  Model model = opened();
  // The scheme key fills version and the level key fills configurationIndex.
  EXPECT_EQ(model.redundancy(), (Model::Redundancy{0, 8}));
  model.setRedundancy({0, 16});
  auto package = archive();
  EXPECT_EQ(model.save(*package, {}), (Model::Redundancy{0, 16}));
  // save() answered 16, yet the file keeps 8, since acting on the new redundancy is left to the
  // window.
  EXPECT_EQ(archive()->settingForKey(RepositoryPackage::kCorrectionCodeLevelKey)->intValue(), 8);
}

TEST_F(RepositorySettingsPanelModelTest, DeletedItemsDurationDefaultsToDaysAndIsAlwaysWritten) {
  Model model = opened();
  // A newly created archive shows a duration of 0, with days as the unit.
  EXPECT_EQ(model.retainDeletedDuration(), 0u);
  EXPECT_EQ(model.retainDeletedScale(), Model::kDays);
  model.setRetainDeleted(3, Model::kWeeks);
  auto written = saved(model);
  EXPECT_EQ(written->settingForKey(RepositoryPackage::kRetainDeletedItemsDurationKey)->intValue(), 3);
  // Both values are 3 for different reasons: the duration was set to 3, and kWeeks is 3.
  EXPECT_EQ(written->settingForKey(RepositoryPackage::kRetainDeletedItemsScaleKey)->intValue(), 3);
}

}  // namespace
}  // namespace kavrell
