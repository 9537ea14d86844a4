/*
 * Drives a progress sheet through a command's life. beginProgress fills sheet_ and shows it,
 * updates alter it, and the end or a failure takes it down and reports an action to the
 * sheetDidEnd hook. sheet_ is plain state: changes become visible when changed() calls the
 * sheetChanged hook. When a failure has an alert to show, the report waits until that alert is
 * answered.
 */
#include "desktop/shell/model/ExclusiveProgressManager.h"

#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

namespace {

// The hooks passed here are optional; an unset one is skipped.
void call(const std::function<void()>& hook) {
  if (hook) hook();
}

// Gives nothing when the detail is missing, is not a string or does not parse; the log is then
// opened without a line.
std::optional<LogLine> failureLine(const KLException& exception) {
  auto line = exception.details().find(".LogLine");
  if (line == exception.details().end() || !line->second.string()) return std::nullopt;
  LogLine parsed = LogLineIdent::logLineIdentifierFromString(*line->second.string());
  return parsed ? std::optional<LogLine>(parsed) : std::nullopt;
}

}  // namespace

std::string ExclusiveProgressManager::actionTitle(uint32_t action) {
  switch (action) {
    case kAlertActionOK: return "OK";
    case kAlertActionClose: return "Close";
    case kAlertActionReindex: return "Reindex";
    case kAlertActionRepair: return "Repair";
    case kAlertActionOpenLog: return "Open Log";
    case kAlertActionRecoverKey: return "Recover Key";
    case kAlertActionImportKey: return "Import Key";
    default: return {};
  }
}

// The last three actions depend on an installed hook; showAlert drops the buttons of actions not
// in this set.
std::set<uint32_t> ExclusiveProgressManager::actionsCarriedOut() const {
  std::set<uint32_t> actions = {kAlertActionOK, kAlertActionClose, kAlertActionReindex, kAlertActionRepair};
  if (hooks_.openLog) actions.insert(kAlertActionOpenLog);
  if (hooks_.canRecoverKey) actions.insert(kAlertActionRecoverKey);
  if (hooks_.canImportKey) actions.insert(kAlertActionImportKey);
  return actions;
}

void ExclusiveProgressManager::runCommand() {
  // The repository is closed before the base starts the command, not after.
  call(hooks_.closeRepository);
  ProgressManager::runCommand();
}

void ExclusiveProgressManager::beginProgress() {
  ProgressManager::beginProgress();
  sheet_.title = displayTitle();
  sheet_.bar = ProgressIndicatorState{0, 100, 0, true, true};
  sheet_.spinning = true;
  // Stays empty if the command does not answer, and closing then remains disabled.
  auto name = std::make_shared<std::string>();
  askCommand("command name query failed", [name](CommandMessaging& command) {
    command.queryNameWithReply([name](std::string answer) { *name = std::move(answer); });
  });
  sheet_.closeCommandEnabled = !name->empty() && hooks_.canMonitorCommand && hooks_.canMonitorCommand(*name);
  call(hooks_.ignoreNextUserAttentionRequest);
  sheet_.shown = true;
  sheet_.stopEnabled = true;
  call(hooks_.beginSheet);
  changed();
}

void ExclusiveProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  ProgressManager::commandProgressDidUpdate(update);
  // A missing or None value leaves the stop button as it was.
  if (auto cancel = update.find("can.cancel"); cancel != update.end() && !cancel->second.isNone())
    sheet_.stopEnabled = cancel->second.boolValue();
  if (auto rename = update.find("name.change"); rename != update.end() && rename->second.boolValue())
    sheet_.title = displayTitle();
  sheet_.bar.update(update);
  changed();
}

void ExclusiveProgressManager::commandDidStart() {
  ProgressManager::commandDidStart();
  changed();
}

void ExclusiveProgressManager::endProgress() {
  ProgressManager::endProgress();
  sheet_.spinning = false;
  // closeOnEnd_ is set by closeDocument, so an ending it causes reports Close instead of OK.
  endSheetWithAction(closeOnEnd_ ? kAlertActionClose : kAlertActionOK);
}

void ExclusiveProgressManager::endProgressWithException(const KLException& exception) {
  ProgressManager::endProgressWithException(exception);
  sheet_.spinning = false;
  std::optional<ProgressAlertChoice> choice = chooseAlertForException(exception);
  if (!choice) {
    endSheetWithAction(kAlertActionOK);
    return;
  }
  // With None the sheet goes down without a report; alertDidEnd makes it once the alert is
  // answered, so sheetDidEnd is not called twice.
  endSheetWithAction(kAlertActionNone);
  showAlert(*choice, exception);
}

