/*
 * Carries a command's end back to the window controller. runCommand goes through an inner command
 * manager, whose stop hook returns through a weak pointer to commandDidStop. That reports to the
 * controller at once on success, but on failure only when the alert sheet ends. connectToCommand
 * must come first: without a manager, runCommand does nothing.
 */
#include "desktop/app/views/RepositoryCommandProgress.h"

#include "foundation/Logr.h"
#include "ipc/CommandManager.h"
#include "ipc/CommandOnXPCConnection.h"

namespace kavrell {

class RepositoryCommandProgress::Manager : public CommandManager {
 public:
  explicit Manager(std::weak_ptr<RepositoryCommandProgress> progress) : progress_(std::move(progress)) {}
  void commandDidStopWithException(const std::optional<KLException>& exception) override {
    CommandManager::commandDidStopWithException(exception);
    if (auto progress = progress_.lock()) progress->commandDidStop(exception);
  }

 private:
  std::weak_ptr<RepositoryCommandProgress> progress_;
};

RepositoryCommandProgress::RepositoryCommandProgress(std::weak_ptr<RepositoryWindowController> controller,
                                                     std::string interfaceName)
    : controller_(std::move(controller)), interfaceName_(std::move(interfaceName)) {}

RepositoryCommandProgress::~RepositoryCommandProgress() = default;

void RepositoryCommandProgress::connectToCommand(std::shared_ptr<CommandOnXPCConnection> command) {
  // The manager is made here because weak_from_this is still empty in the constructor. It gets a
  // weak pointer since this object owns it, and a strong one would form a cycle.
  manager_ = std::make_shared<Manager>(weak_from_this());
  manager_->connectToCommand(std::move(command));
}

void RepositoryCommandProgress::runCommand() {
  if (manager_) manager_->runCommand();
}

void RepositoryCommandProgress::commandDidStop(const std::optional<KLException>& failure) {
  auto controller = controller_.lock();
  if (!controller) return;
  auto self = shared_from_this();
  if (!failure) {
    controller->progressWindowDidEnd(self, 1);
    return;
  }
  Logr::log(kLogFailure, *failure);
  AlertRequest alert;
  alert.messageText = "The command did not complete";
  alert.informativeText = failure->reason();
  alert.addButton("OK");
  std::weak_ptr<RepositoryWindowController> weak = controller;
  // Capturing self keeps this object alive until the sheet ends.
  alert.beginSheet(controller->sheetWindow(), [weak, self](long) {
    if (auto strong = weak.lock()) strong->progressWindowDidEnd(self, 0);
  });
}

}  // namespace kavrell
