// RepositoryChangePasswordController: the dialog that sets, changes or removes the
// password of an archive's key. A key with a password gets the layout
// "RepositoryChangeKeyPassword" (the current password, then a new one or none); a key
// without one gets "RepositorySetKeyPassword" (a new password). The work is
// RepositoryEncryptionOperations::changePassword over `context`. GUI thread only.
#pragma once

#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/views/RepositoryEncryptionController.h"

namespace kavrell {

class RepositoryChangePasswordController : public RepositoryEncryptionController {
  Q_OBJECT

 public:
  static constexpr const char* kChangeLayoutName = "RepositoryChangeKeyPassword";
  static constexpr const char* kSetLayoutName = "RepositorySetKeyPassword";

  explicit RepositoryChangePasswordController(EncryptionOperationContext context, QWidget* repositoryWindow = nullptr);

  // The layout for the key's state.
  static QString nibNameForSecurity(RepositorySecurity* security);
  bool OKReady() const override;

 protected:
  long perform() override;
  void loadLayout() override;
  void windowDidLoad() override;

 private:
  EncryptionOperationContext context_;
};

}  // namespace kavrell
