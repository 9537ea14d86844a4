/*
 * Carries out what an encryption dialog was asked to do: it changes the archive's security object,
 * promotes the change, logs it, and then updates the stashed password or the keychain where that
 * applies. The four operations share this order and turn an exception into a logged failure with
 * an alert, whose button decides the modal response. Installing a key does more than the others:
 * it first walks the data file to make sure that no record is there, and it keeps a copy of the
 * security information to restore if the install fails before promotion.
 */
#include "desktop/shell/model/RepositoryEncryptionOperations.h"

#include <cstdlib>
#include <filesystem>

#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSource.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// Gives the alert and the log one exception type to work with. A KLException keeps its own
// details; other exceptions become one of kind Bug that carries their what() text.
KLException failureOf(const std::exception& e) {
  if (const auto* kl = dynamic_cast<const KLException*>(&e)) return *kl;
  return KLException(KLException::Bug, e.what());
}

// The result points into the optional, so it is valid just as long as that optional lives and is
// unchanged. No value gives null, while an empty string gives a pointer to an empty string.
const std::string* pointer(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

// The last path component without its extension: "/mnt/disk/Backups.varnia" gives "Backups".
std::string archiveName(const std::string& repositoryPath) {
  return std::filesystem::path(repositoryPath).lexically_normal().stem().string();
}

// More envelopes than that between the first record's place and the end is no empty
// archive worth scanning further: it counts as holding records.
constexpr int kEnvelopesScanned = 4096;

}  // namespace

uint64_t RepositoryEncryptionOperations::keyBitsForRow(int row) {
  switch (row) {
    case 0:
      return 128;
    case 1:
      return 192;
    // Row 2 and any row outside the list, negative ones included, get the longest key.
    default:
      return 256;
  }
}

std::string RepositoryEncryptionOperations::abbreviatingWithTilde(const std::string& path) {
  const char* home = std::getenv("HOME");
  // Without a usable home folder the path stays as it is. With "/" as home, each absolute path
  // would count as lying inside it.
  if (home == nullptr || *home == '\0' || std::string(home) == "/") return path;
  std::string prefix = home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (path == prefix) return "~";
  // The slash is part of the comparison, so that a home of "/home/ann" turns "/home/ann/docs" into
  // "~/docs" but leaves "/home/anna" alone.
  if (path.compare(0, prefix.size() + 1, prefix + "/") == 0) return "~" + path.substr(prefix.size());
  return path;
}

std::string RepositoryEncryptionOperations::passphraseFromFileText(const std::string& text) {
  const char* lineEnds = "\r\n";
  const size_t first = text.find_first_not_of(lineEnds);
  // Text that is empty or holds nothing but line ends gives an empty passphrase. Without this
  // return, the arithmetic below would start from npos.
  if (first == std::string::npos) return {};
  // Both positions are inclusive, hence the + 1. For "\r\nmy key \n" first is 2 and the last kept
  // character is at 8, so 7 characters remain: "my key " with its trailing space.
  return text.substr(first, text.find_last_not_of(lineEnds) - first + 1);
}

// The data file begins with its header (recorded length, where the records begin);
// after that come records and fills (free space). Any record counts, also one that
// no index places any more: its bytes are still there to be read.
bool RepositoryEncryptionOperations::dataFileHoldsNoRecord(const std::string& repositoryPath) {
  const std::string path = repositoryPath + "/" + RepositoryPackage::kDataFileName;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return true;
  WBFileContentRef content = WBFileContent::contentOfPath(path);
  content->openForReading();
  auto source = std::make_shared<FileSource>(content);
  const uint64_t end = content->eof();
  // An empty file has no header to read, so it is answered before the reader is opened.
  if (end == 0) return true;
  uint64_t position = 0;
  {
    auto header = source->sourceEnvelopeAt(0)->contentReaderWithDecoder(nullptr);
    // The recorded length is read just to get past it; the second number is where the records
    // begin.
    header->readUInt64();
    position = header->readUInt64();
    header->close();
  }
  for (int i = 0; position < end; ++i) {
    // The limit is tested before the next envelope is read: after 4096 fills with bytes still
    // left, the answer is false, which makes installKey refuse rather than take an unexamined rest
    // for free space.
    if (i == kEnvelopesScanned) return false;
    EnvelopeRef envelope = source->envelopeAt(position);
    // A source envelope is a record, and one is enough to decide. Other envelopes are stepped over
    // by their physical length, which leads to the start of the next.
    if (std::dynamic_pointer_cast<SourceEnvelope>(envelope)) return false;
    position += envelope->physicalLength();
  }
  return true;
}

