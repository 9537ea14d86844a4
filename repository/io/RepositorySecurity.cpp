/*
 * Creates, unlocks, rewraps and removes an archive's AES key, working on the dictionaries that
 * SecurityInfo holds and writes. The key is fetched on first demand, either as it stands in the
 * key file or unwrapped with a password from the keychain, the session or the delegate, and is
 * then cached. Password changes and recovery unwrap the same inner dictionary and wrap it again,
 * so the archive key itself stays the same. Wrapping derives a key from the password, seals the
 * serialized dictionary and records a digest; unwrapping checks the digest, then the password,
 * then decrypts. Inner dictionaries and passwords sit in holders that wipe them on exceptions too.
 */
#include "repository/io/RepositorySecurity.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "foundation/Logr.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"
#include "repository/io/RepositoryCipher.h"
#include "repository/io/RepositorySecurityMaps.h"

namespace kavrell {

namespace {

constexpr const char* kKeyEntry = "key";
constexpr const char* kWrappedEntry = "wrapped";
constexpr const char* kPasswordEntry = "password";
constexpr const char* kPassphraseEntry = "passphrase";
constexpr const char* kEncryptionKey = "encryption";
constexpr const char* kRecoveryKey = "recovery";

// Wipes the key bytes of an inner key dictionary when it goes.
struct WipedKeyInfo {
  // Initialised directly from a returned dictionary, so the holder owns the key bytes from the
  // start and wipes them even if the next step throws.
  PlistDictionary map;
  ~WipedKeyInfo() { RepositorySecurity::wipeKeyInfo(map); }
};

std::string descriptionForBits(uint64_t bits) {
  switch (bits) {
    case 128:
      return "128-bit AES";
    case 192:
      return "192-bit AES";
    case 256:
      return "256-bit AES";
    default:
      return "Unknown";
  }
}

// These statuses mean that this process cannot get at the item, not that the password is absent
// everywhere, so asking the user's session may still succeed.
bool isKeychainMiss(KeychainStatus status) {
  return status == KeychainStatus::ItemNotFound || status == KeychainStatus::InteractionNotAllowed ||
         status == KeychainStatus::InteractionRequired || status == KeychainStatus::NotAvailable;
}

void logKeychainFailure(const char* method, const std::string& account, const KeychainLookup& lookup) {
  std::string message = lookup.message().empty() ? Keychain::statusText(lookup.status()) : lookup.message();
  Logr::logFormat(kLogDebug, nullptr, "%s could not retrieve password from keychain: account=%s, err=%d/%s", method,
                  account.c_str(), int(lookup.status()), message.c_str());
}

KLException keychainFailure(const std::string& reason, const KeychainResult& result) {
  return KLException(KLException::Security, reason)
      .setDecimalDetail(long(result.status), "status")
      .setDetail(result.message.empty() ? Keychain::statusText(result.status) : result.message, "message");
}

}  // namespace

// A password (or none) that is wiped when it goes.
struct RepositorySecurity::Password {
  std::string text;
  bool present = false;
  Password() = default;
  explicit Password(std::optional<std::string>&& answer) { take(std::move(answer)); }
  ~Password() { Crypto::cleanse(text); }
  // Takes over the answer and wipes what was held before. The present flag keeps an empty password
  // apart from no password at all.
  void take(std::optional<std::string>&& answer) {
    Crypto::cleanse(text);
    present = answer.has_value();
    if (present) {
      text = std::move(*answer);
      // Moving a short string usually copies its characters instead of handing over a buffer, so
      // the source gets a cleanse of its own.
      Crypto::cleanse(*answer);
    }
  }
};

// ---- SessionKeychainPasswordRequester ----

std::optional<std::string> SessionKeychainPasswordRequester::requestKeychainPassword(const std::string& account) {
  KeychainLookup lookup = keychain_->findGenericPassword(RepositorySecurity::kKeychainService, account);
  if (lookup.succeeded()) return lookup.password();
  logKeychainFailure("requestKeychainPassword", account, lookup);
  return std::nullopt;
}

// ---- Requesters ----

namespace {

// Guards processRequester, which may be replaced while a security object on another thread reads
// it.
std::mutex processRequesterMutex;
std::shared_ptr<KeychainPasswordRequester> processRequester;

}  // namespace

void RepositorySecurity::setProcessPasswordRequester(std::shared_ptr<KeychainPasswordRequester> requester) {
  std::lock_guard guard(processRequesterMutex);
  processRequester = std::move(requester);
}

std::shared_ptr<KeychainPasswordRequester> RepositorySecurity::passwordRequester() const {
  // The object's own requester is held weakly; once its owner lets it go, the process-wide one
  // takes over. The returned shared pointer keeps the requester alive during the call.
  if (auto own = passwordRequester_.lock()) return own;
  std::lock_guard guard(processRequesterMutex);
  return processRequester;
}

// ---- Creation ----

RepositorySecurity::RepositorySecurity(const std::shared_ptr<SecurityRepository>& repository)
    : repository_(repository), info_(repository->securityInfo()), keychain_(Keychain::defaultKeychain()) {}

RepositorySecurity::~RepositorySecurity() = default;

// Falls back to the directory's display name once the repository is gone, so the name stays
// available for messages.
std::string RepositorySecurity::parentDisplayName() const {
  auto repository = repository_.lock();
  return repository ? repository->securityDisplayName() : info_->directory()->displayName();
}

// The explanation depends on whether a recovery copy exists, so that the reader of the error can
// tell if the recovery passphrase is an option.
KLException RepositorySecurity::missingKey(const std::string& reason) {
  return KLException(KLException::Security, reason)
      .setExplanation(info_->hasRecoveryKey() ? "missingkey-recover" : "missingkey");
}

// ---- The key ----

CryptoKeyRef RepositorySecurity::encryptKey() {
  // The cache is consulted before the encryption mark, so code that turns encryption off must also
  // reset encryptKey_, or the old key would still be returned.
  if (encryptKey_) return encryptKey_;
  if (!info_->usesEncryption()) return nullptr;
  try {
    const PlistDictionary* keyInfo = info_->encryptKeyInfo();
    CryptoKeyRef key;
    if (keyInfo && keyInfo->count(kKeyEntry)) {
      WipedKeyInfo inner{encryptKeyInfoWithPassword(nullptr)};
      key = RepositorySecurityMaps::newEncryptionKeyForKey(inner.map, kKeyEntry);
    } else if (keyInfo && keyInfo->count(kWrappedEntry)) {
      key = unlockWithPasswords();
    }
    // Reached with a null key when the key file has no dictionary, or one with neither a plain nor
    // a wrapped entry.
    if (!key) throw missingKey("could not obtain encryption key");
    // Set only on success, so a failed unlock is tried afresh at the next call.
    encryptKey_ = key;
    return key;
  } catch (KLException& e) {
    // The exception is caught by reference and rethrown as the same object, so the file path
    // travels with it whichever step failed.
    e.setFile(info_->encryptKeyFilePath());
    throw;
  }
}

void RepositorySecurity::passwordForAttempt(int attempt, Password& keychainPassword, PasswordRequestReason reason,
                                            Password& password, bool& fromKeychain) {
  // The keychain password is offered on the first attempt only; after that, or when there is none,
  // the delegate is asked.
  fromKeychain = attempt == 0 && keychainPassword.present;
  if (fromKeychain) {
    // A swap hands the text over without leaving a copy in the keychain holder; whichever holder
    // owns it wipes it when it goes.
    std::swap(password.text, keychainPassword.text);
    password.present = true;
    keychainPassword.present = false;
    return;
  }
  auto delegate = delegate_.lock();
  if (delegate) password.take(delegate->securityAsksForPassword(*this, reason));
  // A missing delegate and a delegate without an answer end alike. The caller's try block does not
  // cover this throw, so it ends the unlocking at once, whatever attempts remain.
  if (!password.present) throw KLException(KLException::Security, "no password").setExplanation("needpass");
}

CryptoKeyRef RepositorySecurity::unlockWithPasswords() {
  Password keychainPassword(keychainPasswordForAccountType(kEncryptAccountType));
  PasswordRequestReason reason = PasswordRequestReason::FirstRequest;
  // A keychain password uses up one of the four attempts: if it is wrong, the delegate is asked at
  // most three times, and without one up to four times.
  for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
    bool fromKeychain = false;
    // A new holder for each round, so a refused password is wiped before the next one is asked
    // for.
    Password password;
    passwordForAttempt(attempt, keychainPassword, reason, password, fromKeychain);
    try {
      WipedKeyInfo inner{encryptKeyInfoWithPassword(&password.text)};
      return RepositorySecurityMaps::newEncryptionKeyForKey(inner.map, kKeyEntry);
    } catch (KLException& e) {
      // Only a refused password is worth another attempt; a damaged key file would be
      // reported as a bad password after asking the user in vain.
      if (e.reason() != "invalid password/passphrase") throw;
      // Passed to the delegate in the next round, so it can tell a stale keychain entry from a
      // mistyped password.
      reason = fromKeychain ? PasswordRequestReason::KeychainPasswordWrong : PasswordRequestReason::PasswordWrong;
      // The last refusal keeps its reason and gains the explanation "badpass". Earlier ones are
      // only logged, and the loop goes on.
      if (attempt == kPasswordAttempts - 1) {
        e.setExplanation("badpass");
        throw;
      }
      Logr::log(kLogWarning, e);
    }
  }
  return nullptr;
}

