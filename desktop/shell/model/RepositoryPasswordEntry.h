// RepositoryPasswordEntry: the rules of the archive password dialog: the prompt for
// each reason the archive asks, and what pressing OK does with the typed password
// (keep it, store it on the keychain when asked to, keep the dialog open without one).
// The views' RepositoryPasswordController shows it.
//
// The password is never logged; the keychain is the only place it is stored. Main
// thread only (the keychain call runs synchronously, as the dialog's OK does).
#pragma once

#include <optional>
#include <string>

#include "repository/io/RepositorySecurity.h"

namespace kavrell {

class RepositoryPasswordEntry {
 public:
  // The prompt of a reason; none for a reason without one (the layout's text stays).
  static std::optional<std::string> proseForReason(int reason);

  struct Outcome {
    long response;                          // kModalResponseStop keeps the dialog open
    std::optional<std::string> password;    // the password the dialog answers
  };

  // OK pressed with the password field's text: an empty text keeps `current` (none:
  // the dialog stays open); with saveOnKeychain the password is added to the keychain
  // through the archive's security object (account type 0). A failure on the way is
  // logged as "Password entry failed" and still answers the password when there is one.
  static Outcome perform(const std::string& typed, bool saveOnKeychain, std::optional<std::string> current,
                         RepositorySecurity* security);
};

}  // namespace kavrell
