// RepositoryRecoverKeyController: the dialog that recovers an archive's lost key from
// its recovery passphrase (typed, or read from a passphrase file with "Import…") and
// installs it under a new password or none. The work is
// RepositoryEncryptionOperations::recoverKey over `context`.
//
// runModelWithRepositoryPath is the recovery the document controller offers for an
// archive whose key is missing: it makes a package object for the path only to reach
// its security object (the archive is not opened) and runs the dialog free-standing.
// GUI thread only.
#pragma once

#include <functional>
#include <string>

#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/views/RepositoryEncryptionController.h"

namespace kavrell {

class RepositoryRecoverKeyController : public RepositoryEncryptionController {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryRecoverKey";

  explicit RepositoryRecoverKeyController(EncryptionOperationContext context, QWidget* repositoryWindow = nullptr);

  // Runs the dialog for the archive at the path; the handler (optional) gets the
  // response. A path whose security cannot be reached answers kModalResponseAbort.
  static long runModelWithRepositoryPath(const std::string& path,
                                         const std::function<void(long response)>& completionHandler = {});

  // Asks for a passphrase file and puts its text in the passphrase field.
  void importPassphrase();

  QPushButton* importButton = nullptr;

 protected:
  long perform() override;
  void loadLayout() override;
  void windowDidLoad() override;

 private:
  EncryptionOperationContext context_;
};

}  // namespace kavrell