// Returns a copy of the key entries, which the caller must wipe. A wrapped entry takes precedence
// and needs the password; for a plain key the password is ignored, even a wrong one.
PlistDictionary RepositorySecurity::encryptKeyInfoWithPassword(const std::string* password) {
  const PlistDictionary* keyInfo = info_->encryptKeyInfo();
  if (!keyInfo) throw missingKey("could not obtain encryption key");
  if (keyInfo->count(kWrappedEntry)) return unwrapPropertyList(*keyInfo, kWrappedEntry, password, kPasswordEntry);
  PlistDictionary inner;
  // Copies "key", "key.type" and "key.length" by name, so whatever else the key file holds does
  // not get into a new wrapper. Absent entries are skipped without an error.
  for (const std::string suffix : {"", ".type", ".length"}) {
    auto it = keyInfo->find(kKeyEntry + suffix);
    if (it != keyInfo->end()) inner[it->first] = it->second;
  }
  return inner;
}

void RepositorySecurity::installEncryptionKeyWithLength(uint64_t bits, const std::string* password) {
  CryptoKeyRef key = CryptoKey::generate(bits);
  WipedKeyInfo inner;
  RepositorySecurityMaps::setEncryptionKey(inner.map, *key, kKeyEntry, RepositorySecurityMaps::kAESKeyType, bits);
  // The key file is written before the archive is marked as encrypted, so an exception here leaves
  // both the mark and the cached key as they were.
  installEncryptionKeyInfo(inner.map, password);
  encryptKey_ = key;
  PlistDictionary& security = info_->mutableSecurityInfo();
  PlistValue& encryption = security[kEncryptionKey];
  // A missing or mistyped entry becomes an empty dictionary; an existing one keeps its other
  // entries.
  if (!encryption.isDictionary()) encryption = PlistDictionary();
  (*encryption.dictionary())["data"] = true;
  (*encryption.dictionary())["desc"] = descriptionForBits(bits);
  info_->rewriteSecurityInfo();
}

