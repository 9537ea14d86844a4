// RepositoryInstallEncryptionController: the dialog that gives an archive an
// encryption key: its length, a password or none (kept on the keychain or for this
// session), and an optional recovery passphrase; after the install the export dialog
// offers backups of the key file and of the passphrase. The work is
// RepositoryEncryptionOperations::installKey over `context`.
//
// The engine makes 256-bit keys only, so that is the one length offered (row 2 of the
// key-type choice). GUI thread only; the context's targets outlive the dialog.
#pragma once

#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/views/RepositoryEncryptionController.h"

class QButtonGroup;

namespace kavrell {

class RepositoryInstallEncryptionController : public RepositoryEncryptionController {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryInstallEncryption";

  // The context's security object is this dialog's; without a runExport hook the
  // export dialog runs application-modal.
  RepositoryInstallEncryptionController(EncryptionOperationContext context, QWidget* repositoryWindow = nullptr);

  // The row of the chosen key length (0 128, 1 192, 2 256 bits).
  int keyTypeRow() const;

  // Rows of key lengths, by row number; only the lengths the engine makes are shown.
  QButtonGroup* keyTypeMatrix = nullptr;

 protected:
  long perform() override;
  void loadLayout() override;
  void windowDidLoad() override;

 private:
  EncryptionOperationContext context_;
};

}  // namespace kavrell
