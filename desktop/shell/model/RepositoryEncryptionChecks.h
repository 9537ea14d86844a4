// RepositoryEncryptionChecks: what the encryption dialogs check as the user types.
// A dialog describes its fields (whether its layout has each one, whether it is
// enabled, its text) and its buttons; the checks decide whether OK may be pressed.
// There is no rule on length or strength beyond non-empty and matching.
//
// Also the dialogs' results: the window system's modal responses. Value types and pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

// The user cancelled; a `perform` answering it keeps the dialog open.
inline constexpr long kModalResponseStop = -1000;
// An operation failed and the user gave up.
inline constexpr long kModalResponseAbort = -1001;
// The operation succeeded.
inline constexpr long kModalResponseContinue = -1002;

// One secure text field of a dialog; absent from the layout when `present` is false.
struct EncryptionTextField {
  bool present = false;
  bool enabled = true;
  std::string text;

  bool isEnabled() const { return present && enabled; }
  // The text when the field is there and enabled (oldPassword, newPassword, passphrase).
  std::optional<std::string> enabledText() const;
};

// The controls that the checks read; any of them may be absent.
struct EncryptionDialogFields {
  EncryptionTextField oldPassword;
  EncryptionTextField password;
  EncryptionTextField confirmPassword;
  EncryptionTextField recoveryPassphrase;
  EncryptionTextField recoveryConfirm;
  // The radio button "key with a password", when the layout has the radio pair.
  std::optional<bool> passwordButtonOn;
  bool hasSaveOnKeychainButton = false;
  bool saveOnKeychain = false;
  bool hasInstallRecoveryKeyButton = false;
  bool installRecoveryKey = false;
};

namespace encryption_checks {

bool requestingPassword(const EncryptionDialogFields& fields);
bool requestingNewPassword(const EncryptionDialogFields& fields);
bool passwordConfirmed(const EncryptionDialogFields& fields);
bool requestingPassphrase(const EncryptionDialogFields& fields);
// (requestionNewPassphrase)
bool requestingNewPassphrase(const EncryptionDialogFields& fields);
bool passphraseConfirmed(const EncryptionDialogFields& fields);
// passwordConfirmed and passphraseConfirmed.
bool OKReady(const EncryptionDialogFields& fields);
// The change-password dialog adds: an old-password field, when there is one, is not empty.
bool changePasswordOKReady(const EncryptionDialogFields& fields);

}  // namespace encryption_checks

}  // namespace kavrell