// Replaces the key file's contents with the given inner dictionary, wrapped if there is a
// password. A null pointer stores the key as it is, whereas an empty password still wraps it.
void RepositorySecurity::installEncryptionKeyInfo(const PlistDictionary& keyInfo, const std::string* password) {
  PlistDictionary fileInfo;
  if (password) {
    wrapPropertyList(keyInfo, fileInfo, kWrappedEntry, *password, kPasswordEntry);
  } else {
    fileInfo = keyInfo;
  }
  // The old contents are wiped only after the new ones are complete, so a failed wrapping leaves
  // the current key information untouched. Without the wipe, raw bytes of a plain key would stay
  // in freed memory.
  wipeKeyInfo(info_->mutableEncryptKeyInfo());
  info_->setMutableEncryptKeyInfo(std::move(fileInfo));
  info_->rewriteEncryptionKeyFile();
}

void RepositorySecurity::changeEncryptionKeyPasswordFrom(const std::string* oldPassword,
                                                         const std::string* newPassword) {
  // A wrong old password throws here, before anything is replaced. Only the wrapping changes, so
  // the cached key stays valid and existing segments remain readable.
  WipedKeyInfo inner{encryptKeyInfoWithPassword(oldPassword)};
  installEncryptionKeyInfo(inner.map, newPassword);
}

void RepositorySecurity::removeEncryptionKey() {
  if (!info_->usesEncryption()) return;
  PlistDictionary& security = info_->mutableSecurityInfo();
  // Only these two marks are erased; other entries, such as the description, stay.
  if (PlistDictionary* encryption = security[kEncryptionKey].dictionary()) {
    encryption->erase("data");
    encryption->erase("all");
  }
  // Needed because encryptKey() returns a cached key before it looks at the encryption mark.
  encryptKey_.reset();
  info_->removeKeyFileAtPromotion(info_->encryptKeyFilePath());
  wipeKeyInfo(info_->mutableEncryptKeyInfo());
  info_->setMutableEncryptKeyInfo({});
  // Comes last because it also rewrites the security file, which is how the marks erased above get
  // written. A recovery copy left behind would still contain the old key.
  removeRecoveryKey();
}

