/*
 * Plugs two static functions into the document controller's hooks; each runs a dialog to its end
 * and reduces the response to a plain result. They keep no state between calls, so nothing has to
 * outlive the installation.
 */
#include "desktop/app/views/ClientEncryptionRecovery.h"

#include "desktop/app/model/DocumentController.h"
#include "desktop/shell/model/PanelRequest.h"
#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "desktop/shell/views/RepositoryRecoverKeyController.h"

namespace kavrell {

void ClientEncryptionRecovery::install(DocumentController& documents) {
  documents.hooks().recoverKey = recoverKey;
  documents.hooks().chooseKeyFile = chooseKeyFile;
}

bool ClientEncryptionRecovery::recoverKey(const std::string& archivePath) {
  // Any response other than continue counts as not recovered.
  return RepositoryRecoverKeyController::runModelWithRepositoryPath(archivePath) == kModalResponseContinue;
}

std::optional<std::string> ClientEncryptionRecovery::chooseKeyFile(const std::string& title,
                                                                   const std::string& message) {
  PanelRequest panel = PanelRequest::openPanel();
  panel.title = title;
  panel.message = message;
  panel.allowedFileTypes = {"plist"};
  panel.canChooseFiles = true;
  panel.canChooseDirectories = false;
  panel.allowsMultipleSelection = false;
  // An accepted panel with an empty path is treated like a cancelled one, so a returned value is
  // never an empty string.
  if (panel.runModal() != kPanelOKResponse || panel.path().empty()) return std::nullopt;
  return panel.path();
}

}  // namespace kavrell
