// RepositoryEncryptionSheets: the archive window's encryption commands with their
// dialogs: installing a key, changing its password and installing a recovery
// passphrase run as sheets on the window, over the security object of the window's
// archive, with the archive document's stashed password kept up to date; the key file
// is revealed through the file manager (FileManagerReveal).
//
// Ownership: the commands made hold the controller weakly and the window through a
// guarded pointer, so either may go first. GUI thread only.
#pragma once

#include <memory>

#include "desktop/app/model/RepositoryEncryptionCommands.h"

class QWidget;

namespace kavrell {

class RepositoryWindowController;

class RepositoryEncryptionSheets {
 public:
  static std::unique_ptr<RepositoryEncryptionCommands> makeCommands(RepositoryWindowController& controller,
                                                                    QWidget* window);
  // Runs the dialog as a sheet on the window, for the controller's archive.
  static void runDialog(RepositoryWindowController& controller, QWidget* window,
                        RepositoryEncryptionCommands::Dialog dialog);
};

}  // namespace kavrell
