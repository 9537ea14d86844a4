/*
 * Decides from a snapshot of a dialog's fields whether OK may be pressed. For the password and the
 * passphrase alike, one function tells whether a value is requested and another whether it is a
 * new one, and both answers go to a shared rule. OKReady joins the two results, and the
 * change-password check puts the old password in front of it. Nothing is stored between calls.
 */
#include "desktop/shell/model/RepositoryEncryptionChecks.h"

namespace kavrell {

// An enabled but empty field gives an empty string, not nullopt, so callers can tell "nothing
// typed" from "not asked for".
std::optional<std::string> EncryptionTextField::enabledText() const {
  if (!isEnabled()) return std::nullopt;
  return text;
}

namespace encryption_checks {

namespace {

// The shared rule of passwords and passphrases: a requested field is not empty, and a
// new value must be typed twice alike.
bool confirmed(bool requested, bool requestedNew, const EncryptionTextField& field,
               const EncryptionTextField& confirmation) {
  // This comes before the comparison because two empty fields are equal and would otherwise pass
  // as a confirmed value.
  if (requested && field.text.empty()) return false;
  if (requestedNew) return field.text == confirmation.text;
  return true;
}

}  // namespace

bool requestingPassword(const EncryptionDialogFields& fields) { return fields.password.isEnabled(); }

// A pressed password button is enough by itself. With the button off or absent, the fields decide:
// an enabled password field next to a confirmation field means a new password, and a password
// field alone means an existing one.
bool requestingNewPassword(const EncryptionDialogFields& fields) {
  if (fields.passwordButtonOn.value_or(false)) return true;
  return requestingPassword(fields) && fields.confirmPassword.present;
}

bool passwordConfirmed(const EncryptionDialogFields& fields) {
  return confirmed(requestingPassword(fields), requestingNewPassword(fields), fields.password,
                   fields.confirmPassword);
}

bool requestingPassphrase(const EncryptionDialogFields& fields) { return fields.recoveryPassphrase.isEnabled(); }

bool requestingNewPassphrase(const EncryptionDialogFields& fields) {
  return requestingPassphrase(fields) && fields.recoveryConfirm.present;
}

bool passphraseConfirmed(const EncryptionDialogFields& fields) {
  return confirmed(requestingPassphrase(fields), requestingNewPassphrase(fields), fields.recoveryPassphrase,
                   fields.recoveryConfirm);
}

bool OKReady(const EncryptionDialogFields& fields) { return passwordConfirmed(fields) && passphraseConfirmed(fields); }

bool changePasswordOKReady(const EncryptionDialogFields& fields) {
  // A layout without the old-password field passes this step, as for a key that has no password
  // yet.
  if (fields.oldPassword.present && fields.oldPassword.text.empty()) return false;
  return OKReady(fields);
}

}  // namespace encryption_checks

}  // namespace kavrell
