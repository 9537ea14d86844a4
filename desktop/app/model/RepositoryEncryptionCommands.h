// RepositoryEncryptionCommands: the archive window's encryption commands. Installing a
// key, changing its password and installing a recovery passphrase open their dialogs
// (through the hook the views set); removing the recovery passphrase happens at once;
// revealing the key file shows it in the file manager; encrypting and decrypting the
// archive's data ask first (a sheet on the window), then run the engine's "encrypt"
// command with its subcommand under the progress sheet "EncryptProgress".
//
// Ownership: the hooks reach the window's parts, which may go first (the hooks then
// answer none). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

class RepositoryPackage;
class RepositoryWindowCommands;

class RepositoryEncryptionCommands {
 public:
  // The dialogs the views show, by their layout's name.
  enum class Dialog { InstallKey, ChangePassword, InstallRecovery };

  struct Hooks {
    // The window's archive (none when closed).
    std::function<std::shared_ptr<RepositoryPackage>()> repository;
    // Runs "encrypt" with the subcommand on the window's archive (runEncryptCommand
    // below, on the window's commands).
    std::function<void(int subcommand)> runEncryptCommand;
    // The window for the confirmation sheets.
    std::function<AlertWindow()> window;
    // Runs one of the dialogs as a sheet on the window.
    std::function<void(Dialog)> runDialog;
    // Shows the files in the file manager; false when nothing could.
    std::function<bool(const std::vector<std::string>& paths)> revealItems;
  };

  explicit RepositoryEncryptionCommands(Hooks hooks);

  // The window actions these commands answer ("installEncryptionKey:" ...).
  static const std::vector<std::string>& actionNames();
  static bool handles(const std::string& action);
  // Runs the action's command; false for one these commands do not know.
  bool perform(const std::string& action);

  // Runs "encrypt" with the subcommand under the progress sheet "EncryptProgress".
  static void runEncryptCommand(RepositoryWindowCommands& commands, int subcommand);

  void removeRecoveryKey();
  void revealEncryptionKeyFile();
  // Asks, then runs "encrypt" with subcommand 0 (encrypt) or 1 (decrypt).
  void encryptArchive();
  void decryptArchive();

 private:
  void confirmAndRun(AlertRequest alert, int subcommand);

  Hooks hooks_;
};

}  // namespace kavrell
