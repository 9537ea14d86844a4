// CommandWaitingSheetController: the sheet shown when an engine command elsewhere (an
// action of the scheduler, the command-line tool) waits for the archive this window
// holds open. It counts down from 59 once a second and then closes the window's
// document, so the command can go ahead, unless the user leaves the window open ("Leave
// Open") or closes it at once ("Close Now").
//
// Made by the archive window's controller on first use and kept; it holds the window
// controller weakly and owns its sheet. Main thread only (the timer fires there).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "desktop/shell/model/WaitingSheet.h"
#include "platform/Dispatch.h"

namespace kavrell {

class CommandWaitingSheetController : public std::enable_shared_from_this<CommandWaitingSheetController> {
 public:
  static constexpr uint64_t kCountdownSeconds = 59;
  static constexpr std::chrono::seconds kCountdownInterval{1};
  // Starts a repeating timer calling fire on the main queue; answers its cancel.
  using TimerMaker = std::function<std::function<void()>(std::chrono::seconds interval, DispatchBlock fire)>;

  explicit CommandWaitingSheetController(std::shared_ptr<WaitingSheet> sheet, TimerMaker timerMaker = nullptr);
  ~CommandWaitingSheetController();

  // Shows the sheet on the window and starts the countdown. When it ends: the countdown
  // stops; codes 0 and 1 close the window's document, 2 leaves it open.
  void beginSheetForRepositoryController(const std::shared_ptr<RepositoryDocumentWindow>& windowController);
  bool isAttached() const { return sheet_->isAttached(); }

  void leaveOpen() { endSheetReturning(WaitingSheet::kLeaveOpenCode); }
  void closeNow() { endSheetReturning(WaitingSheet::kCloseNowCode); }
  void endSheetReturning(int code) { sheet_->end(code); }

  void startCountdown();
  void stopCountdown();
  void countdownTimerFired();
  uint64_t timeRemaining() const { return timeRemaining_; }

  // The window's observer of "RepositoryWaiting": when the path is the complete path of
  // the window's archive, begins the sheet unless it is attached already.
  void commandIsWaitingForRepository(const std::shared_ptr<RepositoryDocumentWindow>& windowController,
                                     const std::string& path);
  // Registers in the switchboard, under observerName ("RepositoryWindow-%p.waiting"), for
  // "RepositoryWaiting" from the source "Repository"; each one reaches
  // commandIsWaitingForRepository with its "RepositoryPath" on the main queue. Until
  // stopObserving (or the controller goes).
  void observeWaitingNotifications(const std::shared_ptr<RepositoryDocumentWindow>& windowController,
                                   const std::string& observerName);
  void stopObserving();

 private:
  void sheetEnded(int code);

  std::shared_ptr<WaitingSheet> sheet_;
  TimerMaker timerMaker_;
  std::weak_ptr<RepositoryDocumentWindow> windowController_;
  std::string explanationFormat_;
  uint64_t timeRemaining_ = 0;
  std::function<void()> cancelTimer_;
  std::string observerName_;
};

}  // namespace kavrell
