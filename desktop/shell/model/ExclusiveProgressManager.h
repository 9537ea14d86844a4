// ExclusiveProgressManager: the progress manager of a command that needs the archive to
// itself. Before the command runs it has the archive closed in the client and its sheet
// shown on the archive window (title, description, bar, spinner, run time, Stop); when
// the command ends it takes the sheet down, shows the failure's alert when there is one,
// and tells the window what follows by an action number: 1 reopen the archive, 2 close
// the window, 3 reindex, 4 repair, 5 the log was opened (then reopen), 6 and 7 recover
// or import the key; 0 while an alert is still to answer.
//
// The sheet's widgets show sheet(), a plain state the manager changes and announces
// through Hooks::sheetChanged; the window's side comes in as hooks, so the model runs
// without a window system. An alert offers only the actions the hooks can carry out.
//
// Held by shared_ptr. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/ProgressIndicatorState.h"
#include "desktop/shell/model/ProgressManager.h"
#include "foundation/LogLineIdent.h"

namespace kavrell {

// What a progress sheet shows besides the description line, as its widgets take it.
struct ProgressSheetState {
  bool shown = false;
  std::string title;
  std::string runTime;
  bool stopEnabled = false;
  bool closeCommandEnabled = false;
  bool spinning = false;
  ProgressIndicatorState bar;
  // The kind's extra fields by outlet name ("itemCountField", "amountField", ...).
  std::map<std::string, std::string> fields;

  bool operator==(const ProgressSheetState&) const = default;
};

class ExclusiveProgressManager : public ProgressManager {
 public:
  // What the manager asks of the archive window; an empty hook does nothing (or answers no).
  struct Hooks {
    // Closes the document's archive, so the command can take it.
    std::function<void()> closeRepository;
    // The sheet goes up on the window / comes down.
    std::function<void()> beginSheet;
    std::function<void()> endSheet;
    // Called after each change of sheet(); the sheet's widgets refresh.
    std::function<void()> sheetChanged;
    // The window's end handling (progressWindowDidEnd), for every non-zero action.
    std::function<void(long action)> sheetDidEnd;
    // The window the failure alert is attached to.
    AlertWindow alertWindow = nullptr;
    // Whether the activity monitor can show the command (its answer bounded by the
    // monitor connection's call limit); none: it cannot, and Stop has no Close form.
    std::function<bool(const std::string& commandName)> canMonitorCommand;
    // Keeps the next user-attention request from bouncing the application.
    std::function<void()> ignoreNextUserAttentionRequest;
    // Opens the log at the line (none: at its end); none: "Open Log" is not offered.
    std::function<void(const std::optional<LogLine>& line)> openLog;
    // Whether the window can recover / import the archive's key (actions 6 and 7).
    bool canRecoverKey = false;
    bool canImportKey = false;
  };

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  const Hooks& hooks() const { return hooks_; }
  const ProgressSheetState& sheet() const { return sheet_; }
  bool closeOnEnd() const { return closeOnEnd_; }
  // The actions an alert of this manager may offer.
  std::set<uint32_t> actionsCarriedOut() const;

  // Closes the archive, then runs the command.
  void runCommand() override;
  void beginProgress() override;
  void commandDidStart() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  void endProgress() override;
  void endProgressWithException(const KLException& exception) override;
  // Takes the sheet down; a non-zero action goes to the window.
  void endSheetWithAction(long action);
  // Stop: asks the command to cancel for the user; the sheet stays until it ends.
  void stopCommand();
  // Close: leaves the command to the activity monitor and ends as a success (action 2).
  void closeDocument();
  // The command could not be started (no engine, no helper): ends as the command's
  // failure, so its alert shows and the window reopens the archive (the alert offers
  // "OK" where it would offer "Close").
  void commandFailedToStart(const KLException& failure, const std::string& commandName);
  // None while closeOnEnd is set, else the kept exception.
  std::optional<KLException> exception() const;

  // The title of an action's button.
  static std::string actionTitle(uint32_t action);

 protected:
  void setField(const std::string& outlet, std::string text);
  void changed();
  ProgressSheetState& mutableSheet() { return sheet_; }

 private:
  void showAlert(const ProgressAlertChoice& choice, const KLException& exception);
  void alertDidEnd(long action, const std::optional<LogLine>& line);

  Hooks hooks_;
  ProgressSheetState sheet_;
  bool closeOnEnd_ = false;
  bool launchFailed_ = false;
};

}  // namespace kavrell
