/*
 * Asks for a recovery passphrase, and for the key's password when it has one, and hands both to
 * installRecovery(). The constructor picks one of two layout names from the state of the key;
 * loadLayout() reads that name back to decide whether to add the password field. perform() then
 * collects the texts, runs the operation and wipes its local strings.
 */
#include "desktop/shell/views/RepositoryInstallRecoveryController.h"

#include <QLineEdit>

#include "platform/Crypto.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

// Static because it runs while the base class is still being constructed. A null security object
// gives the plain layout; a failed lookup gives the one with the password field.
QString RepositoryInstallRecoveryController::nibNameForSecurity(RepositorySecurity* security) {
  bool hasPassword = false;
  try {
    hasPassword = security != nullptr && security->info()->hasEncryptionKeyPassword();
  } catch (const std::exception&) {
    hasPassword = true;  // asked for; the operation checks it
  }
  return QString::fromLatin1(hasPassword ? kWithPasswordLayoutName : kLayoutName);
}

// Both uses of context.security come before the move into context_, since the base is initialised
// first.
RepositoryInstallRecoveryController::RepositoryInstallRecoveryController(EncryptionOperationContext context,
                                                                         QWidget* repositoryWindow)
    : RepositoryEncryptionController(context.security, nibNameForSecurity(context.security), repositoryWindow),
      context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Install Recovery Passphrase"));
}

void RepositoryInstallRecoveryController::loadLayout() {
  proseField = addProse(QStringLiteral("With the recovery passphrase the archive's key can be recovered when its key "
                                       "file or its password is lost. Keep the passphrase somewhere safe."));
  if (layoutName() == QLatin1String(kWithPasswordLayoutName)) {
    passwordField = addSecureField(QStringLiteral("Key password:"), QStringLiteral("password"));
  }
  recoveryPassphraseField = addSecureField(QStringLiteral("Passphrase:"), QStringLiteral("recoveryPassphrase"));
  recoveryConfirmField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("recoveryConfirm"));
  addButtons(QStringLiteral("Install"));
}

long RepositoryInstallRecoveryController::perform() {
  std::optional<std::string> phrase = passphrase();
  std::optional<std::string> password = newPassword();
  // A missing passphrase is passed as an empty string, while a missing password stays an empty
  // optional.
  const long response = RepositoryEncryptionOperations::installRecovery(context_, phrase.value_or(""), password);
  // Goes through pointers so that the locals themselves are wiped, not copies of them.
  for (auto* text : {&phrase, &password})
    if (*text) Crypto::cleanse(**text);
  return response;
}

}  // namespace kavrell
