// RepositoryEncryptionOperations: what the encryption dialogs do once OK is pressed:
// install a new key, change or remove its password, install a recovery passphrase,
// recover a lost key. Each runs one operation of the archive's security object in
// this process, makes the security file's change the archive's, logs the outcome
// (never a password or passphrase) and answers the dialog's result. A failure is
// logged and offered for retry: "Try again" keeps the dialog open with its input
// (kModalResponseStop), "Cancel" gives up (kModalResponseAbort).
//
// A key is installed in this process only on an archive whose data file holds no
// record: the archive's readers refuse plain records once it has a key, so an
// archive that holds some is encrypted by the engine's encrypt command instead
// (the install is refused with a reason that says so, before anything changes).
//
// Ownership: the context's security object and hooks belong to the caller and must
// outlive the call. Main thread only (the key operations and the keychain run
// synchronously, as the dialogs' OK does).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "foundation/LogLineIdent.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RepositorySecurity;

// What the operations need besides their input.
struct EncryptionOperationContext {
  RepositorySecurity* security = nullptr;
  // The archive package folder (the data file's place); empty: not checked.
  std::string repositoryPath;
  // The archive document's stashed password (an empty hook: no document).
  std::function<void(const std::optional<std::string>&)> setStashedPassword;
  // The applications that may read the keychain item.
  std::vector<std::string> trustedApps;
  // Runs the export dialog after a key was installed: the archive's name, the key
  // file's path and the passphrase (none when no recovery key was set).
  std::function<void(const std::string& name, const std::string& keyFile, const std::optional<std::string>& passphrase)>
      runExport;
};

// The input of a key install.
struct EncryptionKeyChoice {
  uint64_t bits = 256;
  std::optional<std::string> password;    // none: the key file holds the key as it is
  std::optional<std::string> passphrase;  // none: no recovery copy
  bool saveOnKeychain = false;
};

class RepositoryEncryptionOperations {
 public:
  // Key lengths by row of the key-type choice: 128, 192, 256 bits.
  static uint64_t keyBitsForRow(int row);

  static long installKey(const EncryptionOperationContext& context, const EncryptionKeyChoice& choice);
  static long changePassword(const EncryptionOperationContext& context, const std::optional<std::string>& oldPassword,
                             const std::optional<std::string>& newPassword, bool saveOnKeychain);
  static long installRecovery(const EncryptionOperationContext& context, const std::string& passphrase,
                              const std::optional<std::string>& password);
  static long recoverKey(const EncryptionOperationContext& context, const std::string& passphrase,
                         const std::optional<std::string>& newPassword, bool saveOnKeychain);

  // Whether the data file of the archive package at the path holds no record (free
  // space only, or no data file). Raises when the file cannot be read.
  static bool dataFileHoldsNoRecord(const std::string& repositoryPath);
  // The path with the home folder written "~".
  static std::string abbreviatingWithTilde(const std::string& path);
  // The passphrase text of a passphrase file: line ends trimmed at both ends, spaces kept.
  static std::string passphraseFromFileText(const std::string& text);

 private:
  // Logs the failure and asks "Try again" / "Cancel".
  static long failed(const EncryptionOperationContext& context, const std::exception& failure,
                     const std::string& logMessage, const std::string& alertMessage);
  static void promote(RepositorySecurity& security);
  // Installs the key and the recovery copy and promotes the security file; answers the
  // log line the later steps note under.
  static LogLine installAndRecord(const EncryptionOperationContext& context, const EncryptionKeyChoice& choice);
  static void rollBack(RepositorySecurity& security, const PlistDictionary& before);
  static void addToKeychain(const EncryptionOperationContext& context, const std::string& password,
                            const LogLine& parent);
};

}  // namespace kavrell
