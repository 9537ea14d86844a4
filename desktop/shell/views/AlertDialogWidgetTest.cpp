/*
 * Drives AlertDialog and its presenter with real widgets and simulated input, checking what the
 * user sees and which response comes back. A modal run blocks the test inside its own event loop,
 * so a test first hands its clicks or keys to onceShown and then calls runModal, whose return
 * value it compares. The sheet test needs no such helper, because beginSheet returns while the
 * dialog is still open. The presenter tests share nothing but the application object, and most
 * requests come from one builder.
 */
#include "desktop/shell/views/AlertDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <optional>

#include "desktop/shell/views/MainQueueBinding.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// None of the three buttons is given a response, so they answer by position: first, second and
// third button return. The modal tests rely on "Continue" being second and "Cancel" third.
AlertRequest authorizationRequest() {
  AlertRequest request;
  request.messageText = "Kavrell Authorization";
  request.informativeText = "To authorize now, choose Authorize.";
  request.showsSuppressionButton = true;
  request.addButton("Authorize\u2026").addButton("Continue").addButton("Cancel");
  return request;
}

// Runs the action on the first alert dialog once it is shown (inside its loop).
void onceShown(std::function<void(AlertDialog&)> action) {
  // Must be called before runModal. The timer can fire only while an event loop runs, which here
  // is the dialog's own loop, and it keeps polling every millisecond until a visible AlertDialog
  // turns up.
  auto* timer = new QTimer(qApp);  // the application deletes it at the latest
  QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<AlertDialog*>(widget);
      if (dialog != nullptr && dialog->isVisible()) {
        // Stopped before the action runs, because the action may process events or end the dialog,
        // and a further tick would run it twice. The deletion is deferred since this code is
        // called from the timer's own signal.
        timer->stop();
        timer->deleteLater();
        action(*dialog);
        // Leaves the loop at once, as the action may have closed the dialog and the widget list
        // was taken before that.
        return;
      }
    }
  });
  timer->start(1);
}

TEST(AlertDialogWidgetTest, ShowsTextsAndButtonsInTheRequestsOrder) {
  AlertDialog dialog(authorizationRequest());
  EXPECT_EQ(dialog.findChild<QLabel*>("message")->text(), QStringLiteral("Kavrell Authorization"));
  EXPECT_EQ(dialog.findChild<QLabel*>("informative")->text(), QStringLiteral("To authorize now, choose Authorize."));
  ASSERT_EQ(dialog.buttons().size(), 3u);
  EXPECT_EQ(dialog.buttons()[0]->text(), QString::fromUtf8("Authorize\u2026"));
  EXPECT_EQ(dialog.buttons()[1]->text(), QStringLiteral("Continue"));
  EXPECT_EQ(dialog.buttons()[2]->text(), QStringLiteral("Cancel"));
  EXPECT_TRUE(dialog.buttons()[0]->isDefault());
  // Positions mean something only after the layout has run, which showing the dialog brings about.
  dialog.show();
  // Laid out left to right in that order.
  EXPECT_LT(dialog.buttons()[0]->x(), dialog.buttons()[1]->x());
  EXPECT_LT(dialog.buttons()[1]->x(), dialog.buttons()[2]->x());
  EXPECT_TRUE(dialog.findChild<QCheckBox*>() != nullptr);
}

TEST(AlertDialogWidgetTest, AccessoryTextShowsEveryLine) {
  AlertRequest request;
  request.messageText = "New Feature";
  // Paragraphs separated by carriage returns, as upgrade notes are written.
  std::string text;
  // Each of the six paragraphs ends in two carriage returns, giving 6 x 2 = 12 line breaks before
  // "Last line.". The accessory must show each of them as a newline, hence the count of 12 below.
  for (int i = 0; i < 6; ++i)
    text += "Paragraph " + std::to_string(i) + " says something long enough to wrap over more than one line.\r\r";
  request.accessoryText = text + "Last line.";
  AlertDialog dialog(request);
  dialog.show();
  QApplication::processEvents();
  auto* accessory = dialog.findChild<QPlainTextEdit*>("accessory");
  ASSERT_NE(accessory, nullptr);
  EXPECT_EQ(accessory->toPlainText().count(QLatin1Char('\n')), 12);
  // Nothing to scroll to: the last line is in view.
  EXPECT_EQ(accessory->verticalScrollBar()->maximum(), 0);
}

TEST(AlertDialogWidgetTest, ModalRunAnswersTheClickedButtonAndTheCheckBox) {
  AlertDialogPresenter presenter;
  AlertRequest request = authorizationRequest();
  onceShown([](AlertDialog& dialog) {
    // The check box is clicked first, since the button click ends the dialog. Its state comes back
    // through the request, which runModal takes by reference.
    QTest::mouseClick(dialog.findChild<QCheckBox*>(), Qt::LeftButton);
    QTest::mouseClick(dialog.buttons()[1], Qt::LeftButton);
  });
  EXPECT_EQ(presenter.runModal(request), kAlertSecondButtonReturn);
  EXPECT_TRUE(request.suppressionChecked);
}

TEST(AlertDialogWidgetTest, EscapeAnswersCancelOnlyWhenThereIsOne) {
  AlertDialogPresenter presenter;
  AlertRequest withCancel = authorizationRequest();
  // Escape has to answer as the "Cancel" button would, and that is the third button here.
  onceShown([](AlertDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
  EXPECT_EQ(presenter.runModal(withCancel), kAlertThirdButtonReturn);

  AlertRequest without;
  without.messageText = "Some services (Scheduler) are not responding.";
  // This button carries its own response, 1, so the run must return that number and not one
  // derived from its position.
  without.addButton("OK", 1);
  onceShown([](AlertDialog& dialog) {
    QTest::keyClick(&dialog, Qt::Key_Escape);
    // Checked inside the dialog's loop: Escape found no "Cancel" and left the dialog open. Return
    // then presses the default button, without which the run would not end.
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Return);  // the default button
  });
  EXPECT_EQ(presenter.runModal(without), 1);
}

TEST(AlertDialogWidgetTest, AbortFromAnotherThreadEndsTheModalRun) {
  MainQueueBinding binding;
  AlertDialogPresenter presenter;
  AlertRequest request = authorizationRequest();
  // The join holds up the GUI thread until abortModal has returned, so abortModal must not wait
  // for the GUI thread. The abort can take effect only once the dialog's loop runs again.
  onceShown([&](AlertDialog&) { std::thread([&] { presenter.abortModal(); }).join(); });
  EXPECT_EQ(presenter.runModal(request), kAlertAbortResponse);
}

TEST(AlertDialogWidgetTest, SheetIsWindowModalAndCallsTheHandler) {
  QWidget window;
  window.show();
  AlertDialogPresenter presenter;
  std::optional<long> answered;
  presenter.beginSheet(alertWindowOf(&window), authorizationRequest(), [&](long response) { answered = response; });
  // The dialog is found as a descendant of the window, which shows that the sheet was parented to
  // it.
  auto* dialog = window.findChild<AlertDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(answered.has_value());  // open() returned at once
  QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
  // No events are processed after the click, so the handler has to have run within it.
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, kAlertFirstButtonReturn);
}

}  // namespace
}  // namespace kavrell
