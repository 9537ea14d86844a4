#include "desktop/shell/views/ProgressSheetDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/FileProgressManager.h"
#include "desktop/shell/model/IndexProgressManager.h"
#include "desktop/shell/model/ProgressSheetLayouts.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/views/ProgressStopCloseButton.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/testing/StandInCommand.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

// A sheet on a window for a manager of the layout, begun as the launcher begins it.
struct SheetRun {
  // The hooks must be complete before setHooks, and the command connected before runCommand. The
  // tests read dialog() right after construction, so the sheet has to go up within this body.
  explicit SheetRun(const std::string& layout, bool monitorCanShow = false)
      : manager(makeProgressManagerForLayout(layout)) {
    window.show();
    ExclusiveProgressManager::Hooks hooks;
    // Records the action code of each end: the tests expect 1 when the command ends and 2 when
    // Close is clicked.
    hooks.sheetDidEnd = [this](long action) { ended.push_back(action); };
    hooks.canMonitorCommand = [monitorCanShow](const std::string&) { return monitorCanShow; };
    DialogProgressSheet::attach(hooks, manager, layout, &window);
    manager->setHooks(hooks);
    manager->connectToCommand(CommandInNewThread::make(command));
    manager->runCommand();
  }
  // Runs while the members still exist; ended, declared last, is the first of them to be
  // destroyed.
  ~SheetRun() { manager->disconnect(); }
  ProgressSheetDialog* dialog() const { return window.findChild<ProgressSheetDialog*>(); }
  // Runs what the manager queued and waits for the sheet's throttled refresh.
  void settle() {
    // The manager's queued work comes first, since it may schedule the refresh that the event loop
    // then runs.
    drainMainQueue();
    QApplication::processEvents();
    // The wait may delete a sheet that ended.
    QPointer<ProgressSheetDialog> shown = dialog();
    EXPECT_TRUE(QTest::qWaitFor([shown] { return !shown || !shown->refreshPending(); }, 10000));
    // Delivers the deleteLater of an ended sheet. The wait above may return at once without doing
    // so, and dialog() would still find the hidden sheet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  QMainWindow window;
  std::shared_ptr<testing::StandInCommand> command = std::make_shared<testing::StandInCommand>();
  std::shared_ptr<ExclusiveProgressManager> manager;
  std::vector<long> ended;
};

// Each case sends its layout's own keys first and then the shared time and range. The index case
// leaves out the folder count and expects "0" for it.
TEST(ProgressSheetDialogWidgetTest, EachLayoutShowsItsFieldsAsTheCommandReports) {
  struct Case {
    const char* layout;
    PlistDictionary update;
    std::vector<std::pair<std::string, QString>> fields;
  };
  const std::vector<Case> cases = {
      {"FileProgress", {{"items", 2}, {"bytes", 1024}, {"rate", 2048}},
       {{FileProgressManager::kItemCountField, "2 items"},
        {FileProgressManager::kByteCountField, "1 KB"},
        {FileProgressManager::kRateField, "2 KB/min"}}},
      {"IndexProgress", {{"files", 1500}, {"layers", 3}},
       {{IndexProgressManager::kFileCountField, "1,500"},
        {IndexProgressManager::kLayerCountField, "3"},
        {IndexProgressManager::kFolderCountField, "0"}}},
      {"CompactProgress", {{"bytes", 1024}, {"moved", 0}}, {{"dataField", "1 KB"}, {"movedField", "Zero KB"}}},
      {"SimpleProgress", {{"task", "Merging"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    SheetRun run(c.layout);
    ProgressSheetDialog* dialog = run.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->titleField()->text(), "Verify");
    EXPECT_EQ(dialog->thermometer()->maximum(), 0);  // indeterminate until a range comes
    run.manager->commandProgressDidUpdate(c.update);
    // 61 seconds read as 01:01. Value 1 of 4 is a fraction of 0.25, so the bar stands at 2500 and
    // four times that is its maximum of 10000.
    run.manager->commandProgressDidUpdate({{"time", 61}, {"max", 4}, {"value", 1}});
    run.settle();
    for (const auto& [outlet, text] : c.fields) {
      ASSERT_NE(dialog->field(outlet), nullptr) << outlet;
      EXPECT_EQ(dialog->field(outlet)->text(), text) << outlet;
    }
    EXPECT_EQ(dialog->runTimeField()->text(), "01:01");
    EXPECT_EQ(dialog->thermometer()->value() * 4, dialog->thermometer()->maximum());
    run.manager->commandDidStopWithException(std::nullopt);
    run.settle();
    EXPECT_EQ(run.ended, std::vector<long>{1});
    EXPECT_EQ(run.dialog(), nullptr);  // gone once the command ended
  }
}

// Both inputs end in the same signal, because reject clicks the button. Cancelling is only a
// request: the button goes disabled, but the sheet stays and no end is recorded.
TEST(ProgressSheetDialogWidgetTest, StopAndEscapeAskTheCommandToCancelAndTheSheetWaitsForItsEnd) {
  for (bool escape : {false, true}) {
    SheetRun run("SimpleProgress");
    ProgressSheetDialog* dialog = run.dialog();
    ASSERT_NE(dialog, nullptr);
    if (escape) QTest::keyClick(dialog, Qt::Key_Escape);
    else QTest::mouseClick(dialog->stopButton(), Qt::LeftButton);
    run.settle();
    EXPECT_EQ(run.command->messages().back().name, "cancelFrom");
    EXPECT_FALSE(dialog->stopButton()->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(run.ended.empty());
  }
}

TEST(ProgressSheetDialogWidgetTest, AltTurnsStopIntoCloseOnlyWhenTheMonitorCanShowTheCommand) {
  for (bool monitorCanShow : {false, true}) {
    SCOPED_TRACE(monitorCanShow);
    SheetRun run("SimpleProgress", monitorCanShow);
    ProgressSheetDialog* dialog = run.dialog();
    ASSERT_NE(dialog, nullptr);
    // Posts what ProgressPanel would publish for an Alt press. No settle comes before it, so the
    // refresh in the dialog's constructor must already have told the button whether closing is
    // offered.
    NotificationCenter::defaultCenter().post(ProgressStopCloseButton::kModifierFlagsChanged, dialog,
                                             {{ProgressStopCloseButton::kModifierFlagsKey, int64_t(Qt::AltModifier)}});
    EXPECT_EQ(dialog->stopButton()->text(), monitorCanShow ? "Close" : "Stop");
    QTest::mouseClick(dialog->stopButton(), Qt::LeftButton);
    run.settle();
    if (monitorCanShow) {
      EXPECT_EQ(run.ended, std::vector<long>{2});  // the window closes, the command goes on
    } else {
      // With closing not offered, Alt leaves the Stop form in place and the click still cancels.
      EXPECT_EQ(run.command->messages().back().name, "cancelFrom");
      EXPECT_TRUE(run.ended.empty());
    }
  }
}

TEST(ProgressSheetDialogWidgetTest, ABurstOfUpdatesIsShownInOneRefresh) {
  SheetRun run("FileProgress");
  ProgressSheetDialog* dialog = run.dialog();
  ASSERT_NE(dialog, nullptr);
  // Uses up the refreshes left from opening, so that the count taken next is a steady base.
  run.settle();
  const int before = dialog->refreshCount();
  // The loop never returns to the event loop, so the first scheduled refresh is still pending when
  // later changes come. The single refresh then shows the last state, 200 items.
  for (int i = 1; i <= 200; ++i) run.manager->commandProgressDidUpdate({{"items", i}, {"time", i}});
  run.settle();
  EXPECT_EQ(dialog->refreshCount(), before + 1);
  EXPECT_EQ(dialog->field(FileProgressManager::kItemCountField)->text(), "200 items");
}

}  // namespace
}  // namespace kavrell
