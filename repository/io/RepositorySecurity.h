// RepositorySecurity: the key of an encrypted archive. It makes the AES key, keeps it
// in the key file either as it is or wrapped with a password, keeps an optional
// second copy wrapped with a recovery passphrase in "security.plist", unwraps it when
// the archive is opened (password from the keychain, from the user's session or from
// the delegate), and stores archive passwords in the keychain.
//
// A password unlocks a wrapper through PBKDF2-HMAC-SHA256 (salted, at least 600,000
// iterations, recorded beside the material); the stored verifier is checked before
// anything is decrypted, so a wrong password changes no file. Passwords never reach
// a log line or an exception text, and the buffers that held them are wiped.
//
// The archive package reaches this layer through SecurityRepository (the package
// implements it); the security file's changes become the archive's when the package
// promotes its files, while the key file outside the archive is replaced at once.
//
// Ownership and threads: held by the archive package; the repository, delegate and
// password requester are held weakly. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/CryptoKey.h"
#include "platform/Keychain.h"
#include "platform/PlistValue.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

class RepositorySecurity;

// What the key security needs of its archive package.
class SecurityRepository {
 public:
  virtual ~SecurityRepository() = default;
  // The package's display name (for parentDisplayName).
  virtual std::string securityDisplayName() const = 0;
  // The package's SecurityInfo: the one whose file the package promotes with its
  // other component files at the end of a change.
  virtual std::shared_ptr<SecurityInfo> securityInfo() = 0;
};

// Why a password is asked for.
enum class PasswordRequestReason : int {
  FirstRequest = 0,
  KeychainPasswordWrong = 1,
  PasswordWrong = 2,
};

// Optional supplier of passwords: commands answer with the password they were given,
// a document asks the user.
class RepositorySecurityDelegate {
 public:
  virtual ~RepositorySecurityDelegate() = default;
  // The password, or none. The caller wipes the answer after use.
  virtual std::optional<std::string> securityAsksForPassword(RepositorySecurity& security,
                                                             PasswordRequestReason reason) = 0;
};

// A password kept in the user's session, asked for by an engine command that cannot
// reach the user's keychain itself: in process (SessionKeychainPasswordRequester) or
// from the activity monitor through the switchboard (SwitchboardKeychainPasswordRequester).
class KeychainPasswordRequester {
 public:
  virtual ~KeychainPasswordRequester() = default;
  // The password of the generic item ("Kavrell", account), or none.
  virtual std::optional<std::string> requestKeychainPassword(const std::string& account) = 0;
};

// The in-process requester: reads the item from a keychain of this process.
class SessionKeychainPasswordRequester : public KeychainPasswordRequester {
 public:
  explicit SessionKeychainPasswordRequester(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  std::optional<std::string> requestKeychainPassword(const std::string& account) override;

 private:
  std::shared_ptr<Keychain> keychain_;
};

class RepositorySecurity {
 public:
  static constexpr const char* kKeychainService = "Kavrell";
  static constexpr const char* kKeychainDescription = "archive encryption password";
  static constexpr int kEncryptAccountType = 0;
  // Attempts to unwrap a password-protected key before "badpass".
  static constexpr int kPasswordAttempts = 4;

  // initWithRepositoryPackage:
  explicit RepositorySecurity(const std::shared_ptr<SecurityRepository>& repository);
  ~RepositorySecurity();
  RepositorySecurity(const RepositorySecurity&) = delete;
  RepositorySecurity& operator=(const RepositorySecurity&) = delete;

