/*
 * Shows a countdown sheet on a repository's window while a command waits for that repository, and
 * closes the document if the user chooses to close now or the count runs out. A notification
 * arrives through the switchboard, moves to the main queue and begins the sheet if its path
 * matches the window's repository. Timer ticks then update the text until zero ends the sheet.
 * Callbacks hold weak references, so the controller must be owned by a shared_ptr, and a late
 * callback does nothing.
 */
#include "desktop/app/model/CommandWaitingSheetController.h"

#include "desktop/app/model/RepositoryDocument.h"
#include "foundation/SwitchboardNotifications.h"

namespace kavrell {

namespace {

std::function<void()> mainQueueTimer(std::chrono::seconds interval, DispatchBlock fire) {
  DispatchTimer timer = DispatchTimer::repeating(DispatchQueue::main(), interval, interval, std::move(fire));
  // The returned function keeps its own copy of the timer, so the caller needs to hold nothing
  // else to cancel it.
  return [timer] { timer.cancel(); };
}

}  // namespace

CommandWaitingSheetController::CommandWaitingSheetController(std::shared_ptr<WaitingSheet> sheet,
                                                             TimerMaker timerMaker)
    : sheet_(std::move(sheet)), timerMaker_(timerMaker ? std::move(timerMaker) : mainQueueTimer) {
  explanationFormat_ = sheet_->explanationFormat();
}

CommandWaitingSheetController::~CommandWaitingSheetController() {
  stopObserving();
  stopCountdown();
}

void CommandWaitingSheetController::beginSheetForRepositoryController(
    const std::shared_ptr<RepositoryDocumentWindow>& windowController) {
  windowController_ = windowController;
  std::weak_ptr<CommandWaitingSheetController> weak = weak_from_this();
  sheet_->begin(windowController ? windowController->sheetWindow() : nullptr, [weak](int code) {
    if (auto controller = weak.lock()) controller->sheetEnded(code);
  });
  startCountdown();
}

void CommandWaitingSheetController::sheetEnded(int code) {
  stopCountdown();
  // Any other code just ends the countdown and leaves the document open.
  if (code != WaitingSheet::kCloseNowCode && code != WaitingSheet::kCountdownEndedCode) return;
  auto windowController = windowController_.lock();
  if (!windowController) return;
  if (auto document = windowController->document()) document->close();
}

void CommandWaitingSheetController::startCountdown() {
  // Cancels an earlier timer first; two running together would count down twice as fast.
  stopCountdown();
  timeRemaining_ = kCountdownSeconds;
  std::weak_ptr<CommandWaitingSheetController> weak = weak_from_this();
  cancelTimer_ = timerMaker_(kCountdownInterval, [weak] {
    if (auto controller = weak.lock()) controller->countdownTimerFired();
  });
  // Shows the full count without waiting for the first tick. Starting from 3, the calls show 3, 2
  // and 1, and the fourth ends the sheet.
  countdownTimerFired();
}

void CommandWaitingSheetController::stopCountdown() {
  // The member is emptied before the call, so a second stop finds nothing to cancel.
  if (auto cancel = std::exchange(cancelTimer_, nullptr)) cancel();
}

void CommandWaitingSheetController::countdownTimerFired() {
  if (timeRemaining_ == 0) {
    endSheetReturning(WaitingSheet::kCountdownEndedCode);
    return;
  }
  sheet_->setExplanation(WaitingSheet::fillCount(explanationFormat_, timeRemaining_));
  --timeRemaining_;
}

void CommandWaitingSheetController::commandIsWaitingForRepository(
    const std::shared_ptr<RepositoryDocumentWindow>& windowController, const std::string& path) {
  if (!windowController) return;
  auto document = windowController->document();
  // The path must equal the repository's complete path character for character.
  if (!document || !document->repository() || document->repository()->completePath() != path) return;
  // A repeated notification must not restart the countdown of a sheet already up.
  if (sheet_->isAttached()) return;
  beginSheetForRepositoryController(windowController);
}

void CommandWaitingSheetController::observeWaitingNotifications(
    const std::shared_ptr<RepositoryDocumentWindow>& windowController, const std::string& observerName) {
  stopObserving();
  observerName_ = observerName;
  std::weak_ptr<CommandWaitingSheetController> weak = weak_from_this();
  std::weak_ptr<RepositoryDocumentWindow> weakWindow = windowController;
  SwitchboardNotifications::shared()->addObserver(
      observerName, "RepositoryWaiting", "Repository", [weak, weakWindow](const PlistDictionary& userInfo) {
        auto found = userInfo.find("RepositoryPath");
        // A notification without a path, or with one that is not text, is ignored.
        if (found == userInfo.end() || !found->second.string()) return;
        std::string path = *found->second.string();
        // The window is locked only on the main queue; if it has gone by then, the null pointer is
        // turned away by commandIsWaitingForRepository.
        DispatchQueue::main().async([weak, weakWindow, path] {
          auto controller = weak.lock();
          if (controller) controller->commandIsWaitingForRepository(weakWindow.lock(), path);
        });
      });
}

void CommandWaitingSheetController::stopObserving() {
  if (observerName_.empty()) return;
  SwitchboardNotifications::shared()->removeObserver(std::exchange(observerName_, std::string()));
}

}  // namespace kavrell
