/*
 * Drives a RepositoryWindowController through its public calls and compares what it asks of its
 * surroundings with an ordered list of strings. The fixture's make() builds the controller on fake
 * hooks, and the window, the document hooks and the sheet factories share one calls_ list, so the
 * order between them is tested too. Some document hooks call back into the controller, which
 * closes the loop a real document would close. Blocks put on the main queue run when a test calls
 * drainMainQueue(), so expectations on deferred work come after it. Tests usually clear calls_
 * after set-up, leaving only the effect of the step in question.
 */
#include "desktop/app/views/RepositoryWindowController.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/RepositoryProgressWindowController.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/shell/model/RepairVolumeController.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "ipc/CommandOnXPCConnection.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Calls = std::vector<std::string>;

// A window that records what the controller asks of it.
class RecordingWindow : public RepositoryWindowSurface {
 public:
  explicit RecordingWindow(Calls& calls) : calls_(calls) {}
  void didOpenRepository() override { calls_.push_back("window.open"); }
  void willCloseRepository() override { calls_.push_back("window.close"); }
  bool hasSavedViewState() const override { return savedState; }
  void setShouldCascade(bool cascade) override { calls_.push_back(cascade ? "cascade" : "no-cascade"); }
  void setAutodisplay(bool on) override { calls_.push_back(on ? "display" : "no-display"); }
  // Only notes the request and does not answer with windowWillClose, so a test can go on using the
  // controller after an end code that closes the window.
  void closeWindow() override { calls_.push_back("window.closeWindow"); }
  bool savedState = false;

 private:
  Calls& calls_;
};

// Notes its name at each begin() and then reports itself shown for good. Nothing sets shown_ back,
// so a second begin() would appear as a second entry in the list.
class CountingSheet : public RepositoryWindowSheet {
 public:
  CountingSheet(Calls& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  bool isShown() const override { return shown_; }
  void begin() override {
    shown_ = true;
    calls_.push_back(name_);
  }

 private:
  Calls& calls_;
  std::string name_;
  bool shown_ = false;
};

// A sheet that runs nothing and never reports an end; tests call progressWindowDidEnd themselves.
// It keeps the base answer of false for commandFailedToStart.
class NamedProgressSheet : public RepositoryProgressSheet {
 public:
  void connectToCommand(std::shared_ptr<CommandOnXPCConnection>) override {}
  void runCommand() override {}
};

class RepositoryWindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    presenter_ = std::make_shared<testing::ScriptedAlertPresenter>();
    setAlertPresenter(presenter_);
  }
  // The order matters: the window closes while controller_ is still set, since the document hooks
  // go through that pointer. The queue is drained after the release so that blocks left over run
  // while the members they may reach still exist. The archive is closed last, when the controller
  // no longer browses it.
  void TearDown() override {
    if (controller_) controller_->windowWillClose();
    controller_.reset();
    drainMainQueue();
    setAlertPresenter(nullptr);
    if (archive_) archive_->close();
  }

  // A controller whose document hooks note their calls; `open` opens the sample archive.
  std::shared_ptr<RepositoryWindowController> make(bool open) {
    if (open) {
      registerClientClasses();
      archive_ = testing::openArchiveForBrowsing(testing::sharedSampleHistory().archive());
    }
    RepositoryWindowController::Document document;
    // Reads archive_ at each call, so it answers null after make(false) and follows a later reset.
    document.repository = [this] { return archive_; };
    document.reopenRepository = [this] { calls_.push_back("reopen"); };
    // Notes itself before relaying, which is why "closeRepository" stands ahead of "window.close"
    // in the expected lists.
    document.closeRepository = [this] {
      calls_.push_back("closeRepository");
      controller_->willCloseRepository();
    };
    document.close = [this] { calls_.push_back("close"); };
    // "prepare" is noted before the possible throw, so it appears in both outcomes: followed by
    // "window.open" on success, or by the presented error when failPrepare_ is set.
    document.prepareForBrowsing = [this] {
      calls_.push_back("prepare");
      if (failPrepare_) throw KLException("Repository", "still busy");
      controller_->didOpenRepository(archive_);
    };
    // Carries the exception's reason in the domain, the one field presentError notes: "still busy"
    // comes out as "error:still busy".
    document.openError = [](const KLException& e) {
      ErrorValue error;
      error.domain = e.reason();
      return std::optional<ErrorValue>(error);
    };
    document.presentError = [this](const ErrorValue& error, AlertWindow) { calls_.push_back("error:" + error.domain); };
    RepositoryWindowController::Sheets sheets;
    sheets.repositoryWaiting = [this](RepositoryWindowController&) {
      return std::make_unique<CountingSheet>(calls_, "busy-sheet");
    };
    sheets.commandWaiting = [this](RepositoryWindowController&) {
      return std::make_unique<CountingSheet>(calls_, "waiting-sheet");
    };
    sheets.progress = [this](RepositoryWindowController& controller,
                             const std::string& interface) -> std::shared_ptr<RepositoryProgressSheet> {
      calls_.push_back("progress:" + interface);
      if (realSheets_) return RepositoryProgressWindowController::make(controller, interface);
      return std::make_shared<NamedProgressSheet>();
    };
    // Starts from empty services instead of defaultServices(), so the switchboard and the
    // installation check stay unset, and notifications go through the fixture's own center.
    RepositoryWindowController::Services services;
    services.defaultCenter = &center_;
    // No delay, so the ping after "Wait" does not hold a test up for the default second.
    services.waitPingDelay = std::chrono::milliseconds(0);
    // A connection to no engine: made, never reached (the fake sheets send nothing).
    services.connectCommand = [this](const std::string& name) {
      if (launchFailure_) throw *launchFailure_;
      return CommandOnXPCConnection::make(name, nullptr, "test.no-engine",
                                          [](const std::string&) -> std::shared_ptr<SocketEndpoint> { return nullptr; });
    };
    controller_ = RepositoryWindowController::make(document, sheets, services);
    // Attached before any windowDidLoad(), which make() leaves to the test, because loading
    // already calls the window.
    controller_->attachWindow(&window_);
    return controller_;
  }

  // Must stay declared before window_, which is initialised with a reference to it.
  Calls calls_;
  RecordingWindow window_{calls_};
  NotificationCenter center_;
  std::shared_ptr<testing::ScriptedAlertPresenter> presenter_;
  RepositoryPackage::Ref archive_;
  std::shared_ptr<RepositoryWindowController> controller_;
  bool failPrepare_ = false;
  // The launcher's sheets are the client's own, and a launch fails with this.
  bool realSheets_ = false;
  std::optional<KLException> launchFailure_;
};