void RepositoryEncryptionOperations::promote(RepositorySecurity& security) {
  security.info()->promoteDeferringCleanup(nullptr);
}

// An exception from the keychain passes to the calling operation. By then the new key or password
// has been promoted, and it stays so.
void RepositoryEncryptionOperations::addToKeychain(const EncryptionOperationContext& context,
                                                   const std::string& password, const LogLine& parent) {
  context.security->addPasswordToKeychain(password, RepositorySecurity::kEncryptAccountType, context.trustedApps);
  Logr::log(kLogDetails, parent, "Encryption key password successfully added to keychain");
}

// Shared end of the failing operations. It does not throw the failure on but turns it into the
// dialog's result.
long RepositoryEncryptionOperations::failed(const EncryptionOperationContext& /*context*/, const std::exception& failure,
                                            const std::string& logMessage, const std::string& alertMessage) {
  const KLException exception = failureOf(failure);
  Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, logMessage, &exception);
  AlertRequest alert;
  alert.messageText = alertMessage;
  alert.informativeText = "Reason: " + exception.description();
  // The order of the buttons matters: the first one added is what runModal's answer is compared
  // with below, so "Try again" must stay first.
  alert.addButton("Try again");
  alert.addButton("Cancel");
  return alert.runModal() == kAlertFirstButtonReturn ? kModalResponseStop : kModalResponseAbort;
}

long RepositoryEncryptionOperations::installKey(const EncryptionOperationContext& context,
                                                const EncryptionKeyChoice& choice) {
  // Filled after the check for records has passed. A refusal therefore leaves it empty, and the
  // handler below has nothing to roll back.
  std::optional<PlistDictionary> before;
  bool promoted = false;
  try {
    RepositorySecurity& security = *context.security;
    const bool empty = context.repositoryPath.empty() || dataFileHoldsNoRecord(context.repositoryPath);
    if (!empty) {
      throw KLException(KLException::Security,
                        "the archive holds data stored without encryption; Encrypt All Data encrypts it with a new key");
    }
    before = security.info()->securityInfo();
    LogLine line = installAndRecord(context, choice);
    // From here on the archive uses the key. A later failure in the keychain or the export must
    // not bring back the old security information, which knows nothing of that key.
    promoted = true;
    if (choice.password && choice.saveOnKeychain) {
      addToKeychain(context, *choice.password, line);
    } else if (choice.password && context.setStashedPassword) {
      context.setStashedPassword(choice.password);
    }
    if (context.runExport) {
      // Runs last, when the key file belongs to a promoted key and the password has been put away.
      context.runExport(archiveName(context.repositoryPath), security.info()->encryptKeyFilePath(), choice.passphrase);
    }
    return kModalResponseContinue;
  } catch (const std::exception& e) {
    if (before && !promoted) rollBack(*context.security, *before);
    return failed(context, e, "Encryption key was not installed", "Could not install encryption key");
  }
}

// Every change goes into the security file's scribble, which becomes the archive's at
// the end only: an install that fails part way leaves the archive as it was.
LogLine RepositoryEncryptionOperations::installAndRecord(const EncryptionOperationContext& context,
                                                         const EncryptionKeyChoice& choice) {
  RepositorySecurity& security = *context.security;
  security.installEncryptionKeyWithLength(choice.bits, pointer(choice.password));
  LogLine line = Logr::logFormat(kLogPlain, nullptr, "Installed an encryption key for archive %s",
                                 security.parentDisplayName().c_str());
  Logr::log(kLogDetails, line, "type: AES, " + std::to_string(choice.bits) + " bits");
  if (choice.password) Logr::log(kLogDetails, line, "Encryption key is protected with a password");
  if (choice.passphrase) {
    // The recovery copy is made from the key just installed, so the password given for that key is
    // passed along with the passphrase.
    security.setKeyRecoveryPassphrase(*choice.passphrase, pointer(choice.password));
    Logr::log(kLogDetails, line, "Recovery key installed");
  }
  // The data file was seen to hold no record: everything the archive will hold is
  // written under the key.
  security.info()->setAllDataEncrypted(true);
  promote(security);
  return line;
}

