// ClientEncryptionRecovery: the client's recoveries of an archive whose key is
// missing, as the document controller offers them in its failure alerts: "Recover Key"
// runs the key recovery dialog for the archive's path (modal; true when the key was
// recovered, so the archive reopens), "Import Key" asks for the backup of the key file
// with an open panel. GUI thread only.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

class DocumentController;

class ClientEncryptionRecovery {
 public:
  // Sets the document controller's recoverKey and chooseKeyFile hooks.
  static void install(DocumentController& documents);
  static bool recoverKey(const std::string& archivePath);
  static std::optional<std::string> chooseKeyFile(const std::string& title, const std::string& message);
};

}  // namespace kavrell