void RepositorySecurity::setKeyRecoveryPassphrase(const std::string& passphrase, const std::string* password) {
  // The current password is needed to reach the key. The recovery copy is wrapped independently,
  // so later changes of the password do not affect it.
  WipedKeyInfo inner{encryptKeyInfoWithPassword(password)};
  PlistDictionary wrapper;
  wrapPropertyList(inner.map, wrapper, kWrappedEntry, passphrase, kPassphraseEntry);
  // The finished wrapper is stored in one step, so a failure while wrapping keeps an earlier
  // recovery copy.
  info_->mutableSecurityInfo()[kRecoveryKey] = std::move(wrapper);
  info_->rewriteSecurityInfo();
}

void RepositorySecurity::recoverKeyWithPassphrase(const std::string& passphrase, const std::string* newPassword) {
  // The count comes first because at() throws a standard exception for an absent entry, where
  // callers expect the missing-key error. An entry that is not a dictionary is treated like an
  // absent one.
  const PlistDictionary* recovery =
      info_->securityInfo().count(kRecoveryKey) ? info_->securityInfo().at(kRecoveryKey).dictionary() : nullptr;
  if (!recovery) throw missingKey("could not obtain encryption key");
  WipedKeyInfo inner{unwrapPropertyList(*recovery, kWrappedEntry, &passphrase, kPassphraseEntry)};
  // The key is built before the key file is replaced, so recovered data that fails here leaves the
  // file as it was.
  CryptoKeyRef key = RepositorySecurityMaps::newEncryptionKeyForKey(inner.map, kKeyEntry);
  installEncryptionKeyInfo(inner.map, newPassword);
  encryptKey_ = key;
}

void RepositorySecurity::removeRecoveryKey() {
  info_->mutableSecurityInfo().erase(kRecoveryKey);
  // Written even if there was no recovery entry; removeEncryptionKey depends on this write.
  info_->rewriteSecurityInfo();
}

// ---- The keychain ----

std::string RepositorySecurity::keychainAccountNameForType(int type) {
  (void)type;  // every account type shares the one name
  // Built from the archive's UUID and not from its path, so the keychain item is still found after
  // the archive has been moved or renamed.
  return info_->securityUUID() + "+encrypt";
}

std::optional<std::string> RepositorySecurity::keychainPasswordForAccountType(int type) {
  std::string account = keychainAccountNameForType(type);
  KeychainLookup lookup = keychain_->findGenericPassword(kKeychainService, account);
  if (lookup.succeeded()) return lookup.password();
  // Only a miss goes on to the session. Other failures, and misses without a requester, are logged
  // and give no password, which leaves the delegate to be asked.
  if (isKeychainMiss(lookup.status()) && passwordRequester()) return requestPasswordForAccountType(type);
  logKeychainFailure("keychainPasswordForAccountType", account, lookup);
  return std::nullopt;
}

void RepositorySecurity::addPasswordToKeychain(const std::string& password, int type,
                                               const std::vector<std::string>& allowedApps) {
  (void)allowedApps;
  std::string account = keychainAccountNameForType(type);
  KeychainLookup lookup = keychain_->findGenericPassword(kKeychainService, account);
  // An existing item gets only the new password; its label and path stay as first stored. Any
  // failed lookup leads to an attempt to add the item, and a failure there is what the caller
  // sees.
  if (lookup.succeeded()) {
    KeychainResult result = keychain_->modifyGenericPassword(kKeychainService, account, password);
    if (!result.succeeded()) throw keychainFailure("could not modify keychain item", result);
    return;
  }
  const WBPathRef& package = info_->directory();
  std::string label = package->name();
  if (std::string extension = package->extension(); !extension.empty()) {
    // Cuts the extension and its dot: "Work.abc" has 8 characters and an extension of 3, which
    // leaves 8 - 3 - 1 = 4, "Work".
    label.resize(label.size() - extension.size() - 1);
  }
  KeychainItemAttributes attributes{kKeychainService, account, label, kKeychainDescription, package->path()};
  KeychainResult result = keychain_->addGenericPassword(attributes, password);
  if (!result.succeeded()) throw keychainFailure("could not add new item to keychain", result);
}

