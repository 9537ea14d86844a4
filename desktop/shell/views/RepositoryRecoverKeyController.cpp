/*
 * Builds the dialog that recovers an archive key and passes its input on to the recovery
 * operation. loadLayout makes the controls, importPassphrase can fill the passphrase field from a
 * text file, and perform gathers the values and hands them with context_ to recoverKey, whose
 * response it returns. The static runModelWithRepositoryPath makes that context from a path alone
 * and runs the dialog without an archive window.
 */
#include "desktop/shell/views/RepositoryRecoverKeyController.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "desktop/shell/model/PanelRequest.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "platform/Crypto.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// A passphrase file is a short text: more than that is not one.
constexpr uint64_t kPassphraseFileLimit = 64 * 1024;

// Answers nullopt alike for a file that is too long, fails to read or holds no passphrase, so the
// caller needs a single test. The content passes through bytes and then text, and each buffer is
// wiped once the next form has been made from it.
std::optional<std::string> readPassphraseFile(const std::string& path) {
  try {
    WBFileContentRef file = WBFileContent::contentOfPath(path);
    file->openForReading();
    // The length is tested before the read, so a huge file chosen by mistake is not loaded. A file
    // of exactly 65536 bytes still passes; 65537 bytes is refused.
    if (file->eof() > kPassphraseFileLimit) {
      file->close();
      return std::nullopt;
    }
    std::vector<uint8_t> bytes = file->readWhole();
    file->close();
    std::string text(bytes.begin(), bytes.end());
    Crypto::cleanse(bytes);
    std::string passphrase = RepositoryEncryptionOperations::passphraseFromFileText(text);
    Crypto::cleanse(text);
    if (passphrase.empty()) return std::nullopt;
    return passphrase;
  } catch (const KLException& e) {
    Logr::log(kLogWarning, e);
    return std::nullopt;
  }
}

}  // namespace

// The base reads context.security before context_ moves the context away: bases are initialised
// ahead of members, so the by-value parameter is still whole at that point.
RepositoryRecoverKeyController::RepositoryRecoverKeyController(EncryptionOperationContext context,
                                                               QWidget* repositoryWindow)
    : RepositoryEncryptionController(context.security, QString::fromLatin1(kLayoutName), repositoryWindow),
      context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Recover Encryption Key"));
}

void RepositoryRecoverKeyController::loadLayout() {
  proseField = addProse(QStringLiteral("Enter the archive's recovery passphrase to recover its encryption key."));
  recoveryPassphraseField = addSecureField(QStringLiteral("Passphrase:"), QStringLiteral("recoveryPassphrase"));
  importButton = new QPushButton(QStringLiteral("Import…"), this);
  importButton->setObjectName(QStringLiteral("importPassphrase"));
  connect(importButton, &QPushButton::clicked, this, [this] { importPassphrase(); });
  layout()->addWidget(importButton);
  plaintextButton = addRadioButton(QStringLiteral("Keep the key without a password"), QStringLiteral("plaintext"));
  passwordButton = addRadioButton(QStringLiteral("Protect the key with a new password:"), QStringLiteral("withPassword"));
  passwordField = addSecureField(QStringLiteral("New password:"), QStringLiteral("password"));
  confirmPasswordField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("confirmPassword"));
  saveOnKeychainButton = addCheckBox(QStringLiteral("Save password on keychain"), QStringLiteral("saveOnKeychain"));
  addButtons(QStringLiteral("Recover"));
}

void RepositoryRecoverKeyController::windowDidLoad() { passwordToggle(passwordButton); }

void RepositoryRecoverKeyController::importPassphrase() {
  PanelRequest panel = PanelRequest::openPanel();
  panel.title = "Choose Passphrase File";
  panel.message = "Open the text file containing the archive's passphrase.";
  panel.allowedFileTypes = {"txt", "text"};
  panel.canChooseFiles = true;
  panel.canChooseDirectories = false;
  panel.allowsMultipleSelection = false;
  panel.resolvesAliases = true;
  auto take = [this](long response, const PanelRequest& chosen) {
    // A cancelled panel, or a file that gives no passphrase, leaves whatever was typed in the
    // field untouched.
    if (response != kPanelOKResponse || chosen.path().empty()) return;
    std::optional<std::string> passphrase = readPassphraseFile(chosen.path());
    if (!passphrase) return;
    recoveryPassphraseField->setText(QString::fromStdString(*passphrase));
    Crypto::cleanse(*passphrase);
    update();
  };
  // A dialog of an archive window asks in a window of its own; a free dialog, as a sheet.
  if (repositoryWindow() != nullptr) {
    // runModal hands back the response, so take runs before this method returns. The sheet
    // receives take as its handler instead, which is why the lambda captures only this and no
    // locals.
    take(panel.runModal(), panel);
  } else {
    panel.beginSheet(static_cast<const QWidget*>(this), take);
  }
}

long RepositoryRecoverKeyController::perform() {
  std::optional<std::string> phrase = passphrase();
  std::optional<std::string> password = newPassword();
  // A disabled box can still be checked, so the choice counts only while the box is enabled.
  const bool keychain = saveOnKeychainButton->isEnabled() && saveOnKeychainButton->isChecked();
  // A missing passphrase goes on as an empty string, but a missing password stays nullopt, which
  // keeps "no password" distinct from an empty one.
  const long response = RepositoryEncryptionOperations::recoverKey(context_, phrase.value_or(""), password, keychain);
  // Both local copies are wiped after recoverKey has used them; an absent one has nothing to wipe.
  for (auto* text : {&phrase, &password})
    if (*text) Crypto::cleanse(**text);
  return response;
}

long RepositoryRecoverKeyController::runModelWithRepositoryPath(const std::string& path,
                                                                const std::function<void(long)>& completionHandler) {
  long response = kModalResponseAbort;
  try {
    // Only the security object is wanted: the archive is never opened here.
    RepositoryPackage::Ref package = RepositoryPackage::makeWithRepositoryPath(path);
    EncryptionOperationContext context;
    context.security = package->security().get();
    context.repositoryPath = package->packageDirectoryPath()->path();
    RepositoryRecoverKeyController dialog(std::move(context));
    response = dialog.runModel();
  } catch (const KLException& e) {
    Logr::log(kLogFailure, e);
  }
  // This stands outside the try block, so the handler also runs after a logged failure, when
  // response is still kModalResponseAbort. The dialog is already destroyed by then.
  if (completionHandler) completionHandler(response);
  return response;
}

}  // namespace kavrell
