/*
 * The key's password state picks the layout once, at construction, and loadLayout() builds the
 * matching controls. While the user types, the base class asks OKReady() whether OK may be
 * pressed; pressing it runs perform(), which hands the typed passwords to the operation and then
 * wipes its copies.
 */
#include "desktop/shell/views/RepositoryChangePasswordController.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include "platform/Crypto.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

// Static because the constructor needs the name for its base class, before the object exists. Null
// security gives the layout for setting a password.
QString RepositoryChangePasswordController::nibNameForSecurity(RepositorySecurity* security) {
  bool hasPassword = false;
  try {
    hasPassword = security != nullptr && security->info()->hasEncryptionKeyPassword();
  } catch (const std::exception&) {
    // A key file that cannot be read: the current password is asked for, which the
    // operation then checks.
    hasPassword = true;
  }
  return QString::fromLatin1(hasPassword ? kChangeLayoutName : kSetLayoutName);
}

// The base class is initialized before context_, so context.security is read before the context is
// moved from.
RepositoryChangePasswordController::RepositoryChangePasswordController(EncryptionOperationContext context,
                                                                       QWidget* repositoryWindow)
    : RepositoryEncryptionController(context.security, nibNameForSecurity(context.security), repositoryWindow),
      context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Encryption Key Password"));
}

void RepositoryChangePasswordController::loadLayout() {
  if (layoutName() == QLatin1String(kChangeLayoutName)) {
    proseField = addProse(QStringLiteral("Enter the key's current password, then its new password, or choose to "
                                         "keep the key without a password."));
    oldPasswordField = addSecureField(QStringLiteral("Current password:"), QStringLiteral("oldPassword"));
    plaintextButton = addRadioButton(QStringLiteral("Remove the password"), QStringLiteral("plaintext"));
    passwordButton = addRadioButton(QStringLiteral("Change the password:"), QStringLiteral("withPassword"));
  } else {
    proseField = addProse(QStringLiteral("Protect the archive's encryption key with a password."));
  }
  passwordField = addSecureField(QStringLiteral("New password:"), QStringLiteral("password"));
  confirmPasswordField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("confirmPassword"));
  saveOnKeychainButton = addCheckBox(QStringLiteral("Save password on keychain"), QStringLiteral("saveOnKeychain"));
  addButtons(QStringLiteral("Change"));
}

// The change layout starts with a new password chosen. The set layout has no radio buttons, and
// its fields simply stay enabled.
void RepositoryChangePasswordController::windowDidLoad() {
  if (passwordButton != nullptr) passwordToggle(passwordButton);
}

bool RepositoryChangePasswordController::OKReady() const {
  return encryption_checks::changePasswordOKReady(fields());
}

// A missing text carries meaning: there is no old text in the set layout, and no new text once
// "Remove the password" has disabled the field.
long RepositoryChangePasswordController::perform() {
  std::optional<std::string> oldText = oldPassword();
  std::optional<std::string> newText = newPassword();
  // A disabled box keeps its tick, for instance when it was ticked before the user chose removal,
  // so both states count.
  const bool keychain = saveOnKeychainButton->isEnabled() && saveOnKeychainButton->isChecked();
  const long response = RepositoryEncryptionOperations::changePassword(context_, oldText, newText, keychain);
  // The wipe waits until changePassword() has returned, since the call works from these strings.
  for (auto* text : {&oldText, &newText})
    if (*text) Crypto::cleanse(**text);
  return response;
}

}  // namespace kavrell
