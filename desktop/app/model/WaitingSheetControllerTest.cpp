/*
 * Drives the two waiting sheets, the countdown that closes a document and the wait for a held
 * archive, against real documents with a scripted sheet and a recording window. Time is under the
 * tests' control: timer ticks are fired by hand and pauses are only recorded. Notices sent through
 * the switchboard take effect once the main queue is drained, so the tests drain it before
 * checking results.
 */
#include <gtest/gtest.h>

#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/model/CommandWaitingSheetController.h"
#include "desktop/app/model/RepositoryWaitingSheetController.h"
#include "desktop/app/model/testing/DocumentTestSupport.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/shell/model/testing/ScriptedWaitingSheet.h"
#include "foundation/SwitchboardNotifications.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::RecordingWindow;
using testing::ScriptedWaitingSheet;

// Gives each test its own copy of the sample archive and opens it as a document with a recording
// window. The copy matters because tests hold it, and one deletes its data file, while the sample
// is shared.
class WaitingSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientModelClasses();
    DocumentSpecialOpening::clearForTesting();
    copy = run.at("wanted.varnia");
    testing::copyArchive(testing::sharedSampleHistory().archive(), copy);
  }
  // The document may be null if SetUp stopped early, and some tests have already closed it, so
  // close() has to bear a second call. Draining afterwards runs queued blocks while the fixture's
  // members still exist.
  void TearDown() override {
    if (document) document->close();
    drainMainQueue();
  }
  void openDocument(RepositoryDocumentHooks hooks = {}) {
    // Delayed blocks given to this hook are dropped, so nothing scheduled for later can run in the
    // middle of a test.
    hooks.afterOnMain = [](std::chrono::milliseconds, DispatchBlock) {};
    document = RepositoryDocument::makeWithContentsOfPath(copy, hooks, nullptr);
    ASSERT_NE(document, nullptr);
    window = std::make_shared<RecordingWindow>(document);
    document->addWindowController(window);
  }

  testing::ProgramRun run;
  std::string copy;
  RepositoryDocument::Ref document;
  std::shared_ptr<RecordingWindow> window;
};

// ---- Command-waiting sheet ----

class CommandWaitingTest : public WaitingSheetTest {
 protected:
  void SetUp() override {
    WaitingSheetTest::SetUp();
    openDocument();
    // In place of a timer, the hook keeps the tick block in fire and returns a cancel function
    // that only counts its calls. A test advances one second by calling fire().
    controller = std::make_shared<CommandWaitingSheetController>(
        sheet, [this](std::chrono::seconds interval, DispatchBlock fire) {
          intervals.push_back(interval);
          this->fire = std::move(fire);
          return std::function<void()>([this] { ++cancels; });
        });
  }

  std::shared_ptr<ScriptedWaitingSheet> sheet = std::make_shared<ScriptedWaitingSheet>("closing in %lu seconds");
  std::shared_ptr<CommandWaitingSheetController> controller;
  std::vector<std::chrono::seconds> intervals;
  DispatchBlock fire;
  int cancels = 0;
};

