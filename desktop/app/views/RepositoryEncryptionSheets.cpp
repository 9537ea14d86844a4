/*
 * Connects the encryption commands to one archive window and runs their dialogs. makeCommands
 * builds hooks that look up the controller, window and archive at each call, so they follow the
 * window's current state. The dialog hook leads to runDialog, which gathers what the dialog needs
 * from the archive, creates it and starts it.
 */
#include "desktop/app/views/RepositoryEncryptionSheets.h"

#include <QPointer>
#include <QWidget>

#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/shell/views/RepositoryChangePasswordController.h"
#include "desktop/shell/views/RepositoryInstallEncryptionController.h"
#include "desktop/shell/views/RepositoryInstallRecoveryController.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/FileManagerReveal.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// The caller must dispose of the dialog, which runDialog does with deleteLater once it ends. A
// value without a case gives null, and runDialog then shows nothing.
RepositoryEncryptionController* makeDialog(RepositoryEncryptionCommands::Dialog dialog,
                                           EncryptionOperationContext context, QWidget* window) {
  switch (dialog) {
    case RepositoryEncryptionCommands::Dialog::InstallKey:
      return new RepositoryInstallEncryptionController(std::move(context), window);
    case RepositoryEncryptionCommands::Dialog::ChangePassword:
      return new RepositoryChangePasswordController(std::move(context), window);
    case RepositoryEncryptionCommands::Dialog::InstallRecovery:
      return new RepositoryInstallRecoveryController(std::move(context), window);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<RepositoryEncryptionCommands> RepositoryEncryptionSheets::makeCommands(
    RepositoryWindowController& controller, QWidget* window) {
  // The hooks hold the controller weakly and the window through a QPointer, which turns null when
  // the widget is destroyed. A hook called after that does nothing or returns null instead of
  // using a dead object.
  std::weak_ptr<RepositoryWindowController> weak = controller.weak_from_this();
  QPointer<QWidget> guarded(window);
  RepositoryEncryptionCommands::Hooks hooks;
  hooks.repository = [weak]() -> std::shared_ptr<RepositoryPackage> {
    auto strong = weak.lock();
    // The document's own hook may be unset, and calling an empty function would throw, so it is
    // tested first.
    return strong && strong->documentHooks().repository ? strong->documentHooks().repository() : nullptr;
  };
  hooks.runEncryptCommand = [weak](int subcommand) {
    if (auto strong = weak.lock()) RepositoryEncryptionCommands::runEncryptCommand(*strong, subcommand);
  };
  hooks.window = [guarded]() -> AlertWindow { return static_cast<const QWidget*>(guarded.data()); };
  hooks.runDialog = [weak, guarded](RepositoryEncryptionCommands::Dialog dialog) {
    // The locked pointer keeps the controller alive while runDialog works with it by reference.
    if (auto strong = weak.lock(); strong && guarded) runDialog(*strong, guarded.data(), dialog);
  };
  hooks.revealItems = [](const std::vector<std::string>& paths) { return FileManagerReveal().revealItems(paths); };
  return std::make_unique<RepositoryEncryptionCommands>(std::move(hooks));
}

void RepositoryEncryptionSheets::runDialog(RepositoryWindowController& controller, QWidget* window,
                                           RepositoryEncryptionCommands::Dialog dialog) {
  auto repository = controller.documentHooks().repository ? controller.documentHooks().repository() : nullptr;
  if (!repository) return;
  EncryptionOperationContext context;
  // If reading the archive throws a KLException, it is logged and no dialog appears.
  try {
    context.security = repository->security().get();
    context.repositoryPath = repository->packageDirectoryPath()->path();
  } catch (const KLException& e) {
    Logr::log(kLogFailure, e);
    return;
  }
  std::weak_ptr<RepositoryDocument> document = controller.document();
  // The password goes to the document only if that still exists; the weak pointer keeps the dialog
  // from prolonging the document's life.
  context.setStashedPassword = [document](const std::optional<std::string>& password) {
    if (auto strong = document.lock()) strong->setStashedPassword(password);
  };
  RepositoryEncryptionController* sheet = makeDialog(dialog, std::move(context), window);
  if (sheet == nullptr) return;
  // The archive (and so its security object) stays until the sheet has ended.
  sheet->runWithCompletionHandler([sheet, repository](long) { sheet->deleteLater(); });
}

}  // namespace kavrell
