/*
 * Turns the window's action strings into encryption work on the archive the hooks supply. Control
 * enters at perform, which either passes a dialog to runDialog, acts on the archive directly
 * (removing the recovery key, revealing the key file), or goes through confirmAndRun, whose sheet
 * decides whether the runEncryptCommand hook is called. The static runEncryptCommand is the other
 * end of that hook: it starts the command on the window's commands and passes the subcommand over
 * the link. The object's only state is its hooks, and an unset hook makes the step that needs it
 * do nothing.
 */
#include "desktop/app/model/RepositoryEncryptionCommands.h"

#include <algorithm>

#include "commands/ArchiveCommandSettings.h"
#include "commands/EncryptCommand.h"
#include "desktop/shell/model/RepositoryWindowCommands.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandOnXPCConnection.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr const char* kEncryptInterface = "EncryptProgress";

}  // namespace

RepositoryEncryptionCommands::RepositoryEncryptionCommands(Hooks hooks) : hooks_(std::move(hooks)) {}

const std::vector<std::string>& RepositoryEncryptionCommands::actionNames() {
  // The names are matched exactly, including the small k in "removeRecoverykey:". perform has its
  // own chain of comparisons, so a new action has to be added in both places.
  static const std::vector<std::string> names = {
      "installEncryptionKey:",   "changeEncryptionKeyPassword:", "installRecoveryKey:", "removeRecoverykey:",
      "revealEncryptionKeyFile:", "encryptArchive:",              "decryptArchive:",
  };
  return names;
}

bool RepositoryEncryptionCommands::handles(const std::string& action) {
  const auto& names = actionNames();
  return std::find(names.begin(), names.end(), action) != names.end();
}

bool RepositoryEncryptionCommands::perform(const std::string& action) {
  // A missing dialog hook is passed over, and perform still returns true: the result says that the
  // action is known, not that it had an effect.
  auto dialog = [this](Dialog which) {
    if (hooks_.runDialog) hooks_.runDialog(which);
  };
  if (action == "installEncryptionKey:") {
    dialog(Dialog::InstallKey);
  } else if (action == "changeEncryptionKeyPassword:") {
    dialog(Dialog::ChangePassword);
  } else if (action == "installRecoveryKey:") {
    dialog(Dialog::InstallRecovery);
  } else if (action == "removeRecoverykey:") {
    removeRecoveryKey();
  } else if (action == "revealEncryptionKeyFile:") {
    revealEncryptionKeyFile();
  } else if (action == "encryptArchive:") {
    encryptArchive();
  } else if (action == "decryptArchive:") {
    decryptArchive();
  } else {
    return false;
  }
  return true;
}

void RepositoryEncryptionCommands::removeRecoveryKey() {
  auto repository = hooks_.repository ? hooks_.repository() : nullptr;
  if (!repository) return;
  try {
    auto security = repository->security();
    security->removeRecoveryKey();
    // The log line follows both steps, so an exception from the removal or the promotion skips it
    // and leads to the alert instead.
    security->info()->promoteDeferringCleanup(nullptr);
    Logr::log(kLogPlain, "Removed recovery key for archive " + security->parentDisplayName());
  } catch (const KLException& e) {
    Logr::log(kLogFailure, e);
    AlertRequest alert;
    alert.messageText = "Could not remove recovery key";
    alert.informativeText = "Reason: " + e.description();
    alert.addButton("OK");
    alert.beginSheet(hooks_.window ? hooks_.window() : nullptr, nullptr);
  }
}

// Needs both an archive and the reveal hook. Failures here go to the log only, unlike those of
// removeRecoveryKey, which also show an alert.
void RepositoryEncryptionCommands::revealEncryptionKeyFile() {
  auto repository = hooks_.repository ? hooks_.repository() : nullptr;
  if (!repository || !hooks_.revealItems) return;
  try {
    const std::string path = repository->securityInfo()->encryptKeyFilePath();
    if (!hooks_.revealItems({path})) Logr::log(kLogWarning, "No file manager could show the key file " + path);
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
  }
}

void RepositoryEncryptionCommands::encryptArchive() {
  AlertRequest alert;
  alert.messageText = "Encrypt all data";
  alert.informativeText =
      "Encrypt any previously captured plaintext data with the installed encryption key. Requires enough free disk "
      "space to duplicate the archive. This action cannot be interrupted.";
  // The accepting button must be added first, because confirmAndRun recognises acceptance by the
  // first button's return code.
  alert.addButton("Encrypt");
  alert.addButton("Cancel");
  confirmAndRun(std::move(alert), EncryptCommand::kEncrypt);
}

void RepositoryEncryptionCommands::decryptArchive() {
  AlertRequest alert;
  alert.messageText = "Decrypt archive";
  alert.informativeText =
      "Decrypt all archive data and remove the encryption key. Requires enough free disk space to duplicate the "
      "archive. When finished, all data will be in plaintext. This action cannot be interrupted.";
  alert.addButton("Decrypt");
  alert.addButton("Cancel");
  confirmAndRun(std::move(alert), EncryptCommand::kDecrypt);
}

void RepositoryEncryptionCommands::confirmAndRun(AlertRequest alert, int subcommand) {
  // The sheet's answer holds a copy of the hook rather than this object, so it can still be
  // handled after these commands are gone.
  auto run = hooks_.runEncryptCommand;
  alert.beginSheet(hooks_.window ? hooks_.window() : nullptr, [run, subcommand](long response) {
    if (response == kAlertFirstButtonReturn && run) run(subcommand);
  });
}

void RepositoryEncryptionCommands::runEncryptCommand(RepositoryWindowCommands& commands, int subcommand) {
  commands.runRepositoryCommandName(EncryptCommand::kCommandName, kEncryptInterface,
                                    [subcommand](CommandOnXPCConnection& command) {
                                      // Both lambdas take the subcommand by value, so neither
                                      // depends on this call's stack frame when it runs.
                                      command.performOnLink([subcommand](const std::shared_ptr<MessageConnection>& link) {
                                        RemoteArchiveCommandSettings(link).setSubcommand(subcommand);
                                      });
                                    });
}

}  // namespace kavrell
