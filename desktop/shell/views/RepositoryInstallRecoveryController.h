// RepositoryInstallRecoveryController: the dialog that stores a recovery copy of an
// archive's key under a passphrase. A key with a password gets the layout
// "RepositoryInstallRecovery2", which asks for that password too; otherwise
// "RepositoryInstallRecovery". The work is
// RepositoryEncryptionOperations::installRecovery over `context`. GUI thread only.
#pragma once

#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/views/RepositoryEncryptionController.h"

namespace kavrell {

class RepositoryInstallRecoveryController : public RepositoryEncryptionController {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryInstallRecovery";
  static constexpr const char* kWithPasswordLayoutName = "RepositoryInstallRecovery2";

  explicit RepositoryInstallRecoveryController(EncryptionOperationContext context, QWidget* repositoryWindow = nullptr);

  static QString nibNameForSecurity(RepositorySecurity* security);

 protected:
  long perform() override;
  void loadLayout() override;

 private:
  EncryptionOperationContext context_;
};

}  // namespace kavrell