// The archive is open before the window loads, so windowDidLoad() itself has to relay the opening;
// the cascade choice comes before it.
TEST_F(RepositoryWindowControllerTest, RelaysOpeningAndClosingInOrderOnlyWhileOpen) {
  auto controller = make(true);
  window_.savedState = true;
  controller->windowDidLoad();
  EXPECT_TRUE(controller->dataModel()->isOpen());
  EXPECT_EQ(controller->dataModel()->viewCriteria(), controller->viewCriteria());
  EXPECT_EQ(calls_, (Calls{"no-cascade", "window.open"}));

  calls_.clear();
  controller->willCloseRepository();
  controller->willCloseRepository();  // closed already: nothing more
  EXPECT_EQ(calls_, (Calls{"window.close"}));
  EXPECT_FALSE(controller->dataModel()->isOpen());
}

TEST_F(RepositoryWindowControllerTest, WindowWithoutSavedStateCascadesAndClosedArchiveWaits) {
  auto controller = make(false);
  controller->windowDidLoad();
  // With no saved state the controller makes no cascade call at all, and with no open archive
  // there is no "window.open" either.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(controller->dataModel()->isOpen());
}

// Sheets that go straight on: the volume check continues, the options keep their preset.
class ContinuingVolumeSheet : public RepairVolumeSheetPresenter {
 public:
  // Continues at once from inside beginSheet, so the repair goes on without a user's choice.
  void beginSheet(AlertWindow, RepairVolumeController& controller) override { controller.repairArchive(); }
  void endSheet(RepairVolumeController&) override {}
};
class ConfirmingOptionsSheet : public RepositoryRepairOptionsSheetPresenter {
 public:
  void beginSheet(AlertWindow, RepositoryRepairOptionsController&, std::function<void(long)> done) override {
    // Reports code 1 synchronously, which lets the repair go on to its launch.
    done(1);
  }
};