  std::string parentDisplayName() const;
  std::shared_ptr<RepositorySecurityDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<RepositorySecurityDelegate>& delegate) { delegate_ = delegate; }
  const std::shared_ptr<SecurityInfo>& info() const { return info_; }
  // The keychain used (the process's default unless set).
  const std::shared_ptr<Keychain>& keychain() const { return keychain_; }
  void setKeychain(std::shared_ptr<Keychain> keychain) { keychain_ = std::move(keychain); }
  // The object's own requester, else the process's.
  std::shared_ptr<KeychainPasswordRequester> passwordRequester() const;
  // The requester of every security object of this process without one of its own:
  // engine processes install theirs at start-up; none removes it.
  static void setProcessPasswordRequester(std::shared_ptr<KeychainPasswordRequester> requester);
  void setPasswordRequester(const std::shared_ptr<KeychainPasswordRequester>& requester) {
    passwordRequester_ = requester;
  }

  // ---- The key ----
  // The archive key, or null for an archive that does not use encryption.
  CryptoKeyRef encryptKey();
  // The inner key dictionary ("key", "key.type", "key.length"), unwrapped with the
  // password when the key file holds a wrapper. The caller wipes it (wipeKeyInfo).
  PlistDictionary encryptKeyInfoWithPassword(const std::string* password);
  // Makes a new archive key (only 256 bits: "Security" "unable to generate decryption
  // key" for any other size, before anything is written) and marks the archive as
  // encrypted. Once that change is promoted, every record and name must be an encrypted
  // segment (plain ones are refused as damage), so an archive that already holds some
  // has them all re-encoded (ReencryptionCoder) before the change is promoted.
  void installEncryptionKeyWithLength(uint64_t bits, const std::string* password);
  void installEncryptionKeyInfo(const PlistDictionary& keyInfo, const std::string* password);
  void changeEncryptionKeyPasswordFrom(const std::string* oldPassword, const std::string* newPassword);
  // The key file is deleted once the changed security file has been promoted.
  void removeEncryptionKey();
  void setKeyRecoveryPassphrase(const std::string& passphrase, const std::string* password);
  void recoverKeyWithPassphrase(const std::string& passphrase, const std::string* newPassword);
  void removeRecoveryKey();

  // ---- The keychain ----
  std::string keychainAccountNameForType(int type);
  std::optional<std::string> keychainPasswordForAccountType(int type);
  // allowedApps: the Secret Service has no per-application access lists; ignored.
  void addPasswordToKeychain(const std::string& password, int type, const std::vector<std::string>& allowedApps);
  // The password from the user's session through the requester, or none.
  std::optional<std::string> requestPasswordForAccountType(int type);

  // ---- Wrappers ----
  static void wrapPropertyList(const PlistDictionary& inner, PlistDictionary& wrapper, const std::string& wrapKey,
                               const std::string& password, const std::string& passwordKey);
  static void wrapData(const PlistData& data, PlistDictionary& wrapper, const std::string& wrapKey,
                       const std::string& password, const std::string& passwordKey);
  static PlistDictionary unwrapPropertyList(const PlistDictionary& wrapper, const std::string& wrapKey,
                                            const std::string* password, const std::string& passwordKey);
  static PlistData unwrapData(const PlistDictionary& wrapper, const std::string& wrapKey, const std::string* password,
                              const std::string& passwordKey);
  // Overwrites the raw key bytes of an inner key dictionary.
  static void wipeKeyInfo(PlistDictionary& keyInfo);

  // ---- The process-wide cipher limit ----
  static int maxConcurrentEncryptionTransforms();
  static int adjustMaxConcurrentEncryptionTransforms(int change);

 private:
  CryptoKeyRef unlockWithPasswords();
  struct Password;  // a password text that is wiped when it goes
  void passwordForAttempt(int attempt, Password& keychainPassword, PasswordRequestReason reason, Password& password,
                          bool& fromKeychain);
  KLException missingKey(const std::string& reason);

  std::weak_ptr<SecurityRepository> repository_;
  CryptoKeyRef encryptKey_;
  std::weak_ptr<RepositorySecurityDelegate> delegate_;
  std::shared_ptr<SecurityInfo> info_;
  std::shared_ptr<Keychain> keychain_;
  std::weak_ptr<KeychainPasswordRequester> passwordRequester_;
};

}  // namespace kavrell
