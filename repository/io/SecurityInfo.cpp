/*
 * Reads and writes the two property lists that describe an archive's encryption, and keeps them
 * consistent when a key is added, changed or removed. Both contents are cached in memory: getters
 * load the security file on first use, edits change the cache, and a rewrite call puts it on disk.
 * A rewritten security file first lands in a scribble and takes effect only when that is promoted;
 * a key file is replaced at once. The order for removing a key is therefore to rewrite the
 * security file, promote it, and only then delete the key file. The identifier under "UUID" ties
 * the two files together.
 */
#include "repository/io/SecurityInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBFileContent.h"
#include "platform/Crypto.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"

namespace kavrell {

namespace {

constexpr const char* kScribbleSuffix = "_scribble";
constexpr const char* kEncryptionKey = "encryption";
constexpr const char* kRecoveryKey = "recovery";
// Stands in both files; checkKeyFileOwner compares the two values before a key is used.
constexpr const char* kUUIDKey = "UUID";
constexpr const char* kBookmarkKey = "bookmark";
// Its presence in a key file is the sign of a password: hasEncryptionKeyPassword tests nothing
// else, and rewriteEncryptionKeyFile logs a notice when it is absent.
constexpr const char* kWrappedKey = "wrapped";
constexpr const char* kKeyEntry = "key";
// The key file never becomes readable by others: without a password it holds the key.
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kSecurityFileMode = 0644;

// Puts the suffix before the last extension: "security.plist" has its dot at 8 and gives
// "security_scribble.plist". A name without a dot, or with only a leading one, gets the suffix at
// its end, so ".plist" becomes ".plist_scribble" and not "_scribble.plist".
std::string nameWithSuffix(const std::string& name, const std::string& suffix) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Eight random bytes as 16 hex digits. The buffer has 17 places: the last snprintf starts at
// offset 14 and writes two digits and the closing zero. The "%02x" keeps the leading zero of small
// bytes, so 10 gives "0a".
std::string randomSuffix() {
  uint8_t bytes[8];
  Crypto::randomBytes(bytes, sizeof bytes);
  char text[sizeof bytes * 2 + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// The file's property list; the bytes read are wiped (a key file may hold a key).
PlistValue parseFile(const std::string& path) {
  PlistData bytes = WBFileContent::contentOfPath(path)->readWhole();
  try {
    PlistValue value = propertyListFromData(bytes);
    Crypto::cleanse(bytes);
    return value;
  } catch (...) {
    // A parse failure must wipe the bytes too, since a damaged key file can still contain a key.
    Crypto::cleanse(bytes);
    throw;
  }
}

// Makes the "Keys" folder and the folders it lies in. Each folder made is synced into
// the one that holds it: a key file whose folder a power cut drops is a lost archive.
void makeKeysFolderDurably() {
  // The missing folders are collected from "Keys" upwards until one exists, and this has to happen
  // before create(), after which none would count as missing. When "Keys" is already there the
  // list stays empty and nothing is synced.
  KLPathRef keys = SecurityInfo::localEncryptionKeysPath();
  std::vector<WBPathRef> made;
  for (WBPathRef folder = WBPath::pathWithPath(keys->path()); !folder->exists() && folder->path() != "/";
       folder = folder->parent())
    made.push_back(folder);
  keys->create();
  for (const WBPathRef& folder : made) syncFolderOf(folder->path());
}

}  // namespace

// ---- SecurityFileScribble ----

SecurityFileScribble::SecurityFileScribble(const std::string& name, WBPathRef directory)
    : directory_(std::move(directory)),
      primary_(directory_->pathOfChild(name)),
      scribble_(directory_->pathOfChild(nameWithSuffix(name, kScribbleSuffix))) {}

// Returns false when there is no scribble, which callers take as "nothing promoted". A failed
// rename throws instead, so SecurityInfo keeps its wroteScribble_ flag and a waiting key file is
// not deleted.
bool SecurityFileScribble::promoteDeferringCleanup(const DispatchQueue* queue) {
  (void)queue;  // the rename leaves nothing to clean up
  if (!scribble_->exists()) return false;
  if (FileCalls::current().rename(scribble_->cPath().c_str(), primary_->cPath().c_str()) != 0) {
    throw KLException::ioErrnoWithReason("cannot promote scribble").setStrPath(scribble_->path()).setAPI("rename");
  }
  // A rename is only safe once its folder is synced.
  syncFolder(directory_->path());
  return true;
}

// Having no scribble is the normal case, so ENOENT is ignored. Other failures are only logged: the
// primary is what gets read, and a later rewrite replaces the scribble as a whole.
void SecurityFileScribble::sanitize() {
  if (FileCalls::current().unlink(scribble_->cPath().c_str()) != 0 && errno != ENOENT) {
    Logr::log(kLogCurious,
              KLException::errnoWithName(KLException::IO, "cannot remove scribble").setStrPath(scribble_->path()));
  }
}

// ---- Creation ----

std::shared_ptr<SecurityInfo> SecurityInfo::makeWithRepositoryDirectory(const WBPathRef& directory) {
  return makeWithFilename(kSecurityFileName, directory);
}

// The controller stays null when the directory test fails. Such an object can still be asked
// questions and answers as for an empty security file, but rewriteSecurityInfo throws.
std::shared_ptr<SecurityInfo> SecurityInfo::makeWithFilename(const std::string& name, const WBPathRef& directory) {
  std::shared_ptr<SecurityFileController> controller;
  if (directory->directory()) controller = std::make_shared<SecurityFileScribble>(name, directory);
  return std::make_shared<SecurityInfo>(std::move(controller), directory, LeftoverScribble::Keep);
}

SecurityInfo::SecurityInfo(std::shared_ptr<SecurityFileController> controller, WBPathRef directory,
                           LeftoverScribble leftover)
    : scribbleController_(std::move(controller)), directory_(std::move(directory)) {
  if (scribbleController_ && leftover == LeftoverScribble::Remove) scribbleController_->sanitize();
}

// Only the primary counts: a package that holds just a scribble gives null here.
std::shared_ptr<SecurityInfo> SecurityInfo::infoForRepositoryPath(const std::string& packagePath) {
  WBPathRef folder = WBPath::pathWithPath(packagePath);
  if (!folder->pathOfChild(kSecurityFileName)->exists()) return nullptr;
  return makeWithRepositoryDirectory(folder);
}

KLPathRef SecurityInfo::localEncryptionKeysPath() {
  return std::make_shared<KLSubPath>(kKeysFolderName, KLPath::userKLApplicationSupportPath());
}

// ---- The security file ----

void SecurityInfo::promoteDeferringCleanup(const DispatchQueue* queue) {
  // wroteScribble_ is tested first, so a scribble written by someone else is left alone even when
  // it exists on disk.
  bool promoted = wroteScribble_ && scribbleController_ && scribbleController_->promoteDeferringCleanup(queue);
  if (promoted) didPromoteElsewhere();
}

std::optional<std::pair<std::string, std::string>> SecurityInfo::writtenScribbleNames() {
  if (!scribbleController_) return std::nullopt;
  WBPathRef scribble = scribbleController_->writablePath();
  if (!scribble->exists()) return std::nullopt;
  return std::make_pair(scribbleController_->readablePath()->name(), scribble->name());
}

// Must run only after the security file has really been promoted, whether by this class or by the
// package, because it deletes the key file that waited for that. Clearing the flag makes a second
// promotion do nothing until the next rewrite.
void SecurityInfo::didPromoteElsewhere() {
  wroteScribble_ = false;
  // The key goes only with the security file that no longer asks for it.
  if (!keyFileToRemove_) return;
  // The request is taken out before the unlink, so it is tried once, whatever the result. The
  // reset is needed because an optional that was moved from still counts as set. A failure is just
  // a warning, as the promotion cannot be undone.
  std::string path = std::move(*keyFileToRemove_);
  keyFileToRemove_.reset();
  if (FileCalls::current().unlink(path.c_str()) != 0 && errno != ENOENT) {
    Logr::log(kLogWarning, KLException::errnoWithName(KLException::IO, "cannot delete item").setStrPath(path));
  }
}

void SecurityInfo::checkSecurityInfoShape(const PlistValue& value, const std::string& path) {
  // Throws on each call, which is why the lines after the top-level test may use the pointer
  // without checking it again.
  auto refuse = [&](const std::string& key) {
    throw KLException(KLException::Security, "failed to read security file")
        .setFile(path)
        .setDetail(key, "key")
        .setFlag(".DataBad");
  };
  const PlistDictionary* top = value.dictionary();
  if (!top) refuse("(top level)");
  // A damaged file must never read as "not encrypted": every entry that says how
  // the archive is protected has to have its expected kind.
  if (auto it = top->find(kUUIDKey); it != top->end() && !it->second.isString()) refuse(kUUIDKey);
  if (auto it = top->find(kEncryptionKey); it != top->end() && !it->second.isDictionary()) refuse(kEncryptionKey);
  if (auto it = top->find(kRecoveryKey); it != top->end() && !it->second.isDictionary()) refuse(kRecoveryKey);
}

// Fills the cache once. No controller or no file gives an empty dictionary, which reads as "not
// encrypted"; a file that is present but unusable throws. The cache is set only after the shape
// check, so after a failure the next call reads the file again and cannot see half-checked
// content.
void SecurityInfo::loadSecurityInfo() {
  if (securityInfo_) return;
  WBPathRef path = scribbleController_ ? scribbleController_->readablePath() : nullptr;
  if (!path || !path->exists()) {
    securityInfo_ = PlistDictionary();
    return;
  }
  PlistValue value;
  try {
    value = parseFile(path->path());
  } catch (const KLException& e) {
    // The lower-level exception is kept as the cause, so callers see one "Security" error while
    // the log can still show whether reading or parsing failed.
    KLException failure(KLException::Security, "failed to read security file");
    failure.setCause(e).setFile(path->path());
    // A file that is there but does not parse is damaged; one that cannot be read is not.
    if (e.name() != KLException::IO) failure.setFlag(".DataBad");
    throw failure;
  }
  checkSecurityInfoShape(value, path->path());
  securityInfo_ = std::move(*value.dictionary());
}

// Edits through this reference stay in memory until rewriteSecurityInfo. The pointer from
// encryptionDictionary points into the same content, so fetch it again after replacing or erasing
// entries.
PlistDictionary& SecurityInfo::mutableSecurityInfo() {
  loadSecurityInfo();
  return *securityInfo_;
}

void SecurityInfo::setMutableSecurityInfo(PlistDictionary info) { securityInfo_ = std::move(info); }

const PlistDictionary& SecurityInfo::securityInfo() { return mutableSecurityInfo(); }

// Writes the whole cached content to the scribble and leaves the primary as it is, so other
// readers see the old state until promotion. The flag is set last: a failed write must not make
// promoteDeferringCleanup act on a scribble this object did not finish.
void SecurityInfo::rewriteSecurityInfo() {
  if (!scribbleController_) {
    throw KLException(KLException::Security, "failed to write security file").setFile(directory_->path());
  }
  PlistData bytes;
  try {
    bytes = dataFromPropertyList(PlistValue(mutableSecurityInfo()), PropertyListFormat::XML);
  } catch (const KLException& e) {
    throw KLException(KLException::Security, "could not serialize security info").setCause(e);
  }
  std::string path = scribbleController_->writablePath()->path();
  try {
    writeFileAtomically(path, bytes, kSecurityFileMode);
  } catch (const KLException& e) {
    throw KLException(KLException::Security, "failed to write security file").setCause(e).setFile(path);
  }
  wroteScribble_ = true;
}

void SecurityInfo::setSecurityUUID(const std::optional<std::string>& identifier) {
  PlistDictionary& info = mutableSecurityInfo();
  if (identifier) {
    info[kUUIDKey] = *identifier;
  } else {
    info.erase(kUUIDKey);
  }
}

// Asking can change the content: a missing identifier is generated and cached, so later calls
// return the same one. It reaches the disk only with the next rewriteSecurityInfo.
std::string SecurityInfo::securityUUID() {
  PlistDictionary& info = mutableSecurityInfo();
  if (const std::string* text = info[kUUIDKey].string()) return *text;
  std::string made = Uuid::generate().text();
  info[kUUIDKey] = made;
  return made;
}

const PlistDictionary* SecurityInfo::encryptionDictionary() {
  const PlistDictionary& info = securityInfo();
  auto it = info.find(kEncryptionKey);
  return it == info.end() ? nullptr : it->second.dictionary();
}

// The fallback is returned for an archive without encryption as well, so the text is no test for
// it; use usesEncryption.
std::string SecurityInfo::encryptionDescription() {
  const PlistDictionary* encryption = encryptionDictionary();
  if (encryption) {
    auto it = encryption->find("desc");
    if (it != encryption->end() && it->second.isString()) return *it->second.string();
  }
  return "AES";
}

bool SecurityInfo::usesEncryption() {
  const PlistDictionary* encryption = encryptionDictionary();
  if (!encryption) return false;
  auto it = encryption->find("data");
  return it != encryption->end() && it->second.boolValue();
}

// Keeps the other entries of the dictionary and changes only "data", creating the dictionary when
// there is none. The change goes to the scribble and counts for other readers after promotion.
void SecurityInfo::setEncryptionRemoved() {
  PlistDictionary& info = mutableSecurityInfo();
  PlistValue& encryption = info[kEncryptionKey];
  if (!encryption.isDictionary()) encryption = PlistDictionary();
  (*encryption.dictionary())["data"] = false;
  rewriteSecurityInfo();
}

// Stricter than the negation of usesEncryption: with no "data" entry both answer false, with a
// Boolean false only this one answers true, and a number 0 is not accepted as a deliberate
// removal.
bool SecurityInfo::encryptionRemoved() {
  const PlistDictionary* encryption = encryptionDictionary();
  if (!encryption) return false;
  auto it = encryption->find("data");
  return it != encryption->end() && it->second.kind() == PlistValue::Kind::Boolean && !it->second.boolValue();
}

bool SecurityInfo::allDataEncrypted() {
  const PlistDictionary* encryption = encryptionDictionary();
  if (!encryption) return false;
  auto it = encryption->find("all");
  return it != encryption->end() && it->second.boolValue();
}

// Without an "encryption" dictionary the flag has no place and is dropped; none is created here,
// and the content is rewritten unchanged.
void SecurityInfo::setAllDataEncrypted(bool all) {
  PlistDictionary& info = mutableSecurityInfo();
  auto it = info.find(kEncryptionKey);
  if (it != info.end() && it->second.dictionary()) (*it->second.dictionary())["all"] = all;
  rewriteSecurityInfo();
}

bool SecurityInfo::hasRecoveryKey() { return securityInfo().count(kRecoveryKey) != 0; }

std::optional<std::string> SecurityInfo::encryptionTraces() {
  if (usesEncryption()) return std::nullopt;
  // Removing the key removes these two with "data"; left alone they mean it was lost.
  if (hasRecoveryKey()) return std::string("recovery key");
  if (allDataEncrypted()) return std::string("all data encrypted");
  // Only an identifier the file holds names a key file (asking for one would make it).
  const PlistDictionary& info = securityInfo();
  auto identifier = info.find(kUUIDKey);
  if (identifier == info.end() || !identifier->second.isString()) return std::nullopt;
  std::string path = encryptKeyFilePath();
  std::optional<PlistDictionary> keyInfo = readKeyFile(path);
  if (!keyInfo) return std::nullopt;
  const std::string* owner = (*keyInfo)[kUUIDKey].string();
  // The owner is compared because an alternate path can name the key file of another archive. The
  // early return for that case comes after the wipe, so a foreign key is cleansed from memory too.
  const bool belongs = owner && *owner == *identifier->second.string();
  // The file may hold the key in clear; it is not needed here.
  if (auto key = keyInfo->find(kKeyEntry); key != keyInfo->end() && key->second.data())
    Crypto::cleanse(const_cast<PlistData&>(*key->second.data()));
  if (!belongs) return std::nullopt;
  return "key file " + path;
}

// ---- The key file ----

PlistDictionary& SecurityInfo::mutableEncryptKeyInfo() {
  // Does not read the key file. The empty dictionary made here is why encryptKeyInfo treats an
  // empty cache as not loaded.
  if (!encryptKeyInfo_) encryptKeyInfo_ = PlistDictionary();
  return *encryptKeyInfo_;
}

void SecurityInfo::setMutableEncryptKeyInfo(PlistDictionary info) { encryptKeyInfo_ = std::move(info); }

// Returns a copy, so the caller keeps no reference into the field after the lock is released. The
// mutex guards this one field and nothing else in the class.
std::optional<std::string> SecurityInfo::alternateKeyFilePath() const {
  std::lock_guard<std::mutex> lock(alternateLock_);
  return alternateKeyFilePath_;
}

void SecurityInfo::setAlternateKeyFilePath(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(alternateLock_);
  alternateKeyFilePath_ = std::move(path);
}

// Links are resolved because writeFileAtomically renames over the path it is given: with a link
// there, the rename would replace the link and leave the real key file outdated. Without an
// alternate path the name comes from securityUUID, which may generate an identifier.
std::string SecurityInfo::encryptKeyFilePath() {
  if (std::optional<std::string> alternate = alternateKeyFilePath()) {
    WBPathRef path = WBPath::pathWithPath(*alternate);
    if (path->exists()) return path->real()->path();
    // A file still to be written: its folder's links are resolved.
    return WBNewCPath(path->parent()->real()->path(), path->name());
  }
  return localEncryptionKeysPath()->pathToFile(securityUUID() + ".plist");
}

// Replaces the file with what the cache holds, so the key entries must have been loaded or set
// before. On an empty cache the file would end up with just the identifier and the bookmark.
void SecurityInfo::rewriteEncryptionKeyFile() {
  PlistDictionary& keyInfo = mutableEncryptKeyInfo();
  keyInfo[kUUIDKey] = securityUUID();
  PlistData bookmark = WBBookmarkPath::makeWithPath(directory_->path())->data();
  // An empty bookmark leaves the previous entry in place.
  if (!bookmark.empty()) keyInfo[kBookmarkKey] = std::move(bookmark);
  std::string path = encryptKeyFilePath();
  PlistData bytes;
  try {
    bytes = dataFromPropertyList(PlistValue(keyInfo), PropertyListFormat::XML);
  } catch (const KLException& e) {
    throw KLException(KLException::Security, "could not serialize encryption key info").setCause(e);
  }
  // Cancels a deletion waiting for this same path; otherwise the next promotion would delete the
  // key just written. It comes before the write, so a failed write also leaves the old file
  // undeleted.
  if (keyFileToRemove_ == path) keyFileToRemove_.reset();
  try {
    makeKeysFolderDurably();
    writeFileAtomically(path, bytes, kKeyFileMode);
  } catch (const KLException& e) {
    Crypto::cleanse(bytes);
    throw KLException(KLException::Security, "could not write encryption key file").setCause(e).setFile(path);
  }
  Crypto::cleanse(bytes);
  if (!keyInfo.count(kWrappedKey)) {
    LogLine line = Logr::log(kLogCurious, "Encryption key file holds the key without a password");
    Logr::log(kLogDetails, line, "Only its owner can read it (mode 0600); anyone who copies it can read the archive.");
    Logr::log(kLogDetails, line, "path", PlistValue(path));
  }
}

// A missing file and a damaged one both give an empty result, the damaged one with a debug log
// entry. Read errors are thrown on, so a key that is merely unreachable is not reported as
// missing.
std::optional<PlistDictionary> SecurityInfo::readKeyFile(const std::string& path) {
  WBPathRef keyFile = WBPath::pathWithPath(path);
  if (!keyFile->exists()) return std::nullopt;
  try {
    // Only read: a key file the user keeps elsewhere and links into the Keys folder is
    // still found (files are otherwise opened without following a last link).
    PlistValue value = parseFile(keyFile->real()->path());
    if (PlistDictionary* dictionary = value.dictionary()) return std::move(*dictionary);
    // Caught by the handler just below, which turns it into a log entry and an empty result.
    throw KLException(KLException::Security, "invalid key plist").setFile(path);
  } catch (const KLException& e) {
    if (e.name() == KLException::IO) throw;  // the file is there but cannot be read
    KLException invalid(KLException::Security, "invalid key plist");
    // The exception thrown above for a plist that is no dictionary has this same reason; the
    // comparison keeps it from being attached as a cause that says nothing new.
    if (e.reason() != invalid.reason()) invalid.setCause(e);
    Logr::log(kLogDebug, invalid.setFile(path));
    return std::nullopt;
  }
}

void SecurityInfo::checkKeyFileOwner(PlistDictionary& keyInfo, const std::string& path) {
  // If the security file has no identifier, a fresh one is made here; it matches no existing key
  // file, so the check fails as it should.
  std::string expected = securityUUID();
  const std::string* identifier = keyInfo[kUUIDKey].string();
  if (!identifier || *identifier != expected) {
    KLException e(KLException::Security, "encryption file does not belong to this archive");
    e.setFile(path).setExpected(expected);
    if (identifier) e.setDetail(*identifier, "identifier");
    throw e;
  }
}

const PlistDictionary* SecurityInfo::encryptKeyInfo() {
  if (!usesEncryption()) return nullptr;
  // A filled cache is returned without a new check, so content given to setMutableEncryptKeyInfo
  // is used as it stands.
  if (encryptKeyInfo_ && !encryptKeyInfo_->empty()) return &*encryptKeyInfo_;
  std::string path = encryptKeyFilePath();
  std::optional<PlistDictionary> keyInfo = readKeyFile(path);
  if (!keyInfo) {
    throw KLException(KLException::Security, "missing encryption key")
        .setExplanation(hasRecoveryKey() ? "missingkey-recover" : "missingkey")
        .setFile(path);
  }
  checkKeyFileOwner(*keyInfo, path);

  // Both paths are resolved before they are compared, so reaching the same archive through a link
  // does not look like a move. For an archive copied from /a/X to /b/X, the key file still names
  // /a/X: the difference is logged and the bookmark rewritten to /b/X.
  std::string here = directory_->real()->path();
  std::optional<std::string> last;
  if (const PlistData* bookmark = (*keyInfo)[kBookmarkKey].data()) {
    if (auto resolution = bookmarkdata::resolve(*bookmark)) last = WBPath::realPath(resolution->path)->path();
  }
  // The cache has to be filled before the rewrite below, which writes from it. A key file without
  // a usable bookmark leaves "last" empty, which also differs from "here": it is rewritten, but
  // without the log entry.
  encryptKeyInfo_ = std::move(*keyInfo);
  if (last != here) {
    if (last) {
      LogLine line = Logr::log(kLogCurious, "Decryption key last used with a different archive");
      Logr::log(kLogDetails, line,
                "If this archive is a copy of another archive, consider resetting its security identifier.");
      Logr::log(kLogDetails, line, "path", PlistValue(here));
      Logr::log(kLogDetails, line, "last", PlistValue(*last));
    }
    rewriteEncryptionKeyFile();
  }
  return &*encryptKeyInfo_;
}

// Has to load the key file to answer, so it raises the same exceptions as encryptKeyInfo when the
// key is missing or belongs to another archive.
bool SecurityInfo::hasEncryptionKeyPassword() {
  if (!usesEncryption()) return false;
  const PlistDictionary* keyInfo = encryptKeyInfo();
  return keyInfo && keyInfo->count(kWrappedKey) != 0;
}

// ---- Writing a file atomically ----

void SecurityInfo::writeFileAtomically(const std::string& path, const PlistData& data, mode_t mode) {
  // The temporary file lies in the target's folder because a rename is atomic only within one file
  // system. The random part keeps two writers of the same path from using the same temporary name.
  std::string temporary = path + ".tmp-" + randomSuffix();
  WBFileContentRef content = WBFileContent::contentOfPath(temporary);
  FileCalls& calls = FileCalls::current();
  try {
    // O_EXCL: never write through something already at the temporary name.
    content->createAndOpen(O_WRONLY | O_EXCL, mode);
    content->writeWholeData(data);
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // pointing to an empty or partial file.
    if (calls.fsync(content->fd()) != 0) {
      throw WBFileContent::writeFailure(errno, "problem writing file", temporary).setAPI("fsync");
    }
    content->close();
    if (calls.rename(temporary.c_str(), path.c_str()) != 0) {
      throw WBFileContent::writeFailure(errno, "cannot rename filesystem object", path).setAPI("rename");
    }
  } catch (...) {
    // The file may not be open here, as when creating it failed or the rename did after the close.
    // The bare throw passes on the original exception.
    if (content->isOpen()) content->closeReturningException();
    calls.unlink(temporary.c_str());
    throw;
  }
  // Makes the rename itself durable. It stands outside the try because the temporary name no
  // longer exists and there is nothing left to remove.
  syncFolderOf(path);
}

}  // namespace kavrell
