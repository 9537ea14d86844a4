/*
 * Checks the new-archive panel with real widgets: first the redundancy picker on its own, then the
 * full flow from newArchivePrompt to the settings callback. The fixture installs the dialog
 * presenter and a scripted alert presenter process-wide and removes both afterwards. A test opens
 * the panel with prompt(), finds the dialog through shownPanel(), drives its controls, and reads
 * the outcome from calls and result.
 */
#include "desktop/shell/views/NewRepositoryPanelDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/views/AlertDialog.h"
#include "desktop/shell/views/RepositoryPickRedundancyViewController.h"
#include "desktop/shell/views/RepositoryRedundancySlider.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// The presenter hands out no pointer to its dialog, so it is looked up among the top-level
// windows; a dialog counts as one even with a parent. The visibility check passes over a confirmed
// dialog that is hidden but not yet deleted.
NewRepositoryPanelDialog* shownPanel() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<NewRepositoryPanelDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

TEST(NewRepositoryPanelDialogWidgetTest, PickerShowsTheLevelsRatioCostAndSpeed) {
  RedundancyPicker picker;
  RepositoryPickRedundancyViewController view(picker);
  EXPECT_EQ(view.amountLabel->text(), QStringLiteral("none"));
  // Without redundancy the size bar is empty and says so.
  EXPECT_EQ(view.sizeLevel->value(), view.sizeLevel->minimum());
  EXPECT_EQ(view.sizeLevel->text(), QStringLiteral("100%"));
  EXPECT_EQ(view.redundancySlider->minimum(), 0);
  EXPECT_EQ(view.redundancySlider->maximum(), 32);
  EXPECT_EQ(view.redundancySlider->tickInterval(), 1);
  EXPECT_EQ(view.redundancySlider->highlightedTicks(), (std::vector<unsigned>{2, 4, 8}));

  // 16 of 32 steps reads as 1:2 and adds half to the size: 150% on the bar, midway between its
  // ends. The slider alone is moved, so the picker's index shows that the view writes to the
  // model.
  view.redundancySlider->setValue(16);  // as dragging does
  EXPECT_EQ(picker.configurationIndex(), 16u);
  EXPECT_EQ(view.amountLabel->text(), QStringLiteral("1:2"));
  EXPECT_EQ(view.sizeLevel->value(), 150);
  EXPECT_EQ(view.sizeLevel->text(), QStringLiteral("150%"));
  EXPECT_EQ(view.sizeLevel->value() - view.sizeLevel->minimum(), (view.sizeLevel->maximum() - view.sizeLevel->minimum()) / 2);
  EXPECT_EQ(view.performanceLevel->value(), 73);

  picker.setConfigurationIndex(11);  // the model moves the slider too
  EXPECT_EQ(view.redundancySlider->value(), 11);
  // The indicator gets worse with the level here: 1 is normal, 5 a warning and 11 critical.
  EXPECT_EQ(view.performanceLevel->property("indicatorState").toString(), QStringLiteral("critical"));
  picker.setConfigurationIndex(5);
  EXPECT_EQ(view.performanceLevel->property("indicatorState").toString(), QStringLiteral("warning"));
  picker.setConfigurationIndex(1);
  EXPECT_EQ(view.amountLabel->text(), QStringLiteral("1:32"));
  EXPECT_EQ(view.performanceLevel->property("indicatorState").toString(), QStringLiteral("normal"));
}

class NewRepositoryPanelFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts);
    setNewRepositoryPanelPresenter(std::make_shared<NewRepositoryPanelDialogPresenter>());
  }
  void TearDown() override {
    setNewRepositoryPanelPresenter(nullptr);
    setAlertPresenter(nullptr);
  }

  // Opens the panel as the menu does; the settings arrive once the dialog ends.
  void prompt(AlertWindow window = nullptr) {
    NewRepositoryPanel::newArchivePrompt(window, "", "Daily", folder.path(),
                                         [this](std::optional<NewRepositorySettings> settings) {
                                           ++calls;
                                           result = std::move(settings);
                                         });
  }

  testing::TemporaryFolder folder;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts = std::make_shared<testing::ScriptedAlertPresenter>();
  // Separates a panel still open (0) from one that was cancelled (1, with an empty result).
  int calls = 0;
  std::optional<NewRepositorySettings> result;
};

TEST_F(NewRepositoryPanelFlowTest, CreateReturnsTheTypedPlaceAndTheChosenLevel) {
  prompt();
  NewRepositoryPanelDialog* panel = shownPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->windowTitle(), QStringLiteral("New Archive"));
  EXPECT_EQ(panel->createButton->text(), QStringLiteral("Create"));
  EXPECT_EQ(panel->location(), folder.at("Daily"));
  EXPECT_EQ(panel->accessory->picker().configurationIndex(), 0u);

  panel->accessory->redundancySlider->setValue(12);
  QTest::mouseClick(panel->createButton, Qt::LeftButton);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(result.has_value());
  // The field says "Daily"; the extension is added to the path after the dialog is confirmed.
  EXPECT_EQ(result->path, folder.at("Daily.varnia"));
  EXPECT_EQ(result->correctionCodeLevel, 12u);
  ASSERT_TRUE(result->settings().has_value());
  EXPECT_EQ(result->settings()->at("CorrectionCodeLevel").intValue(), 12);
}

TEST_F(NewRepositoryPanelFlowTest, CreateNeedsALocationAndCancelReturnsNothing) {
  QWidget window;
  window.show();
  prompt(alertWindowOf(&window));
  NewRepositoryPanelDialog* panel = shownPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->parentWidget(), &window);
  EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
  panel->locationField->clear();
  EXPECT_FALSE(panel->createButton->isEnabled());
  // Each key press changes the text and so emits textChanged, the signal that enables the button
  // again.
  QTest::keyClicks(panel->locationField, QString::fromStdString(folder.at("Other")));
  EXPECT_TRUE(panel->createButton->isEnabled());
  QTest::mouseClick(panel->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  // A cancel is reported too: the callback runs once, without settings.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(result.has_value());
}

TEST_F(NewRepositoryPanelFlowTest, DecliningToReplaceShowsThePanelAgain) {
  // The existing item has the full name, though the field will show just "Daily", so the replace
  // question depends on the extension being added first.
  std::filesystem::create_directories(folder.at("Daily.varnia"));
  alerts->answerWithButton("Cancel");
  prompt();
  NewRepositoryPanelDialog* first = shownPanel();
  ASSERT_NE(first, nullptr);
  QTest::mouseClick(first->createButton, Qt::LeftButton);
  // Declining is no cancel: the caller hears nothing until the second panel ends.
  EXPECT_EQ(calls, 0);
  QApplication::processEvents();  // the first dialog goes
  NewRepositoryPanelDialog* again = shownPanel();
  ASSERT_NE(again, nullptr);
  // The second panel starts from the completed path, extension included, not from the proposed
  // name.
  EXPECT_EQ(again->location(), folder.at("Daily.varnia"));
  alerts->answerWithButton("Replace");
  QTest::mouseClick(again->createButton, Qt::LeftButton);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->replaceConfirmed);
}

}  // namespace
}  // namespace kavrell