void ExclusiveProgressManager::showAlert(const ProgressAlertChoice& choice, const KLException& exception) {
  const std::set<uint32_t> offerable = actionsCarriedOut();
  std::set<uint32_t> actions = choice.actions;
  // A command that never started left the archive as it was: nothing to close it for.
  if (launchFailed_ && actions.erase(kAlertActionClose) != 0) actions.insert(kAlertActionOK);
  AlertRequest alert;
  alert.style = AlertStyle(choice.info->alertStyle());
  alert.messageText = choice.info->message();
  alert.informativeText = choice.info->informativeText();
  for (uint32_t action : actions)
    if (offerable.count(action)) alert.addButton(actionTitle(action), long(action));
  // The alert must have a button: if the choice held just Open Log and no openLog hook is
  // installed, nothing is left and OK is added.
  if (alert.buttons.empty()) alert.addButton(actionTitle(kAlertActionOK), kAlertActionOK);
  // Weak, so an open alert does not keep the manager alive; if it is gone by then, the answer is
  // dropped.
  std::weak_ptr<CommandListener> weak = weak_from_this();
  std::optional<LogLine> line = failureLine(exception);
  alert.beginSheet(hooks_.alertWindow, [weak, line](long action) {
    auto self = std::dynamic_pointer_cast<ExclusiveProgressManager>(weak.lock());
    if (self) self->alertDidEnd(action, line);
  });
}

void ExclusiveProgressManager::alertDidEnd(long action, const std::optional<LogLine>& line) {
  if (action == kAlertActionOpenLog && hooks_.openLog) hooks_.openLog(line);
  // An alert taken down without an answer (the window went) leaves the archive as the
  // plain acknowledgement would.
  if (action <= 0) action = kAlertActionOK;
  if (hooks_.sheetDidEnd) hooks_.sheetDidEnd(action);
}

void ExclusiveProgressManager::endSheetWithAction(long action) {
  // The flag keeps the endSheet hook from running twice. The action below is reported even if no
  // sheet was up, as can happen when the launch fails.
  if (sheet_.shown) {
    sheet_.shown = false;
    call(hooks_.endSheet);
    changed();
  }
  if (action != kAlertActionNone && hooks_.sheetDidEnd) hooks_.sheetDidEnd(action);
}

void ExclusiveProgressManager::stopCommand() {
  CommandManager::stopCommand();
  // A later update carrying a true "can.cancel" enables the button again.
  sheet_.stopEnabled = false;
  changed();
}

void ExclusiveProgressManager::closeDocument() {
  // Set before the stop below, so that exception() already answers nothing and an endProgress that
  // follows reports Close.
  closeOnEnd_ = true;
  askCommand("monitor hand-over failed", [](CommandMessaging& command) { command.setMonitorAutoconnect(true); });
  commandStoppedWithExceptionData(std::nullopt);
}

void ExclusiveProgressManager::commandFailedToStart(const KLException& failure, const std::string& commandName) {
  // Works on a copy and adds ".Command" and ".LogLine" only where absent, so details already given
  // win. The command name goes in before logging, so the logged exception carries it, and the new
  // line's description is what failureLine later parses for the alert.
  KLException named = failure;
  if (!named.details().count(".Command")) named.setDetail(PlistValue(commandName), ".Command");
  LogLine line = Logr::logMessageWithExceptionDetails(kLogFailure, LogLine(), "Command could not be started", &named);
  if (line && !named.details().count(".LogLine")) named.setDetail(PlistValue(line->description()), ".LogLine");
  // Must precede endProgressWithException, because showAlert reads it to swap Close for OK.
  launchFailed_ = true;
  setDisplayRunTime("stopped");
  endProgressWithException(named);
}

std::optional<KLException> ExclusiveProgressManager::exception() const {
  if (closeOnEnd_) return std::nullopt;
  return ProgressManager::exception();
}

// Only stores the text; it shows at the next changed(), which callers must see to.
void ExclusiveProgressManager::setField(const std::string& outlet, std::string text) {
  sheet_.fields[outlet] = std::move(text);
}

void ExclusiveProgressManager::changed() {
  // The run time is copied here, so each sheetChanged call finds it current.
  sheet_.runTime = displayRunTime();
  call(hooks_.sheetChanged);
}

}  // namespace kavrell
