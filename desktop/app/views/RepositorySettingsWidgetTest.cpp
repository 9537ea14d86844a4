// The archive settings sheet as a person uses it: its controls follow each other, a
// pattern edit is one undo step, Escape leaves the archive alone and Save writes it and
// hands the redundancy to the window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSlider>
#include <QTest>

#include "desktop/actions/model/PatternTableViewController.h"
#include "desktop/actions/views/PatternTableView.h"
#include "desktop/app/views/RepositorySettingsPanelController.h"
#include "desktop/shell/model/UndoManager.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "processing/FilterDefinition.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Choice = RepositorySettingsPanelModel::Choice;

// Gives each test a new archive in a temporary folder, one sheet on a plain window and a list of
// the redundancies the sheet hands over. The window owns the sheet, so nothing here deletes it.
class RepositorySettingsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FilterDefinition::registerArchivedClasses();
    auto created = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    // Finished and closed, so that the tests open the archive from its folder like an existing
    // one.
    created->finish();
    created->close();
    sheet_ = new RepositorySettingsPanelController(&window_);
    sheet_->setChangeCodeCorrection([this](uint64_t scheme, uint64_t level) { handed_.emplace_back(scheme, level); });
  }
  // Runs work still queued on the main queue while the fixture's members exist.
  void TearDown() override { drainMainQueue(); }
  // Opens the archive anew at each call, so the checks see what was written and not the object the
  // sheet was using.
  RepositoryPackage::Ref archive() { return RepositoryPackage::makeWithRepositoryPath(folder_.at("archive")); }

  testing::TemporaryFolder folder_;
  QWidget window_;
  RepositorySettingsPanelController* sheet_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> handed_;
};

TEST_F(RepositorySettingsWidgetTest, ControlsFollowEachOtherAndEscapeWritesNothing) {
  sheet_->editRepositorySettings(archive());
  EXPECT_TRUE(sheet_->isVisible());
  EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
  // The default choices hold caches and search indexes on under the backup rules.
  QCheckBox* cache = sheet_->choiceButton(Choice::Cache);
  QCheckBox* rules = sheet_->choiceButton(Choice::SystemBackupRules);
  EXPECT_EQ(cache->text(), QStringLiteral("Caches"));
  EXPECT_TRUE(cache->isChecked());
  EXPECT_FALSE(cache->isEnabled());
  // A real click sends the toggled signal. Turning the rules off unlocks Caches but leaves it
  // checked.
  rules->click();
  EXPECT_TRUE(cache->isEnabled());
  EXPECT_TRUE(cache->isChecked());
  cache->click();
  EXPECT_FALSE(cache->isChecked());
  // Turning the rules on again overrides the user's choice: Caches was just unchecked and is now
  // checked and locked.
  rules->click();
  EXPECT_TRUE(cache->isChecked());
  EXPECT_FALSE(cache->isEnabled());
  EXPECT_EQ(sheet_->cullButton()->checkState(), Qt::PartiallyChecked);

  // Starting low makes the next step visible: capture at 3 has to pull compaction up from 1 to 3,
  // and compaction at 2 then pulls capture down.
  sheet_->compactSlider()->setValue(1);
  sheet_->captureSlider()->setValue(3);
  EXPECT_EQ(sheet_->compactSlider()->value(), 3);
  sheet_->compactSlider()->setValue(2);
  EXPECT_EQ(sheet_->captureSlider()->value(), 2);

  QTest::keyClick(sheet_, Qt::Key_Escape);
  EXPECT_FALSE(sheet_->isVisible());
  // The capture slider was moved, so a save would have left this key in the archive; its absence
  // shows that nothing was written.
  EXPECT_FALSE(archive()->settingForKey(RepositoryPackage::kCaptureCompressionLevelKey));
  EXPECT_TRUE(handed_.empty());
}

TEST_F(RepositorySettingsWidgetTest, PatternEditUndoesAndSaveWritesAndHandsOnTheRedundancy) {
  sheet_->editRepositorySettings(archive());
  auto patterns = sheet_->patternTable()->controller();
  // Filling the editor is no step of the user's.
  EXPECT_FALSE(sheet_->sheetUndoManager()->canUndo());
  // The added pattern reads back as *.o, the value the undo below has to restore.
  patterns->addPatternStrings({"//*.o"});
  drainMainQueue();
  patterns->setPatternProperty(0, kPatternSinglePattern, std::string("*.a"));
  drainMainQueue();
  EXPECT_EQ(sheet_->sheetUndoManager()->undoActionName(), RepositorySettingsPanelController::kChangePatternAction);
  // One undo takes back the edit alone; the pattern added before it is still at index 0.
  sheet_->sheetUndoManager()->undo();
  EXPECT_EQ(patterns->filterDefs()[0]->singlePattern(), "*.o");

  sheet_->captureSlider()->setValue(2);
  sheet_->saveSettingsSheet();
  EXPECT_FALSE(sheet_->isVisible());
  auto written = archive();
  EXPECT_EQ(written->captureCompressionLevel(), 2);
  // Only the capture slider was moved, so this 2 comes from compaction following it up.
  EXPECT_EQ(written->compactCompressionLevel(), 2);
  auto definition =
      decodedDefinition<ExcludeALaCarteFilterDef>(*written->settingForKey(RepositoryPackage::kExcludeFilterKey));
  ASSERT_TRUE(definition);
  ASSERT_TRUE(definition->patterns());
  EXPECT_EQ(definition->patterns()->front()->singlePattern(), "*.o");
  // Exactly one call is expected, with the values of a picker nobody touched.
  EXPECT_EQ(handed_, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));

  // The next opening shows what was saved.
  sheet_->editRepositorySettings(archive());
  EXPECT_EQ(sheet_->captureSlider()->value(), 2);
  EXPECT_EQ(sheet_->patternTable()->controller()->filterDefs().size(), 1u);
  // Ends the reopened sheet, so it releases its archive before the fixture is torn down.
  sheet_->cancelSettingsSheet();
}

}  // namespace
}  // namespace kavrell
