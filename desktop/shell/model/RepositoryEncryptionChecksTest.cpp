/*
 * Checks the rules for the OK button on field sets built by hand, without a dialog. The tests go
 * from a single password field to new passwords and passphrases with confirmations, and then to
 * the change-password dialog. Each sets the fields a layout would have and asks the checks for
 * their verdict.
 */
#include "desktop/shell/model/RepositoryEncryptionChecks.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

// Makes a field that the layout has; a default-constructed EncryptionTextField is the absent one.
EncryptionTextField field(std::string text, bool enabled = true) { return {true, enabled, std::move(text)}; }

TEST(RepositoryEncryptionChecksTest, PasswordDialogNeedsOnlyANonEmptyPassword) {
  EncryptionDialogFields fields;
  fields.password = field("");
  // The checks do not read this flag, so it must not change the result.
  fields.hasSaveOnKeychainButton = true;
  EXPECT_TRUE(encryption_checks::requestingPassword(fields));
  EXPECT_FALSE(encryption_checks::requestingNewPassword(fields));  // no confirmation field
  EXPECT_FALSE(encryption_checks::OKReady(fields));
  // One character is enough, as there is no rule on length.
  fields.password.text = "s";
  EXPECT_TRUE(encryption_checks::OKReady(fields));
}

TEST(RepositoryEncryptionChecksTest, NewPasswordsAndPassphrasesMustBeTypedTwiceAlike) {
  struct Case {
    const char* name;
    std::optional<bool> passwordButtonOn;
    bool passwordEnabled;
    const char* password;
    const char* confirm;
    bool passphraseEnabled;
    const char* passphrase;
    const char* passphraseConfirm;
    bool ready;
  };
  // In "plain key, no passphrase" the texts "" and "x" differ, yet OK is ready: the button is off
  // and the password field disabled, so neither a password nor a new one is requested. In "empty
  // password" the two texts match, but the requested field is empty and that fails first.
  const Case cases[] = {
      {"matching password", true, true, "abc", "abc", false, "", "", true},
      {"mismatched password", true, true, "abc", "abd", false, "", "", false},
      {"empty password", true, true, "", "", false, "", "", false},
      // The plain key: the password controls are off, only the passphrase counts.
      {"plain key, no passphrase", false, false, "", "x", false, "", "", true},
      {"plain key, mismatched passphrase", false, false, "", "", true, "one", "two", false},
      {"plain key, matching passphrase", false, false, "", "", true, "one", "one", true},
      {"empty passphrase", false, false, "", "", true, "", "", false},
      // Without the radio pair a password field with a confirmation is a new password.
      {"no radio pair, mismatch", std::nullopt, true, "a", "b", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionDialogFields fields;
    fields.passwordButtonOn = c.passwordButtonOn;
    // A field and its confirmation are enabled or disabled together, and all four are present in
    // each case. The radio choice is set separately, so a case has to keep it in step with
    // passwordEnabled.
    fields.password = field(c.password, c.passwordEnabled);
    fields.confirmPassword = field(c.confirm, c.passwordEnabled);
    fields.recoveryPassphrase = field(c.passphrase, c.passphraseEnabled);
    fields.recoveryConfirm = field(c.passphraseConfirm, c.passphraseEnabled);
    EXPECT_EQ(encryption_checks::OKReady(fields), c.ready);
  }
}

TEST(RepositoryEncryptionChecksTest, ChangeDialogAlsoNeedsTheOldPassword) {
  EncryptionDialogFields fields;
  fields.oldPassword = field("");
  fields.password = field("new");
  fields.confirmPassword = field("new");
  // The plain check ignores the old password, so the same fields pass here and fail in the change
  // dialog's check.
  EXPECT_TRUE(encryption_checks::OKReady(fields));
  EXPECT_FALSE(encryption_checks::changePasswordOKReady(fields));
  fields.oldPassword.text = "old";
  EXPECT_TRUE(encryption_checks::changePasswordOKReady(fields));
  // Texts of disabled or absent fields are not the dialog's values.
  fields.password.enabled = false;
  // The field still holds "new"; being disabled is what hides it.
  EXPECT_FALSE(fields.password.enabledText().has_value());
  // The default field is enabled but not present, and both are needed for a value.
  EXPECT_FALSE(EncryptionTextField{}.enabledText().has_value());
  EXPECT_EQ(fields.oldPassword.enabledText(), "old");
}

}  // namespace
}  // namespace kavrell
