/*
 * Drives the password dialog and the rules shared by the key dialogs through real widgets, with
 * simulated keys and clicks. Modal runs block the test, so onceShown() first arms a timer that
 * acts on the dialog from inside its event loop. The archive password tests use the keychain
 * fixture's security_, keychain_ and stored(); the shared rules are tested on AllFieldsDialog,
 * which has no security object.
 */
#include "desktop/shell/views/RepositoryPasswordController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "desktop/shell/model/testing/TestSecurityRepository.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Runs the action on the first visible dialog of that class once it shows (inside its loop).
template <class Dialog>
void onceShown(std::function<void(Dialog&)> action) {
  // Allocated on the heap under qApp because it has to outlive this function, which returns before
  // the dialog exists.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<Dialog*>(widget);
      // Hidden dialogs are passed over, so one that was built but not yet run is not acted on too
      // early.
      if (dialog != nullptr && dialog->isVisible()) {
        // Stopped before the action, which may process events itself; another timeout would run
        // the action twice.
        timer->stop();
        // Deletion is deferred because this code runs inside the timer's own signal, and the
        // captured action is still needed below.
        timer->deleteLater();
        action(*dialog);
        return;
      }
    }
  });
  // Polls about every millisecond until a matching dialog is visible, with no time limit.
  timer->start(1);
}

class RepositoryPasswordControllerWidgetTest : public testing::KeychainSecurityFixture {};

// Reasons 1 and 2 have prompts of their own; 0 and the unlisted 5 both end with the layout's text.
TEST_F(RepositoryPasswordControllerWidgetTest, PromptFollowsTheReason) {
  const std::pair<int, const char*> cases[] = {
      {0, "Enter the archive's encryption key password."},
      {1, "The password on the keychain is incorrect. Enter the archive's encryption key password."},
      {2, "Password incorrect. Please try again."},
      {5, "Enter the archive's encryption key password."},  // the layout's own text
  };
  for (const auto& [reason, prose] : cases) {
    SCOPED_TRACE(reason);
    // A fresh dialog for each case, since the reason is read when the layout loads.
    RepositoryPasswordController dialog(security_.get());
    dialog.setReason(reason);
    // Loads the layout without showing the window, which is enough to read the prose.
    dialog.ensureLoaded();
    EXPECT_EQ(dialog.proseField->text().toStdString(), prose);
  }
}

// The button follows the text both ways: one character enables it and clearing the field disables
// it again.
TEST_F(RepositoryPasswordControllerWidgetTest, OKNeedsAPassword) {
  RepositoryPasswordController dialog(security_.get());
  dialog.ensureLoaded();
  dialog.show();
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  QTest::keyClicks(dialog.passwordField, "s");
  EXPECT_TRUE(dialog.OKButton->isEnabled());
  dialog.passwordField->clear();
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  EXPECT_EQ(dialog.passwordField->echoMode(), QLineEdit::Password);
}

TEST_F(RepositoryPasswordControllerWidgetTest, OKAnswersThePasswordAndSavesItOnTheKeychainWhenAsked) {
  // Armed before askForPassword(), which does not return until this action has pressed OK.
  onceShown<RepositoryPasswordController>([](RepositoryPasswordController& dialog) {
    QTest::keyClicks(dialog.passwordField, "sesame");
    dialog.saveOnKeychainButton->setChecked(true);
    QTest::mouseClick(dialog.OKButton, Qt::LeftButton);
  });
  // Reason 2 changes the prompt; the typed password is answered and stored as for any other
  // reason.
  EXPECT_EQ(RepositoryPasswordController::askForPassword(security_.get(), 2), "sesame");
  EXPECT_EQ(stored(), "sesame");

  // The second run leaves the box unticked: "other" is answered, but the keychain keeps "sesame"
  // from the first run.
  onceShown<RepositoryPasswordController>([](RepositoryPasswordController& dialog) {
    QTest::keyClicks(dialog.passwordField, "other");
    QTest::mouseClick(dialog.OKButton, Qt::LeftButton);
  });
  EXPECT_EQ(RepositoryPasswordController::askForPassword(security_.get(), 0), "other");
  EXPECT_EQ(stored(), "sesame");  // not asked to save this time
}