// Each case launches a fresh "verify" sheet, ends it with one action code and compares the
// effects. Code 3, for instance, must drop the verify sheet and launch another, giving
// "progress:IndexProgress", while 0, 1000 and -1000 must leave the list empty.
TEST_F(RepositoryWindowControllerTest, ProgressSheetEndCodes) {
  setRepairVolumeSheetPresenter(std::make_shared<ContinuingVolumeSheet>());
  setRepositoryRepairOptionsSheetPresenter(std::make_shared<ConfirmingOptionsSheet>());
  struct Case {
    long action;
    Calls effect;
  };
  const Case cases[] = {{1, {"reopen"}},
                        {5, {"reopen"}},
                        {2, {"window.closeWindow"}},
                        {3, {"progress:IndexProgress"}},  // reindex
                        {4, {"progress:IndexProgress"}},  // repair
                        {6, {"recover-key", "reopen"}},
                        {7, {"import-key", "reopen"}},
                        {0, {}},
                        {1000, {}},
                        {-1000, {}}};
  auto controller = make(false);
  RepositoryWindowController::KeyRecovery recovery;
  recovery.recoverKey = [this](const std::string&, std::function<void()> reopen) {
    calls_.push_back("recover-key");
    reopen();
  };
  recovery.importKey = [this](const std::string&, std::function<void()> reopen) {
    calls_.push_back("import-key");
    reopen();
  };
  controller->setKeyRecovery(recovery);
  for (const Case& c : cases) {
    calls_.clear();
    controller->runRepositoryCommandName("verify", "SimpleProgress", nullptr);
    auto sheet = controller->activeProgressWindowController();
    ASSERT_NE(sheet, nullptr);
    // Drops the "progress:SimpleProgress" entry of the launch above, so only the effect of the end
    // code is compared.
    calls_.clear();
    controller->progressWindowDidEnd(sheet, c.action);
    drainMainQueue();
    EXPECT_EQ(calls_, c.effect) << c.action;
    // The ended sheet is dropped; a command launched by the end keeps its own.
    const bool launched = c.action == 3 || c.action == 4;
    // The local pointer keeps the ended sheet alive, so a new sheet cannot reuse its address and
    // the comparison is reliable.
    EXPECT_NE(controller->activeProgressWindowController(), sheet) << c.action;
    EXPECT_EQ(controller->activeProgressWindowController() != nullptr, launched) << c.action;
  }
  setRepairVolumeSheetPresenter(nullptr);
  setRepositoryRepairOptionsSheetPresenter(nullptr);
}

