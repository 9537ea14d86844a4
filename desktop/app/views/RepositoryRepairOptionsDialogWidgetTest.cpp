/*
 * Drives the repair options dialog on its own and through its presenter. The first test checks
 * that the selected tab and correction mode keep the button title, explanation and returned values
 * in step. The second runs the sheet on a real window and checks what reaches the controller.
 */
#include "desktop/app/views/RepositoryRepairOptionsDialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace kavrell {
namespace {

using Controller = RepositoryRepairOptionsController;

TEST(RepositoryRepairOptionsDialogWidgetTest, TheTabIsTheActionAndTitlesTheButton) {
  Controller::Values values;
  values.repairAction = Controller::kActionRecover;
  values.repairCorrectionMode = 2;
  RepositoryRepairOptionsDialog dialog(values);
  EXPECT_EQ(dialog.tabView()->currentIndex(), 2);
  EXPECT_EQ(dialog.actionButton()->text(), "Recover");
  EXPECT_TRUE(dialog.actionButton()->isDefault());
  dialog.tabView()->setCurrentIndex(0);
  EXPECT_EQ(dialog.actionButton()->text(), "Reindex");
  dialog.tabView()->setCurrentIndex(1);
  EXPECT_EQ(dialog.actionButton()->text(), "Repair");
  EXPECT_EQ(dialog.correctionText()->text().toStdString(), Controller::correctionText(2));
  // Row 2 is mode 3, for the explanation as well as for the returned values.
  dialog.correctionModePopUp()->setCurrentIndex(2);
  EXPECT_EQ(dialog.correctionText()->text().toStdString(), Controller::correctionText(3));
  EXPECT_EQ(dialog.values().repairCorrectionMode, 3);
  EXPECT_EQ(dialog.values().repairAction, 1);
}

TEST(RepositoryRepairOptionsDialogWidgetTest, TheActionButtonKeepsTheValuesAndCancelDropsThem) {
  QMainWindow window;
  window.show();
  auto controller = Controller::make({});
  RepositoryRepairOptionsDialogPresenter presenter;
  // Cancel goes first because it must leave the controller's initial action 1 in place; the
  // confirming pass then changes it to 2.
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    std::vector<long> codes;
    presenter.beginSheet(&window, *controller, [&](long code) { codes.push_back(code); });
    auto* dialog = window.findChild<RepositoryRepairOptionsDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->tabView()->setCurrentIndex(2);
    dialog->ignoreCorrectionDataBox()->setChecked(true);
    QTest::mouseClick(confirm ? dialog->actionButton() : dialog->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(codes, std::vector<long>{confirm ? 1 : 0});
    EXPECT_EQ(controller->values().repairAction, confirm ? 2 : 1);
    // Ignoring the redundant data gives mode 3; the cancelled tick leaves it at 4.
    EXPECT_EQ(controller->recoverCorrectionMode(), confirm ? 3 : 4);
    // The closed dialog is only queued for deletion. Without this, findChild in the next pass
    // could return the old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace kavrell
