#include "desktop/shell/views/WaitingSheetDialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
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
    WaitingSheetDialog sheet(c.layout);
    std::vector<int> codes;
    sheet.begin(&window, [&codes](int code) { codes.push_back(code); });
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.parentWidget(), &window);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    QTest::mouseClick(c.second ? sheet.secondButton() : sheet.firstButton(), Qt::LeftButton);
    sheet.end(99);  // a second end does nothing
    EXPECT_EQ(codes, std::vector<int>{c.code});
    EXPECT_FALSE(sheet.isVisible());

    // Reused: it opens again, and Escape answers as the first button.
    sheet.begin(&window, [&codes](int code) { codes.push_back(code); });
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(codes.back(), c.second ? WaitingSheet::kLeaveOpenCode : c.code);
  }
}

TEST(WaitingSheetDialogWidgetTest, ShowsTheCountdownAndTheBusyIndicator) {
  WaitingSheetDialog command(WaitingSheetDialog::Layout::CommandWaiting);
  EXPECT_EQ(command.firstButton()->text(), QStringLiteral("Leave Open"));
  EXPECT_EQ(command.secondButton()->text(), QStringLiteral("Close Now"));
  EXPECT_EQ(command.spinner(), nullptr);
  command.setExplanation(WaitingSheet::fillCount(command.explanationFormat(), 59));
  EXPECT_TRUE(command.explanationLabel()->text().contains(QStringLiteral(" 59 seconds")));

  WaitingSheetDialog busy(WaitingSheetDialog::Layout::RepositoryBusy);
  EXPECT_EQ(busy.firstButton()->text(), QStringLiteral("Close"));
  EXPECT_EQ(busy.secondButton(), nullptr);
  busy.setSpinning(true);
  EXPECT_EQ(busy.spinner()->maximum(), 0);  // busy animation
  busy.setSpinning(false);
  EXPECT_EQ(busy.spinner()->maximum(), 1);
}

}  // namespace
}  // namespace kavrell
