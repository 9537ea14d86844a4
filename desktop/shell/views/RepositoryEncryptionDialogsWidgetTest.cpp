// The key dialogs as the user sees them: which controls each layout has and enables,
// when OK may be pressed, what OK leaves in the archive's security files, the passphrase
// import and the backup dialog's button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "desktop/shell/model/testing/TestSecurityRepository.h"
#include "desktop/shell/views/RepositoryChangePasswordController.h"
#include "desktop/shell/views/RepositoryInstallEncryptionController.h"
#include "desktop/shell/views/RepositoryInstallExportController.h"
#include "desktop/shell/views/RepositoryInstallRecoveryController.h"
#include "desktop/shell/views/RepositoryRecoverKeyController.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurityMaps.h"

namespace kavrell {
namespace {

// The fixture puts scripted alert and panel presenters in place for the process, so dialogs get
// prepared answers instead of waiting for a user. Its context's callbacks record what an operation
// stashes or exports, and the tests compare those records with the state of the security files.
class RepositoryEncryptionDialogsWidgetTest : public testing::KeychainSecurityFixture {
 protected:
  RepositoryEncryptionDialogsWidgetTest() {
    // A low count keeps the password work short. The setting is static and outlives the fixture,
    // so the destructor puts the minimum back.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
  }
  ~RepositoryEncryptionDialogsWidgetTest() override {
    setPanelPresenter(nullptr);
    setAlertPresenter(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }
  // The callbacks capture the fixture and security is a raw pointer, so neither the context nor a
  // dialog made from it may outlive the test.
  EncryptionOperationContext context() {
    EncryptionOperationContext context;
    context.security = security_.get();
    context.repositoryPath = folder_.at("A.varnia");
    context.setStashedPassword = [this](const std::optional<std::string>& password) { stash_ = password; };
    context.runExport = [this](const std::string&, const std::string&, const std::optional<std::string>& passphrase) {
      // The dash marks an export that ran without a passphrase; an empty optional means that no
      // export ran.
      exportedPassphrase_ = passphrase.value_or("-");
    };
    return context;
  }
  // Clearing first makes the text replace the old one, so typing "" just empties the field. Real
  // key events emit textChanged, on which the OK button depends.
  static void type(QLineEdit* field, const char* text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  // A null password installs a plain key. An empty string would still be passed on as a password,
  // since the pointer is then not null.
  void installKey(const char* password) {
    std::string text = password ? password : "";
    security_->installEncryptionKeyWithLength(256, password ? &text : nullptr);
    security_->info()->promoteDeferringCleanup(nullptr);
  }

  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
  std::optional<std::string> stash_;
  std::optional<std::string> exportedPassphrase_;
};

TEST_F(RepositoryEncryptionDialogsWidgetTest, InstallDialogEnablesWhatTheChoicesNeed) {
  // With HOME set to the fixture's folder, a path beneath it can be shown with a tilde, which the
  // prose is searched for below.
  testing::ScopedEnvironment home("HOME", folder_.path());
  RepositoryInstallEncryptionController dialog(context());
  dialog.ensureLoaded();
  EXPECT_NE(dialog.proseField->text().indexOf(QStringLiteral("~/data/")), -1) << dialog.proseField->text().toStdString();
  EXPECT_EQ(dialog.keyTypeRow(), 2);
  // With a password (the start): OK once both fields agree.
  EXPECT_TRUE(dialog.passwordButton->isChecked());
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  type(dialog.passwordField, "pw");
  type(dialog.confirmPasswordField, "pX");
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  type(dialog.confirmPasswordField, "pw");
  EXPECT_TRUE(dialog.OKButton->isEnabled());
  // The passphrase fields count only while the recovery box is on.
  EXPECT_FALSE(dialog.recoveryPassphraseField->isEnabled());
  // setChecked() emits toggled but not clicked, so this passes only if the dialog follows the
  // box's state and not just mouse clicks.
  dialog.installRecoveryKeyButton->setChecked(true);
  EXPECT_TRUE(dialog.recoveryPassphraseField->isEnabled());
  // The passwords still agree, but the newly enabled passphrase fields are empty and now count
  // too.
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  type(dialog.recoveryPassphraseField, "words");
  type(dialog.recoveryConfirmField, "word");
  EXPECT_FALSE(dialog.OKButton->isEnabled()) << "a confirmation that differs";
  type(dialog.recoveryConfirmField, "words");
  EXPECT_TRUE(dialog.OKButton->isEnabled());
  // The plain key: password controls off, OK on the passphrase alone.
  QTest::mouseClick(dialog.plaintextButton, Qt::LeftButton);
  for (QWidget* control : {static_cast<QWidget*>(dialog.passwordField), static_cast<QWidget*>(dialog.confirmPasswordField),
                           static_cast<QWidget*>(dialog.saveOnKeychainButton)})
    EXPECT_FALSE(control->isEnabled());
  EXPECT_FALSE(dialog.passwordButton->isChecked());
  // The password fields still hold "pw" but are disabled. Emptying the passphrase's confirmation
  // shows that the recovery fields alone now decide about OK.
  type(dialog.recoveryConfirmField, "");
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  type(dialog.recoveryConfirmField, "words");
  EXPECT_TRUE(dialog.OKButton->isEnabled());

  // The dialog was never shown; done() still stores the response, so result() can be read without
  // running it modally.
  dialog.OKAction();
  EXPECT_EQ(dialog.result(), int(kModalResponseContinue));
  EXPECT_TRUE(security_->info()->usesEncryption());
  EXPECT_FALSE(security_->info()->hasEncryptionKeyPassword()) << "the plain key was chosen";
  EXPECT_TRUE(security_->info()->hasRecoveryKey());
  EXPECT_EQ(exportedPassphrase_, "words");
  EXPECT_FALSE(stash_.has_value());
}

// One key passes through three states: no password, the password "first", and no password again. A
// new dialog is made for each state, because the layout name is fixed at construction.
TEST_F(RepositoryEncryptionDialogsWidgetTest, LayoutsFollowWhetherTheKeyHasAPassword) {
  installKey(nullptr);
  // The name can be read without ensureLoaded(), as the constructor has already chosen it.
  EXPECT_EQ(RepositoryChangePasswordController(context()).layoutName(), "RepositorySetKeyPassword");
  EXPECT_EQ(RepositoryInstallRecoveryController(context()).layoutName(), "RepositoryInstallRecovery");
  {
    // Setting a password: a new one, typed twice.
    RepositoryChangePasswordController set(context());
    set.ensureLoaded();
    EXPECT_EQ(set.oldPasswordField, nullptr);
    type(set.passwordField, "first");
    EXPECT_FALSE(set.OKButton->isEnabled());
    type(set.confirmPasswordField, "first");
    EXPECT_TRUE(set.OKButton->isEnabled());
    set.OKAction();
    EXPECT_EQ(set.result(), int(kModalResponseContinue));
    EXPECT_EQ(stash_, "first");
  }
  EXPECT_EQ(RepositoryChangePasswordController(context()).layoutName(), "RepositoryChangeKeyPassword");
  EXPECT_EQ(RepositoryInstallRecoveryController(context()).layoutName(), "RepositoryInstallRecovery2");
  {
    // Removing it: the current password alone.
    RepositoryChangePasswordController change(context());
    change.ensureLoaded();
    // Choosing removal disables the new password fields, which leaves the current password as the
    // one text still needed.
    QTest::mouseClick(change.plaintextButton, Qt::LeftButton);
    EXPECT_FALSE(change.OKButton->isEnabled()) << "the current password is needed";
    type(change.oldPasswordField, "first");
    EXPECT_TRUE(change.OKButton->isEnabled());
    change.OKAction();
    EXPECT_EQ(change.result(), int(kModalResponseContinue));
    // stash_ held "first" from the step before, so finding it empty proves that the callback ran
    // again, this time with no password.
    EXPECT_FALSE(stash_.has_value());
    EXPECT_FALSE(security_->info()->hasEncryptionKeyPassword());
  }
}

// The same wrong password is submitted twice. "Try again" makes perform() answer
// kModalResponseStop, which keeps the dialog open, while "Cancel" in the alert makes it answer
// kModalResponseAbort, which closes it.
TEST_F(RepositoryEncryptionDialogsWidgetTest, AFailedOperationAnsweredTryAgainKeepsTheDialogAndItsInput) {
  installKey("right");
  RepositoryInstallRecoveryController dialog(context());
  dialog.ensureLoaded();
  // The dialog has to be on screen first, or the later checks of isVisible() could not tell
  // staying open from closing.
  dialog.show();
  type(dialog.passwordField, "wrong");
  type(dialog.recoveryPassphraseField, "words");
  type(dialog.recoveryConfirmField, "words");
  ASSERT_TRUE(dialog.OKButton->isEnabled());
  // The answer is set before OKAction(), because the alert comes up and is answered inside that
  // call.
  alerts_->answerWithButton("Try again");
  dialog.OKAction();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.passwordField->text(), QStringLiteral("wrong"));
  EXPECT_EQ(alerts_->shown().at(0).messageText, "Could not install recovery key");
  alerts_->answerWithButton("Cancel");
  dialog.OKAction();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), int(kModalResponseAbort));
  EXPECT_FALSE(security_->info()->hasRecoveryKey());
}

// Only line ends are stripped: "two words \r\n" becomes "two words " with its trailing space kept.
// The blank file, "\n\r\n", shrinks to nothing, and the field then keeps the passphrase imported
// before.
TEST_F(RepositoryEncryptionDialogsWidgetTest, ImportedPassphraseLosesItsLineEndsAndAnEmptyFileChangesNothing) {
  RepositoryRecoverKeyController dialog(context());
  dialog.ensureLoaded();
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  const std::string words = folder_.at("words.txt"), blank = folder_.at("blank.txt");
  testing::writeFile(words, "two words \r\n");
  testing::writeFile(blank, "\n\r\n");
  panels_->answerWithPaths({words});
  dialog.importPassphrase();
  EXPECT_EQ(dialog.recoveryPassphraseField->text(), QStringLiteral("two words "));
  panels_->answerWithPaths({blank});
  dialog.importPassphrase();
  EXPECT_EQ(dialog.recoveryPassphraseField->text(), QStringLiteral("two words "));
  // Both imports were recorded; index 0 is the request made for the first file.
  const PanelRequest asked = panels_->shown().at(0);
  EXPECT_EQ(asked.title, "Choose Passphrase File");
  EXPECT_EQ(asked.allowedFileTypes, (std::vector<std::string>{"txt", "text"}));
  EXPECT_FALSE(asked.allowsMultipleSelection);
  // With a passphrase and a new password typed twice, OK may be pressed.
  type(dialog.passwordField, "new");
  type(dialog.confirmPasswordField, "new");
  EXPECT_TRUE(dialog.OKButton->isEnabled());
}

// The key's box starts ticked and the passphrase's is disabled, since no passphrase was given.
// Unticking the key therefore leaves nothing to save, and the button's title changes to say so.
TEST_F(RepositoryEncryptionDialogsWidgetTest, BackupDialogWithNothingChosenLivesRecklesslyAndSavesNothing) {
  RepositoryInstallExportController dialog("A", folder_.at("key.plist"), std::nullopt);
  EXPECT_FALSE(dialog.exportPassphraseButton->isEnabled());
  EXPECT_EQ(dialog.saveEmButton->text(), QStringLiteral("Make Backups"));
  dialog.exportKeyButton->setChecked(false);
  EXPECT_EQ(dialog.saveEmButton->text(), QStringLiteral("Live Recklessly"));
  dialog.show();
  QTest::mouseClick(dialog.saveEmButton, Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  // A save would have asked for a place through the scripted panel, so an empty record shows that
  // the click only closed the dialog.
  EXPECT_TRUE(panels_->shown().empty());
}

}  // namespace
}  // namespace kavrell
