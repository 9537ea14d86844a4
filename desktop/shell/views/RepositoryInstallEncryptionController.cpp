/*
 * Builds the dialog that installs an encryption key and passes the choices made in it to the
 * install operation. loadLayout() creates the controls, windowDidLoad() then puts the key file's
 * path into the prose and sets the opening state, and perform() gathers the fields into an
 * EncryptionKeyChoice for installKey(). The stored context_ carries the security object and the
 * export hook through to that call.
 */
#include "desktop/shell/views/RepositoryInstallEncryptionController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "desktop/shell/views/RepositoryInstallExportController.h"
#include "platform/Crypto.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

namespace {

void wipe(std::optional<std::string>& text) {
  if (text) Crypto::cleanse(*text);
}

}  // namespace

// The base is initialised before context_, so context.security is read before the context is moved
// from.
RepositoryInstallEncryptionController::RepositoryInstallEncryptionController(EncryptionOperationContext context,
                                                                             QWidget* repositoryWindow)
    : RepositoryEncryptionController(context.security, QString::fromLatin1(kLayoutName), repositoryWindow),
      context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Install Encryption Key"));
  // A hook supplied by the caller is kept. The default one blocks in the export dialog until it
  // closes and ignores its result.
  if (!context_.runExport) {
    context_.runExport = [](const std::string& name, const std::string& keyFile,
                            const std::optional<std::string>& passphrase) {
      RepositoryInstallExportController dialog(name, keyFile, passphrase);
      dialog.runModel();
    };
  }
}

void RepositoryInstallEncryptionController::loadLayout() {
  proseField = addProse(QStringLiteral(
      "The archive's data will be encrypted with a new key, kept in the file %@. Without the key (and its "
      "password, if you give it one) nobody can read the archive, you included."));
  keyTypeMatrix = new QButtonGroup(this);
  QRadioButton* aes256 = addRadioButton(QStringLiteral("256-bit AES"), QStringLiteral("keyType256"));
  aes256->setAutoExclusive(true);
  aes256->disconnect(this);  // the key-type choice is not the password pair
  aes256->setChecked(true);
  // The id is the row that keyTypeRow() answers. Qt leaves buttons in a group out of
  // auto-exclusion among siblings, so picking a password option does not uncheck this one.
  keyTypeMatrix->addButton(aes256, 2);
  plaintextButton = addRadioButton(QStringLiteral("Keep the key without a password"), QStringLiteral("plaintext"));
  passwordButton = addRadioButton(QStringLiteral("Protect the key with a password:"), QStringLiteral("withPassword"));
  passwordField = addSecureField(QStringLiteral("Password:"), QStringLiteral("password"));
  confirmPasswordField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("confirmPassword"));
  saveOnKeychainButton = addCheckBox(QStringLiteral("Save password on keychain"), QStringLiteral("saveOnKeychain"));
  installRecoveryKeyButton =
      addCheckBox(QStringLiteral("Install a recovery passphrase"), QStringLiteral("installRecoveryKey"));
  connect(installRecoveryKeyButton, &QCheckBox::toggled, this, [this] { recoveryToggle(); });
  recoveryPassphraseField = addSecureField(QStringLiteral("Passphrase:"), QStringLiteral("recoveryPassphrase"));
  recoveryConfirmField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("recoveryConfirm"));
  addButtons(QStringLiteral("Install"));
}

void RepositoryInstallEncryptionController::windowDidLoad() {
  QString keyFile;
  try {
    keyFile = QString::fromStdString(
        RepositoryEncryptionOperations::abbreviatingWithTilde(security()->info()->encryptKeyFilePath()));
  } catch (const std::exception&) {
    keyFile = QStringLiteral("(unknown)");
  }
  // Needs the text made by loadLayout(), which still holds the %@ mark.
  proseField->setText(proseField->text().replace(QStringLiteral("%@"), keyFile));
  passwordToggle(passwordButton);
  // An unticked box emits no toggled signal at the start, so the recovery fields get their opening
  // state from this call.
  recoveryToggle();
}

// With no group yet, or nothing checked, the id is -1 and the answer falls back to row 2, the
// 256-bit key.
int RepositoryInstallEncryptionController::keyTypeRow() const {
  const int row = keyTypeMatrix != nullptr ? keyTypeMatrix->checkedId() : -1;
  return row < 0 ? 2 : row;
}

long RepositoryInstallEncryptionController::perform() {
  EncryptionKeyChoice choice;
  choice.bits = RepositoryEncryptionOperations::keyBitsForRow(keyTypeRow());
  choice.password = newPassword();
  choice.passphrase = passphrase();
  // A disabled box counts as unticked: choosing a key without a password disables it, and a tick
  // left from before must not ask for a keychain entry.
  choice.saveOnKeychain = saveOnKeychainButton->isEnabled() && saveOnKeychainButton->isChecked();
  const long response = RepositoryEncryptionOperations::installKey(context_, choice);
  wipe(choice.password);
  wipe(choice.passphrase);
  return response;
}

}  // namespace kavrell