std::optional<std::string> RepositorySecurity::requestPasswordForAccountType(int type) {
  Logr::logFormat(kLogDebug, nullptr, "%s type=%d", "requestPasswordForAccountType", type);
  auto requester = passwordRequester();
  // Checked again although keychainPasswordForAccountType has tested it: this method can be called
  // directly, and a weakly held requester may vanish between the two calls.
  if (!requester) return std::nullopt;
  return requester->requestKeychainPassword(keychainAccountNameForType(type));
}

// ---- Wrappers ----

void RepositorySecurity::wrapPropertyList(const PlistDictionary& inner, PlistDictionary& wrapper,
                                          const std::string& wrapKey, const std::string& password,
                                          const std::string& passwordKey) {
  // Holds the raw key in serialized form, so it is wiped both after success and when the wrapping
  // throws.
  PlistData bytes;
  try {
    bytes = dataFromPropertyList(PlistValue(inner), PropertyListFormat::Binary);
  } catch (const KLException& e) {
    throw KLException(KLException::Security, "could not serialize key data").setCause(e);
  }
  try {
    wrapData(bytes, wrapper, wrapKey, password, passwordKey);
  } catch (...) {
    Crypto::cleanse(bytes);
    throw;
  }
  Crypto::cleanse(bytes);
}

void RepositorySecurity::wrapData(const PlistData& data, PlistDictionary& wrapper, const std::string& wrapKey,
                                  const std::string& password, const std::string& passwordKey) {
  // Must come first: it records in the wrapper what is needed to check the password and derive the
  // key again, and returns the key that seals the data.
  CryptoKeyRef key = RepositorySecurityMaps::setWrapperPassword(wrapper, password, passwordKey);
  PlistData sealed = newEncryptRepositoryData(data.data(), data.size(), key);
  // The digest covers the sealed bytes, not the plain ones, so damage can be detected later
  // without a password.
  RepositorySecurityMaps::setDigestForData(wrapper, sealed, wrapKey, true);
}

PlistData RepositorySecurity::unwrapData(const PlistDictionary& wrapper, const std::string& wrapKey,
                                         const std::string* password, const std::string& passwordKey) {
  // Checking the digest before the password keeps damage apart from a wrong password.
  // unlockWithPasswords relies on this: it asks again only for a refused password and passes other
  // errors on.
  if (!RepositorySecurityMaps::confirmDigestForKey(wrapper, wrapKey, nullptr)) {
    throw KLException(KLException::Security, "wrapped data is invalid").setDetail(wrapKey, "key");
  }
  CryptoKeyRef key = RepositorySecurityMaps::newKeyFromPassword(wrapper, password, passwordKey);
  // The lookup and the dereference rely on the digest check above having accepted this entry.
  const PlistData& sealed = *wrapper.at(wrapKey).data();
  return newDecryptRepositoryData(sealed.data(), sealed.size(), key);
}

PlistDictionary RepositorySecurity::unwrapPropertyList(const PlistDictionary& wrapper, const std::string& wrapKey,
                                                       const std::string* password, const std::string& passwordKey) {
  PlistData bytes = unwrapData(wrapper, wrapKey, password, passwordKey);
  PlistValue value;
  try {
    value = propertyListFromData(bytes);
  } catch (const KLException& e) {
    Crypto::cleanse(bytes);
    throw KLException(KLException::Security, "could not deserialize key data").setCause(e);
  }
  // Wiped before the type check, so the serialized key is gone on the error path below as well.
  Crypto::cleanse(bytes);
  PlistDictionary* inner = value.dictionary();
  if (!inner) throw KLException(KLException::Security, "could not deserialize key data");
  // The dictionary lives inside value, so a plain return would copy it and leave a second set of
  // key bytes behind unwiped.
  return std::move(*inner);
}

void RepositorySecurity::wipeKeyInfo(PlistDictionary& keyInfo) { RepositorySecurityMaps::wipeKey(keyInfo, kKeyEntry); }

// ---- The process-wide cipher limit ----

int RepositorySecurity::maxConcurrentEncryptionTransforms() { return kavrell::maxConcurrentEncryptionTransforms(); }

int RepositorySecurity::adjustMaxConcurrentEncryptionTransforms(int change) {
  // The namespace qualifier selects the free function; without it the name would resolve to this
  // member, which would call itself without end.
  return kavrell::adjustMaxConcurrentEncryptionTransforms(change);
}

}  // namespace kavrell