// The security file as it was before the failed install, in memory and on disk (the
// scribble goes; the key file written for it names an identifier no file holds).
void RepositoryEncryptionOperations::rollBack(RepositorySecurity& security, const PlistDictionary& before) {
  // An exception in here is logged and goes no further, so that the user is told why the install
  // failed and not why the cleanup did.
  try {
    // Nothing is written back when the failed install had not changed the security information
    // yet.
    if (security.info()->usesEncryption() && security.info()->securityInfo() != before) {
      security.info()->setMutableSecurityInfo(before);
      if (security.info()->controller()) security.info()->controller()->sanitize();
    }
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
  }
}

long RepositoryEncryptionOperations::changePassword(const EncryptionOperationContext& context,
                                                    const std::optional<std::string>& oldPassword,
                                                    const std::optional<std::string>& newPassword,
                                                    bool saveOnKeychain) {
  try {
    RepositorySecurity& security = *context.security;
    // A missing old password means the key had none, and a missing new one removes the protection.
    security.changeEncryptionKeyPasswordFrom(pointer(oldPassword), pointer(newPassword));
    promote(security);
    // The new password is tested first: none gives "removed" whatever the old one was, a new one
    // without an old one gives "set", and both together give "changed".
    const char* change = !newPassword ? "removed" : !oldPassword ? "set" : "changed";
    LogLine line = Logr::logFormat(kLogPlain, nullptr, "Password of encryption key for archive %s was %s",
                                   security.parentDisplayName().c_str(), change);
    // The key has its new password now, whatever the keychain does.
    if (context.setStashedPassword) context.setStashedPassword(newPassword);
    if (newPassword && saveOnKeychain) addToKeychain(context, *newPassword, line);
    return kModalResponseContinue;
  } catch (const std::exception& e) {
    return failed(context, e, "Password change failed", "Could not change password");
  }
}

long RepositoryEncryptionOperations::installRecovery(const EncryptionOperationContext& context,
                                                     const std::string& passphrase,
                                                     const std::optional<std::string>& password) {
  try {
    RepositorySecurity& security = *context.security;
    // The password is the key's present one, or null for a key without one. It is passed to reach
    // the key and is not changed here.
    security.setKeyRecoveryPassphrase(passphrase, pointer(password));
    promote(security);
    Logr::logFormat(kLogPlain, nullptr, "Installed recovery key for archive %s", security.parentDisplayName().c_str());
    return kModalResponseContinue;
  } catch (const std::exception& e) {
    return failed(context, e, "Recovery key was not installed", "Could not install recovery key");
  }
}

long RepositoryEncryptionOperations::recoverKey(const EncryptionOperationContext& context,
                                                const std::string& passphrase,
                                                const std::optional<std::string>& newPassword, bool saveOnKeychain) {
  try {
    RepositorySecurity& security = *context.security;
    // Takes the passphrase in place of the lost access and gives the key the new password, or none
    // when newPassword is empty of a value.
    security.recoverKeyWithPassphrase(passphrase, pointer(newPassword));
    promote(security);
    LogLine line = Logr::logFormat(kLogPlain, nullptr, "Encryption key recovered for archive %s",
                                   security.parentDisplayName().c_str());
    if (newPassword) {
      Logr::log(kLogDetails, line, "Encryption key is protected with a password");
      // The keychain comes after the promotion, so it receives a password that the archive's key
      // already has.
      if (saveOnKeychain) addToKeychain(context, *newPassword, line);
    }
    return kModalResponseContinue;
  } catch (const std::exception& e) {
    return failed(context, e, "Encryption key was not recovered", "Could not recover encryption key");
  }
}

}  // namespace kavrell
