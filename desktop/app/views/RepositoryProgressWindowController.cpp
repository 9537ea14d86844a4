/*
 * Connects a progress manager, chosen by layout name, to the archive window and its controller.
 * make() constructs the object and then attaches it: the manager receives hooks that lead back to
 * the window controller, and a sheet is set up on the controller's window. After that the
 * launcher's calls, connecting a command, running it or reporting a failed start, pass straight to
 * the manager. The process-wide hooks are copied while attaching.
 */
#include "desktop/app/views/RepositoryProgressWindowController.h"

#include <QWidget>

#include "desktop/shell/model/ProgressSheetLayouts.h"
#include "desktop/shell/views/ProgressSheetDialog.h"
#include "ipc/CommandOnXPCConnection.h"

namespace kavrell {

namespace {

// Created on first use and never destroyed, so it can still be read while the process shuts down.
// Until hooks are installed, all of them are empty.
RepositoryProgressWindowController::ProcessHooks& installedHooks() {
  static auto* hooks = new RepositoryProgressWindowController::ProcessHooks();
  return *hooks;
}

}  // namespace

// Affects only sheets attached afterwards; those already made keep the copies they took.
void RepositoryProgressWindowController::setProcessHooks(ProcessHooks hooks) { installedHooks() = std::move(hooks); }

const RepositoryProgressWindowController::ProcessHooks& RepositoryProgressWindowController::processHooks() {
  return installedHooks();
}

// Attaching is a separate step because weak_from_this() is still empty inside the constructor; it
// works only once a shared_ptr owns the object.
std::shared_ptr<RepositoryProgressWindowController> RepositoryProgressWindowController::make(
    RepositoryWindowController& controller, const std::string& interfaceName) {
  auto made = std::make_shared<RepositoryProgressWindowController>(controller.weak_from_this(), interfaceName);
  made->attach(controller);
  return made;
}

RepositoryProgressWindowController::RepositoryProgressWindowController(
    std::weak_ptr<RepositoryWindowController> controller, std::string interfaceName)
    : controller_(std::move(controller)),
      interfaceName_(std::move(interfaceName)),
      progressManager_(makeProgressManagerForLayout(interfaceName_)) {}

void RepositoryProgressWindowController::attach(RepositoryWindowController& controller) {
  ExclusiveProgressManager::Hooks hooks;
  const ProcessHooks& process = processHooks();
  // The hooks end up in the manager that this object owns, so a strong reference to itself would
  // form a cycle and neither would be freed.
  std::weak_ptr<RepositoryWindowController> weakController = controller_;
  std::weak_ptr<RepositoryProgressWindowController> weakSelf = weak_from_this();
  hooks.closeRepository = [weakController] {
    auto strong = weakController.lock();
    if (strong && strong->documentHooks().closeRepository) strong->documentHooks().closeRepository();
  };
  hooks.sheetDidEnd = [weakController, weakSelf](long action) {
    auto strong = weakController.lock();
    auto self = weakSelf.lock();
    if (strong && self) strong->progressWindowDidEnd(self, action);
  };
  hooks.alertWindow = controller.sheetWindow();
  hooks.canMonitorCommand = process.canMonitorCommand;
  hooks.ignoreNextUserAttentionRequest = process.ignoreNextUserAttentionRequest;
  hooks.openLog = process.openLog;
  hooks.canRecoverKey = bool(controller.keyRecovery().recoverKey);
  hooks.canImportKey = bool(controller.keyRecovery().importKey);
  // sheetWindow() is an untyped pointer, so it must have been made from a QWidget pointer for this
  // cast to hold.
  auto* window = static_cast<QWidget*>(const_cast<void*>(controller.sheetWindow()));
  // Must come before setHooks, which moves the hooks away.
  DialogProgressSheet::attach(hooks, progressManager_, interfaceName_, window);
  progressManager_->setHooks(std::move(hooks));
}

void RepositoryProgressWindowController::connectToCommand(std::shared_ptr<CommandOnXPCConnection> command) {
  progressManager_->connectToCommand(std::move(command));
}

void RepositoryProgressWindowController::runCommand() { progressManager_->runCommand(); }

bool RepositoryProgressWindowController::commandFailedToStart(const KLException& failure,
                                                              const std::string& commandName) {
  // The manager leaves the command it could not start.
  progressManager_->disconnect();
  progressManager_->commandFailedToStart(failure, commandName);
  return true;
}

}  // namespace kavrell
