/*
 * Carries an archive's encryption settings and its wrapped key inside a slice container, so that
 * the key can be unlocked from the container alone. A copy is one dictionary: the archive's
 * security info plus, under kKeyFileEntry, the wrapped part of its key file. It is taken from an
 * archive, written to the container's root folder and read back from there; unlocking tries the
 * secret as password, then as recovery passphrase. Installing splits the dictionary again into a
 * package's security info and key file, after the secret has opened the key.
 */
#include "slicing/StackSecurityCopy.h"

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"
#include "stacks/StackContainer.h"

namespace kavrell {
namespace {

// The key file's and the security file's names for the wrapped key and its secrets.
constexpr const char* kWrapped = "wrapped";
constexpr const char* kPassword = "password";
constexpr const char* kPassphrase = "passphrase";
constexpr const char* kRecovery = "recovery";
constexpr const char* kEncryption = "encryption";

// A text shorter than the prefix does not match, since compare then sees unequal lengths.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Only the password-wrapped key and what unwrapping it needs: never the identifier and
// bookmark of this machine's file, never a key kept in the clear.
std::optional<PlistDictionary> wrappedPartOfKeyFile(const PlistDictionary& keyFile) {
  if (!keyFile.count(kWrapped)) return std::nullopt;
  PlistDictionary wrapped;
  // The dot matters: "wrapped" and "wrapped.x" are kept, while "wrappedx" and a bare "password"
  // are dropped.
  for (const auto& [name, value] : keyFile) {
    if (name == kWrapped || startsWith(name, std::string(kWrapped) + ".") ||
        startsWith(name, std::string(kPassword) + ".")) {
      wrapped[name] = value;
    }
  }
  return wrapped;
}

// The result points into the given dictionary and must not outlive it; null stands for a missing
// entry as well as for one of another type.
const PlistDictionary* dictionaryEntry(const PlistDictionary& dictionary, const char* name) {
  auto it = dictionary.find(name);
  return it == dictionary.end() ? nullptr : it->second.dictionary();
}

KLException missingKey(const PlistDictionary& copy) {
  return KLException(KLException::Security, "missing encryption key")
      .setExplanation(dictionaryEntry(copy, kRecovery) ? "missingkey-recover" : "missingkey");
}

}  // namespace

std::optional<PlistDictionary> StackSecurityCopy::ofArchive(RepositoryPackage& archive) {
  std::shared_ptr<SecurityInfo> info = archive.securityInfo();
  if (!info || !info->usesEncryption()) return std::nullopt;
  PlistDictionary copy = info->securityInfo();
  // Without this, an entry of that name in the security info would pass for the key file when the
  // archive has no wrapped key.
  copy.erase(kKeyFileEntry);
  if (const PlistDictionary* keyFile = info->encryptKeyInfo()) {
    if (auto wrapped = wrappedPartOfKeyFile(*keyFile)) copy[kKeyFileEntry] = std::move(*wrapped);
  }
  return copy;
}

void StackSecurityCopy::write(StackContainer& container, const PlistDictionary& copy) {
  StackContainer::FolderRef root = container.packageFolder();
  StackContainer::FileRef file = root->promiseSubfileWithName(StackContainer::kSecurityFileName);
  // The copy is written in full under a scribble name before it is moved to its final name, so a
  // failed write does not leave a partial file there.
  StackContainerItem::Ref scribble = file->promiseScribbleVersion();
  try {
    auto scribbleFile = std::dynamic_pointer_cast<StackContainerFile>(scribble);
    if (!scribbleFile) throw KLException(KLException::Bug, "scribble of a file is not a file");
    scribbleFile->writeProperties(PlistValue(copy));
    container.moveItem(scribble, root, std::string(StackContainer::kSecurityFileName));
  } catch (...) {
    // A failing removal is swallowed so that the caller gets the error that stopped the write.
    try {
      scribble->remove();
    } catch (const std::exception&) {
      // the next cascade sweeps scribble names
    }
    throw;
  }
}

// No file gives nullopt, while a file that holds something other than a dictionary throws.
std::optional<PlistDictionary> StackSecurityCopy::read(StackContainer& container) {
  StackContainer::FileRef file = container.packageFolder()->fileNamed(StackContainer::kSecurityFileName);
  if (!file) return std::nullopt;
  PlistValue properties = file->readProperties();
  if (const PlistDictionary* dictionary = properties.dictionary()) return *dictionary;
  throw KLException(KLException::Data, "container security copy is not a dictionary")
      .setFile(PlistValue(StackContainer::kSecurityFileName));
}

bool StackSecurityCopy::usesEncryption(const PlistDictionary& copy) {
  const PlistDictionary* encryption = dictionaryEntry(copy, kEncryption);
  if (!encryption) return false;
  auto data = encryption->find("data");
  return data != encryption->end() && data->second.boolValue();
}

PlistDictionary StackSecurityCopy::unlock(const PlistDictionary& copy, const std::optional<std::string>& secret,
                                          bool* byPassword) {
  const PlistDictionary* keyFile = dictionaryEntry(copy, kKeyFileEntry);
  const PlistDictionary* recovery = dictionaryEntry(copy, kRecovery);
  // Past this check at least one wrapped key exists, so without a recovery entry the password
  // attempt has run and refused is set at the final throw.
  if (!secret || (!keyFile && !recovery)) throw missingKey(copy);
  std::optional<KLException> refused;
  if (keyFile) {
    try {
      PlistDictionary key = RepositorySecurity::unwrapPropertyList(*keyFile, kWrapped, &*secret, kPassword);
      if (byPassword) *byPassword = true;
      return key;
    } catch (const KLException& e) {
      refused = e;
    }
  }
  // Set before the attempt, so it is false even if the passphrase is refused too.
  if (byPassword) *byPassword = false;
  if (recovery) return RepositorySecurity::unwrapPropertyList(*recovery, kWrapped, &*secret, kPassphrase);
  throw *refused;
}

void StackSecurityCopy::install(const PlistDictionary& copy, const std::string& packagePath,
                                const std::string& secret) {
  bool byPassword = false;
  // Unlocking comes first: a wrong secret throws before anything in the package is changed.
  PlistDictionary keyInfo = unlock(copy, secret, &byPassword);
  PlistDictionary keyFile;
  try {
    if (byPassword) {
      keyFile = *dictionaryEntry(copy, kKeyFileEntry);
    } else {
      // The secret was the recovery passphrase, so the key is wrapped anew with it and it becomes
      // the password of the installed key file.
      RepositorySecurity::wrapPropertyList(keyInfo, keyFile, kWrapped, secret, kPassword);
    }
  } catch (...) {
    RepositorySecurity::wipeKeyInfo(keyInfo);
    throw;
  }
  // The clear key is wiped on both paths, as only its wrapped form is needed from here on.
  RepositorySecurity::wipeKeyInfo(keyInfo);

  std::shared_ptr<SecurityInfo> info = SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(packagePath));
  PlistDictionary security = copy;
  security.erase(kKeyFileEntry);
  info->setMutableSecurityInfo(std::move(security));
  info->rewriteSecurityInfo();
  info->promoteDeferringCleanup(nullptr);
  info->setMutableEncryptKeyInfo(std::move(keyFile));
  info->rewriteEncryptionKeyFile();
}

}  // namespace kavrell
