// RepositoryKeyExport: the offer, after a key was installed, to save backups of the
// archive's key file and of its recovery passphrase. Each chosen backup asks for its
// place with a save panel; the key file is copied there, the passphrase written there
// as UTF-8 text without a line end. Both files are written whole and atomically with
// mode 0600 (the key file may hold the key in clear; the passphrase unlocks it).
//
// A failure to read or write shows its reason in an alert and keeps the dialog open
// (saveEm answers false), so the user never trusts a backup that does not exist. A
// cancelled panel saves nothing of that backup and the next one is still offered.
//
// The passphrase is kept only as long as the object and wiped when it goes. Main
// thread only (panels and alerts run modally through the prompts port).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kavrell {

class RepositoryKeyExport {
 public:
  RepositoryKeyExport(std::string repositoryName, std::string encryptionKeyFilePath,
                      std::optional<std::string> passphrase);
  ~RepositoryKeyExport();
  RepositoryKeyExport(const RepositoryKeyExport&) = delete;
  RepositoryKeyExport& operator=(const RepositoryKeyExport&) = delete;

  const std::string& repositoryName() const { return repositoryName_; }
  const std::string& encryptionKeyFilePath() const { return keyFilePath_; }
  bool canExportPassphrase() const { return passphrase_.has_value(); }

  // The two check boxes; the passphrase one is off (and stays off) without a passphrase.
  bool exportKey() const { return exportKey_; }
  void setExportKey(bool on) { exportKey_ = on; }
  bool exportPassphrase() const { return exportPassphrase_ && canExportPassphrase(); }
  void setExportPassphrase(bool on) { exportPassphrase_ = on; }
  // "Make Backups" when either box is on, else "Live Recklessly".
  std::string saveButtonTitle() const;

  // Offers each chosen backup in turn; true when the dialog may close.
  bool saveEm();

  // The copies themselves; raise the file layer's exception.
  static void copyKeyFile(const std::string& from, const std::string& to);
  static void writePassphrase(const std::string& passphrase, const std::string& to);

 private:
  // Asks for a place; none when the user cancelled.
  static std::optional<std::string> askForPlace(const std::string& title, const std::string& name,
                                                const std::string& type);
  // Runs the save; on failure logs it, shows the alert and answers false.
  static bool saved(const std::string& message, const std::function<void()>& save);

  std::string repositoryName_;
  std::string keyFilePath_;
  std::optional<std::string> passphrase_;
  bool exportKey_ = true;
  bool exportPassphrase_ = true;
};

}  // namespace kavrell