// Text typed before Cancel must not leak into the answer, as askForPassword() drops the password
// for any response but Continue.
TEST_F(RepositoryPasswordControllerWidgetTest, CancelOrEscapeAnswersNoPassword) {
  onceShown<RepositoryPasswordController>([](RepositoryPasswordController& dialog) {
    QTest::keyClicks(dialog.passwordField, "typed");
    QTest::mouseClick(dialog.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(RepositoryPasswordController::askForPassword(security_.get(), 0), std::nullopt);

  // Run directly this time, because askForPassword() would hide which response Escape gives.
  RepositoryPasswordController dialog(security_.get());
  onceShown<RepositoryPasswordController>(
      [](RepositoryPasswordController& shown) { QTest::keyClick(&shown, Qt::Key_Escape); });
  EXPECT_EQ(dialog.runModel(), kModalResponseStop);
  EXPECT_FALSE(dialog.password().has_value());
  // Checked at the end, so it covers the Cancel run as well as the Escape run.
  EXPECT_EQ(keychain_->itemCount(), 0u);
}

// With a parent window the dialog runs as a window-modal sheet: the call returns while it is open,
// so the test can type into it without onceShown().
TEST_F(RepositoryPasswordControllerWidgetTest, SheetOnAWindowReportsThroughTheHandler) {
  QWidget window;
  window.show();
  RepositoryPasswordController dialog(security_.get(), &window);
  // Starts empty so that a handler that was never called can be told from one that reported a
  // response.
  std::optional<long> response;
  dialog.runWithCompletionHandler([&](long r) { response = r; });
  EXPECT_FALSE(dialog.isModalRun());
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  QTest::keyClicks(dialog.passwordField, "sheet");
  QTest::mouseClick(dialog.OKButton, Qt::LeftButton);
  // A simulated click is delivered synchronously, so the handler has run by now. ASSERT stops the
  // test before an empty optional is read.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, kModalResponseContinue);
  EXPECT_EQ(dialog.password(), "sheet");
  EXPECT_FALSE(dialog.isVisible());
}

// Clicks a check box or radio button on its indicator (a stretched button's centre may
// lie beyond its text, where it does not take clicks).
void clickIndicator(QAbstractButton* button) {
  // The point is relative to the button: for a height of 20 it is (6, 10). The button needs its
  // final size first, so show the dialog before calling this.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// A dialog with every field of the key dialogs, to check the shared rules as typed.
class AllFieldsDialog : public RepositoryEncryptionController {
 public:
  // The null security object is enough here, since the rules under test depend on the fields
  // alone.
  AllFieldsDialog() : RepositoryEncryptionController(nullptr, QStringLiteral("AllFields")) {}

 protected:
  void loadLayout() override {
    plaintextButton = addRadioButton(QStringLiteral("No password"), QStringLiteral("plaintext"));
    passwordButton = addRadioButton(QStringLiteral("Password"), QStringLiteral("withPassword"));
    passwordField = addSecureField(QStringLiteral("Password:"), QStringLiteral("password"));
    confirmPasswordField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("confirm"));
    saveOnKeychainButton = addCheckBox(QStringLiteral("Save on keychain"), QStringLiteral("keychain"));
    installRecoveryKeyButton = addCheckBox(QStringLiteral("Recovery"), QStringLiteral("recovery"));
    // Connected by the layout itself, as in the install dialog; the recovery fields follow the box
    // through this call.
    connect(installRecoveryKeyButton, &QCheckBox::toggled, this, [this] { recoveryToggle(); });
    recoveryPassphraseField = addSecureField(QStringLiteral("Passphrase:"), QStringLiteral("passphrase"));
    recoveryConfirmField = addSecureField(QStringLiteral("Confirm:"), QStringLiteral("passphraseConfirm"));
    addButtons();
  }
  void windowDidLoad() override {
    // Same opening state as the install dialog: password protection chosen, recovery fields set to
    // match their box.
    passwordToggle(passwordButton);
    recoveryToggle();
  }
};

// Walks one dialog through a chain of states, so each step relies on the fields left by the one
// before.
TEST(RepositoryEncryptionControllerWidgetTest, MismatchesKeepOKDisabledAndThePlainKeyIgnoresPasswords) {
  AllFieldsDialog dialog;
  dialog.ensureLoaded();
  dialog.show();
  // Clicks by position need a window that is laid out and on screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_FALSE(dialog.OKButton->isEnabled());  // empty new password
  QTest::keyClicks(dialog.passwordField, "abc");
  QTest::keyClicks(dialog.confirmPasswordField, "abd");
  // Both fields are filled, but "abc" and "abd" differ in the last letter.
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  dialog.confirmPasswordField->setText(QStringLiteral("abc"));
  EXPECT_TRUE(dialog.OKButton->isEnabled());
  EXPECT_EQ(dialog.newPassword(), "abc");

  clickIndicator(dialog.installRecoveryKeyButton);
  EXPECT_TRUE(dialog.recoveryPassphraseField->isEnabled());
  QTest::keyClicks(dialog.recoveryPassphraseField, "one");
  QTest::keyClicks(dialog.recoveryConfirmField, "two");
  // The passwords match by now, so the passphrases "one" and "two" are what keeps OK disabled.
  EXPECT_FALSE(dialog.OKButton->isEnabled());

  clickIndicator(dialog.plaintextButton);
  EXPECT_TRUE(dialog.plaintextButton->isChecked());
  EXPECT_FALSE(dialog.passwordButton->isChecked());
  EXPECT_FALSE(dialog.passwordField->isEnabled());
  EXPECT_FALSE(dialog.confirmPasswordField->isEnabled());
  EXPECT_FALSE(dialog.saveOnKeychainButton->isEnabled());
  // newPassword() answered "abc" earlier; with the plain key chosen it answers none.
  EXPECT_FALSE(dialog.newPassword().has_value());
  EXPECT_FALSE(dialog.OKButton->isEnabled());  // still the passphrase mismatch
  // Mending the passphrase alone enables OK, which shows that the password pair no longer counts.
  dialog.recoveryConfirmField->setText(QStringLiteral("one"));
  EXPECT_TRUE(dialog.OKButton->isEnabled());
  EXPECT_EQ(dialog.passphrase(), "one");

  // The base gives up when pressed.
  QTest::mouseClick(dialog.OKButton, Qt::LeftButton);
  EXPECT_EQ(dialog.result(), int(kModalResponseAbort));
}

}  // namespace
}  // namespace kavrell
