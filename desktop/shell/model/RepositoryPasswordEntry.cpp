/*
 * Supplies the prompt for a password dialog and decides what its OK button does. perform picks the
 * typed password or the current one, stores it on the keychain if asked, and answers whether the
 * dialog may close.
 */
#include "desktop/shell/model/RepositoryPasswordEntry.h"

#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {

std::optional<std::string> RepositoryPasswordEntry::proseForReason(int reason) {
  switch (reason) {
    case 0:
      return "Enter the archive's encryption key password.";
    case 1:
      return "The password on the keychain is incorrect. Enter the archive's encryption key password.";
    case 2:
      return "Password incorrect. Please try again.";
    default:
      return std::nullopt;
  }
}

RepositoryPasswordEntry::Outcome RepositoryPasswordEntry::perform(const std::string& typed, bool saveOnKeychain,
                                                                  std::optional<std::string> current,
                                                                  RepositorySecurity* security) {
  // Starts as "stay open", so the early return without a password needs no further setting.
  Outcome outcome{kModalResponseStop, std::move(current)};
  try {
    if (!typed.empty()) outcome.password = typed;
    if (!outcome.password) return outcome;
    // Without a security object the keychain step is skipped and the password is still accepted.
    if (saveOnKeychain && security != nullptr) {
      security->addPasswordToKeychain(*outcome.password, RepositorySecurity::kEncryptAccountType, {});
    }
    outcome.response = kModalResponseContinue;
  } catch (const std::exception& e) {
    // The exception's texts never carry the password (the keychain layer keeps it out).
    const auto* kl = dynamic_cast<const KLException*>(&e);
    KLException wrapped = kl ? *kl : KLException(KLException::Bug, e.what());
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "Password entry failed", &wrapped);
    // A failed keychain store does not hold the user back: the password is already in the outcome.
    outcome.response = outcome.password ? kModalResponseContinue : kModalResponseStop;
  }
  return outcome;
}

}  // namespace kavrell
