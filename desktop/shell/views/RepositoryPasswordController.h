// RepositoryPasswordController: the archive password dialog, shown when an opened
// archive needs its encryption key password. The prompt follows the reason the archive
// asks (first request, keychain password refused, typed password refused); OK needs a
// non-empty password; "Save password on keychain" stores it there through the
// archive's security object. The dialog answers kModalResponseContinue with `password`.
//
// askForPassword is the hook the archive document calls: it runs the dialog modally
// and answers the password, or none when the user cancelled. The password is kept only
// in memory (wiped when the dialog goes) and on the keychain. GUI thread only.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/views/RepositoryEncryptionController.h"

namespace kavrell {

class RepositoryPasswordController : public RepositoryEncryptionController {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryPassword";

  explicit RepositoryPasswordController(RepositorySecurity* security, QWidget* repositoryWindow = nullptr);
  ~RepositoryPasswordController() override;

  int reason() const { return reason_; }
  // Takes effect when the layout is made (before the dialog shows).
  void setReason(int reason) { reason_ = reason; }
  std::optional<std::string> password() const;
  void setPassword(std::optional<std::string> password);

  // The document's password request: the dialog, modal, with that reason.
  static std::optional<std::string> askForPassword(RepositorySecurity* security, int reason);

 protected:
  long perform() override;
  void loadLayout() override;
  void windowDidLoad() override;

 private:
  int reason_ = 0;
  mutable std::mutex passwordMutex_;
  std::optional<std::string> password_;
};

}  // namespace kavrell
