/*
 * Drives the waiting sheet with simulated clicks and key presses, and checks which code each
 * answer gives, who deletes the dialog and what each layout shows. The tests call
 * DialogWaitingSheet and reach through dialog() to the widgets, so a QApplication must exist
 * before they run. Callbacks run inside the simulated click or key press, so results can be
 * checked straight after it without waiting on an event loop.
 */
#include "desktop/shell/views/WaitingSheetDialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <vector>

namespace kavrell {
namespace {

struct Case {
  WaitingSheetDialog::Layout layout;
  bool second;  // press the second button
  int code;
};

TEST(WaitingSheetDialogWidgetTest, ButtonsAndEscapeEndTheSheetOnceWithTheirCodes) {
  const Case cases[] = {
      {WaitingSheetDialog::Layout::CommandWaiting, false, WaitingSheet::kLeaveOpenCode},
      {WaitingSheetDialog::Layout::CommandWaiting, true, WaitingSheet::kCloseNowCode},
      {WaitingSheetDialog::Layout::RepositoryBusy, false, kWaitingSheetStopCode},
  };
  for (const Case& c : cases) {
    QMainWindow window;
    window.show();
    DialogWaitingSheet sheet(c.layout);
    std::vector<int> codes;
    sheet.begin(&window, [&codes](int code) { codes.push_back(code); });
    WaitingSheetDialog* dialog = sheet.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    QTest::mouseClick(c.second ? dialog->secondButton() : dialog->firstButton(), Qt::LeftButton);
    // A second callback would append 99 and break the one-element comparison below.
    sheet.end(99);  // a second end does nothing
    EXPECT_EQ(codes, std::vector<int>{c.code});
    EXPECT_FALSE(dialog->isVisible());

    // Reused on the same window: it opens again, and Escape answers as the first button.
    sheet.begin(&window, [&codes](int code) { codes.push_back(code); });
    EXPECT_EQ(sheet.dialog(), dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Where the case pressed Close Now (0), Escape must give the other code, Leave Open (2). In
    // the other cases the first button's code is c.code itself.
    EXPECT_EQ(codes.back(), c.second ? WaitingSheet::kLeaveOpenCode : c.code);
  }
}

TEST(WaitingSheetDialogWidgetTest, TheWindowOwnsTheDialogAndMayGoFirst) {
  DialogWaitingSheet sheet(WaitingSheetDialog::Layout::RepositoryBusy);
  {
    QMainWindow window;
    window.show();
    sheet.begin(&window, [](int) {});
    EXPECT_TRUE(sheet.isAttached());
  }
  // Destroying the window deleted its child dialog, and the QPointer became null with it.
  EXPECT_EQ(sheet.dialog(), nullptr);
  sheet.setSpinning(true);
  sheet.setExplanation("gone");
  // The sheet is still attached here, since losing the dialog does not end it. end() has to skip
  // the hide and still clear the flag.
  sheet.end(kWaitingSheetStopCode);
  EXPECT_FALSE(sheet.isAttached());
}

TEST(WaitingSheetDialogWidgetTest, ShowsTheCountdownAndTheBusyIndicator) {
  QMainWindow window;
  DialogWaitingSheet command(WaitingSheetDialog::Layout::CommandWaiting);
  command.begin(&window, [](int) {});
  EXPECT_EQ(command.dialog()->firstButton()->text(), QStringLiteral("Leave Open"));
  EXPECT_EQ(command.dialog()->secondButton()->text(), QStringLiteral("Close Now"));
  EXPECT_EQ(command.dialog()->spinner(), nullptr);
  // explanationFormat() still has the slot for the count; fillCount() puts 59 in it before the
  // text reaches the label.
  command.setExplanation(WaitingSheet::fillCount(command.explanationFormat(), 59));
  EXPECT_TRUE(command.dialog()->explanationLabel()->text().contains(QStringLiteral(" 59 seconds")));

  DialogWaitingSheet busy(WaitingSheetDialog::Layout::RepositoryBusy);
  busy.begin(&window, [](int) {});
  EXPECT_EQ(busy.dialog()->firstButton()->text(), QStringLiteral("Close"));
  EXPECT_EQ(busy.dialog()->secondButton(), nullptr);
  busy.setSpinning(true);
  EXPECT_EQ(busy.dialog()->spinner()->maximum(), 0);  // busy animation
  busy.setSpinning(false);
  EXPECT_EQ(busy.dialog()->spinner()->maximum(), 1);
}

}  // namespace
}  // namespace kavrell
