/*
 * Prompts for the archive's key password and keeps the accepted one until the dialog is destroyed.
 * askForPassword() sets the reason and runs the dialog; windowDidLoad() turns the reason into the
 * prompt, and perform() has RepositoryPasswordEntry judge the typed text and stores its outcome.
 * password_ is reached under passwordMutex_, and old values are wiped before they are replaced.
 */
#include "desktop/shell/views/RepositoryPasswordController.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "desktop/shell/model/RepositoryPasswordEntry.h"
#include "platform/Crypto.h"

namespace kavrell {

RepositoryPasswordController::RepositoryPasswordController(RepositorySecurity* security, QWidget* repositoryWindow)
    : RepositoryEncryptionController(security, QString::fromLatin1(kLayoutName), repositoryWindow) {
  setWindowTitle(QStringLiteral("Archive Password"));
}

RepositoryPasswordController::~RepositoryPasswordController() {
  std::lock_guard lock(passwordMutex_);
  if (password_) Crypto::cleanse(*password_);
}

// Returns a copy made under the lock; wiping that copy is up to the caller.
std::optional<std::string> RepositoryPasswordController::password() const {
  std::lock_guard lock(passwordMutex_);
  return password_;
}

void RepositoryPasswordController::setPassword(std::optional<std::string> password) {
  std::lock_guard lock(passwordMutex_);
  // Wiped before the assignment, which could otherwise release the old buffer with the password
  // still in it.
  if (password_) Crypto::cleanse(*password_);
  password_ = std::move(password);
}

void RepositoryPasswordController::loadLayout() {
  proseField = addProse(QStringLiteral("Enter the archive's encryption key password."));
  passwordField = addSecureField(QStringLiteral("Password:"), QStringLiteral("password"));
  saveOnKeychainButton = addCheckBox(QStringLiteral("Save password on keychain"), QStringLiteral("saveOnKeychain"));
  addButtons();
}

void RepositoryPasswordController::windowDidLoad() {
  // A reason without its own prose leaves the text from loadLayout() in place.
  if (auto prose = RepositoryPasswordEntry::proseForReason(reason_)) {
    proseField->setText(QString::fromStdString(*prose));
  }
}

long RepositoryPasswordController::perform() {
  std::string typed = passwordField->text().toStdString();
  // password() locks and unlocks before setPassword() locks again; the mutex is not recursive, so
  // perform() must not hold it itself.
  RepositoryPasswordEntry::Outcome outcome =
      RepositoryPasswordEntry::perform(typed, saveOnKeychainButton->isChecked(), password(), security());
  Crypto::cleanse(typed);
  setPassword(std::move(outcome.password));
  return outcome.response;
}

std::optional<std::string> RepositoryPasswordController::askForPassword(RepositorySecurity* security, int reason) {
  RepositoryPasswordController dialog(security);
  // Has to come before runModel(), because the prompt is chosen once, when the layout is loaded.
  dialog.setReason(reason);
  long response = dialog.runModel();
  if (response != kModalResponseContinue) return std::nullopt;
  // The copy is made before the local dialog is destroyed and wipes its own.
  return dialog.password();
}

}  // namespace kavrell