TEST_F(CommandWaitingTest, CountsDownFromFiftyNineAndThenClosesTheDocument) {
  controller->beginSheetForRepositoryController(window);
  EXPECT_EQ(sheet->window(), window.get());
  EXPECT_EQ(intervals, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
  // The sheet shows 59 at once, and 58 ticks then bring it from 58 down to 1, which makes 59
  // texts. The 59th tick ends the countdown without a further text being needed.
  for (int tick = 0; tick < 58; ++tick) fire();
  ASSERT_EQ(sheet->explanations.size(), 59u);
  EXPECT_EQ(sheet->explanations.front(), "closing in 59 seconds");
  EXPECT_EQ(sheet->explanations.back(), "closing in 1 seconds");
  EXPECT_TRUE(sheet->isAttached());
  fire();
  EXPECT_EQ(sheet->ended, std::vector<int>{WaitingSheet::kCountdownEndedCode});
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(document->isClosed());
  EXPECT_FALSE(document->repository()->isOpen());
}

TEST_F(CommandWaitingTest, LeavingOpenKeepsTheArchiveAndClosingNowClosesIt) {
  controller->beginSheetForRepositoryController(window);
  sheet->press(WaitingSheet::kLeaveOpenCode);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(document->isClosed());
  EXPECT_TRUE(document->repository()->isOpen());

  // Shown again: a fresh countdown.
  controller->beginSheetForRepositoryController(window);
  EXPECT_EQ(sheet->explanations.back(), "closing in 59 seconds");
  controller->closeNow();
  EXPECT_TRUE(document->isClosed());
}

TEST_F(CommandWaitingTest, OnlyWaitsForThisArchiveAndNeverTwiceAtOnce) {
  // Clears observers already registered under this prefix, so that the one added next is the only
  // one that can start the sheet through it.
  SwitchboardNotifications::shared()->removeObserversWithPrefix("RepositoryWindow-");
  controller->observeWaitingNotifications(window, "RepositoryWindow-test.waiting");
  auto post = [](const std::string& path) {
    SwitchboardNotifications::shared()->postNotification("RepositoryWaiting", "Repository",
                                                          {{"RepositoryPath", PlistValue(path)}});
    drainMainQueue();
  };
  post(run.at("other.varnia"));
  EXPECT_EQ(sheet->begun, 0);
  post(document->repository()->completePath());
  EXPECT_EQ(sheet->begun, 1);
  fire();
  post(document->repository()->completePath());
  EXPECT_EQ(sheet->begun, 1);
  // The counter runs one below the number on the sheet: 58 when 59 is shown, 57 after one tick. A
  // restarted countdown would not read 57 here.
  EXPECT_EQ(controller->timeRemaining(), 57u) << "the countdown goes on";
  controller->stopObserving();
  // Dismissing the sheet first makes the last check meaningful: with no sheet attached, only the
  // stopped observer can explain why begun stays at 1.
  sheet->press(WaitingSheet::kLeaveOpenCode);
  post(document->repository()->completePath());
  EXPECT_EQ(sheet->begun, 1);
}

// ---- Archive-waiting sheet ----

class RepositoryWaitingTest : public WaitingSheetTest {
 protected:
  void SetUp() override {
    WaitingSheetTest::SetUp();
    // The archive must be held before the document opens it; that is what leaves the document in
    // the peek mode asserted below, with something to wait for.
    held = std::make_unique<testing::HeldArchive>(copy);
    openDocument();
    ASSERT_EQ(document->repository()->preparationMode(), RepositoryDocument::kPropertiesPeekMode);
    RepositoryWaitingSheetController::Hooks hooks;
    hooks.pause = [this](std::chrono::milliseconds delay) { pauses.push_back(delay); };
    controller = std::make_shared<RepositoryWaitingSheetController>(sheet, hooks);
  }

  std::unique_ptr<testing::HeldArchive> held;
  std::shared_ptr<ScriptedWaitingSheet> sheet = std::make_shared<ScriptedWaitingSheet>();
  std::shared_ptr<RepositoryWaitingSheetController> controller;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(RepositoryWaitingTest, OpensTheArchiveByItselfOnceItsHolderLetsGo) {
  controller->beginSheetForRepositoryController(window);
  EXPECT_TRUE(sheet->spinning);
  EXPECT_EQ(controller->windowSpecificNotificationName().rfind("RepositoryWaitingAlert-0x", 0), 0u);
  const std::string path = document->repository()->completePath();

  // Other archives, and modes without shared reading, change nothing.
  controller->didChangeAccessToRepository(run.at("other.varnia"), {2});
  controller->didChangeAccessToRepository(path, {});
  controller->didChangeAccessToRepository(path, {3, 5, 6});
  EXPECT_TRUE(pauses.empty());
  // Shared reading announced while the holder still holds it: busy, keep waiting.
  controller->didChangeAccessToRepository(path, {2});
  // The recorded pause shows that this notice was acted on, unlike the three before it.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
  EXPECT_TRUE(sheet->isAttached());

  // The holder's release is announced through the switchboard and opens the archive.
  held->release();
  drainMainQueue();
  EXPECT_EQ(sheet->ended, std::vector<int>{WaitingSheet::kOpenedCode});
  EXPECT_FALSE(sheet->spinning);
  // The order counts: the window hears that the wait is over before it hears that the archive is
  // open.
  EXPECT_EQ(window->calls, (std::vector<std::string>{"waitForRepositoryOver", "didOpenRepository"}));
  EXPECT_EQ(document->repository()->preparationMode(), RepositoryDocument::kBrowsingMode);
  EXPECT_EQ(document->repository()->accessMode(), RepositoryPackage::kAccessReadShared);
  EXPECT_FALSE(document->isClosed());

  // Nothing listens any more.
  size_t pausesBefore = pauses.size();
  controller->didChangeAccessToRepository(path, {2});
  EXPECT_EQ(pauses.size(), pausesBefore);
}

// Runs both endings on one sheet and controller, so ended gathers codes from both and the second
// half looks at its last entry.
TEST_F(RepositoryWaitingTest, ClosingTheSheetOrAFailureOtherThanBusyClosesTheDocument) {
  controller->beginSheetForRepositoryController(window);
  controller->close();
  EXPECT_EQ(sheet->ended, std::vector<int>{kWaitingSheetStopCode});
  EXPECT_TRUE(document->isClosed());

  // A document whose archive went away while the sheet waited.
  document.reset();
  openDocument();
  controller->beginSheetForRepositoryController(window);
  // The queue is not drained between the release and the removal. Otherwise the release notice
  // would open the archive, as in the test above, while its data file was still there.
  held->release();
  std::filesystem::remove(copy + "/" + RepositoryPackage::kDataFileName);
  controller->didChangeAccessToRepository(document->repository()->completePath(), {2});
  EXPECT_EQ(sheet->ended.back(), kWaitingSheetStopCode);
  EXPECT_TRUE(document->isClosed());
}

}  // namespace
}  // namespace kavrell
