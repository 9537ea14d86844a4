/*
 * The tests drive the sheet through a real controller whose volume facts are fixed and whose
 * checker is a shell script in a temporary folder. The controller opens its sheet through the
 * registered presenter, and each test fetches the dialog with dialogOf() and sends it clicks or
 * keys. One test runs the checker to its end and continues; the other cancels with Escape, then
 * lets the controller go while a second sheet is open.
 */
#include "desktop/shell/views/RepairVolumeDialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class RepairVolumeDialogWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { setRepairVolumeSheetPresenter(presenter_); }
  // The registration is shared by the process, so it must not reach the next test.
  void TearDown() override { setRepairVolumeSheetPresenter(nullptr); }

  // A controller on a btrfs volume whose checker is the stand-in script.
  std::shared_ptr<RepairVolumeController> make(const std::string& body) {
    const std::string checker = folder_.path() + "/checker";
    // The body follows the interpreter line, so each test chooses the checker's output and exit
    // status.
    testing::writeFile(checker, "#!/bin/sh\n" + body);
    ::chmod(checker.c_str(), 0755);
    auto hooks = RepairVolumeController::defaultHooks();
    hooks.volumeForPath = [](const std::string&) {
      return std::optional<RepairVolumeController::VolumeFacts>({"/mnt/disk", "btrfs", true, true});
    };
    // The mode is ignored: verifying and repairing would both run the same script.
    hooks.invocation = [checker](const RepairVolumeController::VolumeFacts&, VolumeCheck::Mode) {
      return std::optional<VolumeCheck::Invocation>({checker, {}});
    };
    return RepairVolumeController::make(hooks);
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<RepairVolumeDialogPresenter> presenter_ = std::make_shared<RepairVolumeDialogPresenter>();
};

TEST_F(RepairVolumeDialogWidgetTest, TheSheetShowsTheCheckersOutputAndContinues) {
  QMainWindow window;
  window.show();
  auto controller = make("echo checking\necho 'bad extent' >&2\nexit 1\n");
  std::vector<bool> finished;
  controller->beginSheet("/mnt/disk/Backups.varnia", &window, [&](bool goOn) { finished.push_back(goOn); });
  RepairVolumeDialog* dialog = presenter_->dialogOf(*controller);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->titleLabel()->text().toStdString(), "Check volume containing “Backups.varnia”");
  EXPECT_TRUE(dialog->proseLabel()->isVisible());
  EXPECT_FALSE(dialog->outputView()->isVisible());

  QTest::mouseClick(dialog->verifyButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog->verifyButton()->isEnabled());
  EXPECT_FALSE(dialog->continueButton()->isEnabled());
  // No event loop runs in the test, so each round pumps Qt's events and the main queue by hand.
  // The sixty seconds are a ceiling; the wait ends as soon as the checker has stopped.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        drainMainQueue();
        return !controller->running();
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(dialog->outputView()->isVisible());
  EXPECT_FALSE(dialog->proseLabel()->isVisible());
  const QTextDocument* text = dialog->outputView()->document();
  EXPECT_EQ(text->toPlainText().toStdString().find("checking"), 0u);
  // The error line is red, the output line is not.
  const QTextBlock error = text->findBlock(int(text->toPlainText().indexOf("bad extent")));
  EXPECT_EQ(error.begin().fragment().charFormat().foreground().color(), QColor(Qt::red));
  EXPECT_NE(text->firstBlock().begin().fragment().charFormat().foreground().color(), QColor(Qt::red));
  EXPECT_TRUE(dialog->repairButton()->isEnabled());

  QTest::mouseClick(dialog->continueButton(), Qt::LeftButton);
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_EQ(presenter_->dialogOf(*controller), nullptr);
  // The raw pointer is still valid here because endSheet() uses deleteLater() and control has not
  // returned to an event loop.
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(RepairVolumeDialogWidgetTest, EscapeCancelsTheRepairAndTheControllerMayGoFirst) {
  QMainWindow window;
  window.show();
  auto controller = make("exit 0\n");
  std::vector<bool> finished;
  controller->beginSheet("/mnt/disk/Backups.varnia", &window, [&](bool goOn) { finished.push_back(goOn); });
  QPointer<RepairVolumeDialog> dialog = presenter_->dialogOf(*controller);
  ASSERT_TRUE(dialog);
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(finished, std::vector<bool>{false});

  controller->beginSheet("/mnt/disk/Backups.varnia", &window, [](bool) {});
  dialog = presenter_->dialogOf(*controller);
  // The dialog's weak pointer does not keep the controller alive, so the click below finds nothing
  // to lock and send() returns quietly.
  controller.reset();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(dialog->continueButton(), Qt::LeftButton);  // nothing to drive any more
}

}  // namespace
}  // namespace kavrell