// Covers two ways to fail: connectCommand throws, or it returns a connection whose endpoint lookup
// yields null. Both must end in exactly one alert and one "reopen".
TEST_F(RepositoryWindowControllerTest, AFailedLaunchEndsInTheCommandsAlertAndReopensTheArchive) {
  realSheets_ = true;
  auto controller = make(false);
  struct Case {
    const char* what;
    std::optional<KLException> failure;
  };
  const Case cases[] = {
      {"no helper", KLException(KLException::Process, "Failed to start privileged helper")},
      {"no engine answers", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    launchFailure_ = c.failure;
    calls_.clear();
    // The presenter's list grows over the cases, so each one compares with the count taken before
    // its launch.
    const size_t shown = presenter_->shown().size();
    controller->runRepositoryCommandName("capture", "FileProgress", nullptr);
    drainMainQueue();
    ASSERT_EQ(presenter_->shown().size(), shown + 1);
    const AlertRequest alert = presenter_->shown().back();
    EXPECT_NE(alert.messageText.find("failed"), std::string::npos) << alert.messageText;
    for (const AlertButton& button : alert.buttons) EXPECT_NE(button.title, "Close");
    EXPECT_EQ(calls_, (Calls{"progress:FileProgress", "reopen"}));
    EXPECT_EQ(controller->activeProgressWindowController(), nullptr);
  }
}

TEST_F(RepositoryWindowControllerTest, EndOfAnOlderSheetKeepsTheNewerOne) {
  auto controller = make(false);
  controller->runRepositoryCommandName("verify", "SimpleProgress", nullptr);
  auto first = controller->activeProgressWindowController();
  controller->runRepositoryCommandName("compact", "CompactProgress", nullptr);
  auto second = controller->activeProgressWindowController();
  ASSERT_NE(first, second);
  // The first sheet ends while the second is active; the controller must compare the sheet it is
  // given with the active one before dropping it.
  controller->progressWindowDidEnd(first, 0);
  drainMainQueue();
  EXPECT_EQ(controller->activeProgressWindowController(), second);
}

TEST_F(RepositoryWindowControllerTest, LaunchWaitsForInstallationAndRunsWhenItEnds) {
  auto controller = make(false);
  DispatchBlock kept;
  // Rebuild with an installation that still runs.
  RepositoryWindowController::Services services;
  services.defaultCenter = &center_;
  // Plays an installation that ends once: the first call keeps the block and answers true, and a
  // later call answers false, so a launch that asks again when the block runs can proceed.
  services.waitForInstallation = [&kept](DispatchBlock block) {
    if (kept) return false;
    kept = std::move(block);
    return true;
  };
  int made = 0;
  RepositoryWindowController::Sheets sheets;
  sheets.progress = [&made](RepositoryWindowController&, const std::string&) {
    ++made;
    return std::make_shared<NamedProgressSheet>();
  };
  auto waiting = RepositoryWindowController::make({}, sheets, services);
  waiting->runRepositoryCommandName("verify", "SimpleProgress", nullptr);
  // No sheet may be made while the installation runs; running the kept block then makes exactly
  // one.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(waiting->activeProgressWindowController(), nullptr);
  ASSERT_TRUE(kept);
  kept();
  EXPECT_EQ(made, 1);
}

TEST_F(RepositoryWindowControllerTest, WaitingCommandForThisArchiveShowsOneSheet) {
  auto controller = make(true);
  controller->windowDidLoad();
  calls_.clear();
  // Another archive's path and an empty path are both ignored. Of the two matching calls that
  // follow, only the first begins the sheet, since it then counts as shown.
  controller->commandIsWaitingForRepository("/elsewhere/Other.varnia");
  controller->commandIsWaitingForRepository("");
  EXPECT_TRUE(calls_.empty());
  controller->commandIsWaitingForRepository(archive_->completePath());
  controller->commandIsWaitingForRepository(archive_->completePath());
  EXPECT_EQ(calls_, (Calls{"waiting-sheet"}));
}

TEST_F(RepositoryWindowControllerTest, LostReadAccessOfAnotherArchiveIsIgnored) {
  auto controller = make(true);
  controller->windowDidLoad();
  calls_.clear();
  int other = 0;
  // One post names a foreign object and the other none; neither is this window's archive, so no
  // alert may appear.
  center_.post(RepositoryWindowController::kLostSharedReadAccessNotification, static_cast<const void*>(&other));
  center_.post(RepositoryWindowController::kLostSharedReadAccessNotification);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(presenter_->shown().empty());
}

// Both answers first close the archive. "Close" then closes the document; "Wait" stops redrawing
// and shows the busy sheet until waitForRepositoryOver() turns redrawing on and prepares the
// archive again.
TEST_F(RepositoryWindowControllerTest, LostReadAccessAsksToWaitOrClose) {
  struct Case {
    std::string button;
    bool prepareFails;
    Calls after;
  };
  const Case cases[] = {
      {"Close", false, {"closeRepository", "window.close", "close"}},
      {"Wait", false,
       {"closeRepository", "window.close", "no-display", "busy-sheet", "display", "prepare", "window.open"}},
      {"Wait", true,
       {"closeRepository", "window.close", "no-display", "busy-sheet", "display", "prepare", "error:still busy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    auto controller = make(true);
    controller->windowDidLoad();
    calls_.clear();
    failPrepare_ = c.prepareFails;
    // The answer is scripted before the post because the alert is answered as it is shown.
    presenter_->answerWithButton(c.button);
    center_.post(RepositoryWindowController::kLostSharedReadAccessNotification,
                 static_cast<const void*>(archive_.get()));
    drainMainQueue();
    if (c.button == "Wait") controller->waitForRepositoryOver();  // what the busy sheet calls
    EXPECT_EQ(calls_, c.after);
    ASSERT_FALSE(presenter_->shown().empty());
    const AlertRequest alert = presenter_->shown().back();
    EXPECT_EQ(alert.messageText, "An action is modifying this archive");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Wait");
    EXPECT_EQ(alert.buttons[1].title, "Close");
    // Every case needs its own controller and archive. The window closes first, because the local
    // pointer keeps the controller alive until the end of the iteration, after the archive is
    // gone.
    controller->windowWillClose();
    controller_.reset();
    archive_->close();
    archive_.reset();
    calls_.clear();
  }
}

TEST_F(RepositoryWindowControllerTest, ClosingTheWindowPostsAndClosesTheArchive) {
  auto controller = make(true);
  controller->windowDidLoad();
  int posted = 0;
  // Observes only posts whose object is this controller's address. The second windowWillClose()
  // must add no post, so the count stays at 1.
  auto observer = center_.addObserver(RepositoryWindowController::kWindowWillCloseNotification,
                                      static_cast<const void*>(controller.get()), [&](const Notification&) { ++posted; });
  controller->windowWillClose();
  controller->windowWillClose();
  center_.removeObserver(observer);
  EXPECT_EQ(posted, 1);
  EXPECT_FALSE(controller->dataModel()->isOpen());
  // Criteria changes after closing reach no model.
  controller->viewCriteria()->fireDidChangeNotification();
}

}  // namespace
}  // namespace kavrell
