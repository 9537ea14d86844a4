// SecurityInfo: reader and writer of an archive's two security property lists.
//
// The security file "security.plist" in the archive package says whether and how the
// archive is encrypted and carries its security identifier ("UUID"); it changes through
// a scribble copy ("security_scribble.plist") that the package promotes with its other
// component files. The key file holds the archive's key material outside the archive:
// "<UUID>.plist" in the "Keys" folder of the user's support folder, or a path the user
// names; it is replaced atomically whenever it changes and is readable by its owner
// only (mode 0600), since without a password it holds the key in clear.
//
// A security file that cannot be read as a dictionary of the expected shape raises
// "Security" "failed to read security file" (".DataBad" unless the file could not be
// read at all); it is never taken for "not encrypted".
//
// Ownership and threads: held by std::shared_ptr, owned by the archive package (or
// made for a single question); used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/KLPath.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

// What the security file needs of the package's scribble machinery: a file that is
// read from the primary, written as a whole into a scribble, and promoted.
// The archive package may supply its own (over its ScribbleFileController);
// SecurityFileScribble below is the plain one.
class SecurityFileController {
 public:
  virtual ~SecurityFileController() = default;
  // The folder holding the file (the archive package).
  virtual WBPathRef directory() const = 0;
  // The file read: the primary.
  virtual WBPathRef readablePath() = 0;
  // The file written: the scribble (a rewrite replaces it as a whole).
  virtual WBPathRef writablePath() = 0;
  // The written scribble takes the place of the primary (queue: where clean-up may
  // run; null: at once). Answers whether it did (false when nothing was written).
  virtual bool promoteDeferringCleanup(const DispatchQueue* queue) = 0;
  // Removes a left-over scribble.
  virtual void sanitize() = 0;
};

// The plain controller: primary "<base>.<ext>", scribble "<base>_scribble.<ext>" beside
// it (the package's naming), promoted by an atomic rename followed by a sync of the
// folder.
class SecurityFileScribble : public SecurityFileController {
 public:
  SecurityFileScribble(const std::string& name, WBPathRef directory);
  WBPathRef directory() const override { return directory_; }
  WBPathRef readablePath() override { return primary_; }
  WBPathRef writablePath() override { return scribble_; }
  bool promoteDeferringCleanup(const DispatchQueue* queue) override;
  void sanitize() override;

 private:
  WBPathRef directory_;
  WBPathRef primary_;
  WBPathRef scribble_;
};

class SecurityInfo {
 public:
  static constexpr const char* kSecurityFileName = "security.plist";
  static constexpr const char* kKeysFolderName = "Keys";

  // What the constructor does with a scribble it finds.
  enum class LeftoverScribble { Remove, Keep };

  // initWithRepositoryDirectory: / initWithFilename:inDirectory: — with a plain
  // controller when the folder exists, none otherwise. Made without the archive's lock,
  // it leaves a scribble it finds where it is (a commit of another process, or one a
  // kill interrupted, may still promote it); it never reads nor promotes one it did not
  // write.
  static std::shared_ptr<SecurityInfo> makeWithRepositoryDirectory(const WBPathRef& directory);
  static std::shared_ptr<SecurityInfo> makeWithFilename(const std::string& name, const WBPathRef& directory);
  // With the package's own controller (sanitised here unless told to keep what it finds);
  // directory: the package folder.
  SecurityInfo(std::shared_ptr<SecurityFileController> controller, WBPathRef directory,
               LeftoverScribble leftover = LeftoverScribble::Remove);
  // A SecurityInfo of the package, or null when the package has no security file.
  static std::shared_ptr<SecurityInfo> infoForRepositoryPath(const std::string& packagePath);
  // The "Keys" folder of the user's support folder.
  static KLPathRef localEncryptionKeysPath();

  // ---- The security file ----
  // Promotes the scribble this object wrote (nothing when it wrote none).
  void promoteDeferringCleanup(const DispatchQueue* queue);
  // For a package that promotes the security file together with its other files: the
  // names (primary, scribble) inside the package folder when the scribble was written,
  // and the step after that promotion (the key file waiting for it is deleted).
  std::optional<std::pair<std::string, std::string>> writtenScribbleNames();
  void didPromoteElsewhere();
  // The security file's content for editing (read first when needed).
  PlistDictionary& mutableSecurityInfo();
  void setMutableSecurityInfo(PlistDictionary info);
  // Writes the content into the scribble: "Security" "could not serialize security
  // info" / "failed to write security file".
  void rewriteSecurityInfo();
  const PlistDictionary& securityInfo();
  // "UUID"; made (and stored in the content) when there is none.
  std::string securityUUID();
  // Replaces the identifier (none: removes it; the next securityUUID makes one). A key
  // made under a fresh identifier has a key file of its own name, so a key file left
  // by an interrupted change never belongs to the archive as it was.
  void setSecurityUUID(const std::optional<std::string>& identifier);
  std::string encryptionDescription();
  bool usesEncryption();
  // Decrypting an archive writes "data" = no: a file that says so in as many words was
  // changed on purpose (a lost or damaged one never does), so records of the old
  // encoding that still lie in free space are no sign of lost encryption.
  void setEncryptionRemoved();
  bool encryptionRemoved();
  bool allDataEncrypted();
  void setAllDataEncrypted(bool all);
  bool hasRecoveryKey();
  // When the security file says the archive is not encrypted: what else in it, or the
  // archive's key file, shows that the archive has had a key (a damaged or lost
  // "encryption" entry then reads as "not encrypted"). Null when nothing does, and
  // always null for an archive that uses encryption.
  std::optional<std::string> encryptionTraces();

  // ---- The key file ----
  // The key file's content for editing as it stands (empty when not read).
  PlistDictionary& mutableEncryptKeyInfo();
  void setMutableEncryptKeyInfo(PlistDictionary info);
  // Sets "UUID" and "bookmark", makes the "Keys" folder, writes the key file
  // atomically with mode 0600: "Security" "could not serialize encryption key info" /
  // "could not write encryption key file".
  void rewriteEncryptionKeyFile();
  // The key file's content, checked against this archive; null without encryption.
  // Raises "Security" "missing encryption key" (explanation "missingkey" or
  // "missingkey-recover") and "encryption file does not belong to this archive".
  const PlistDictionary* encryptKeyInfo();
  bool hasEncryptionKeyPassword();
  std::string encryptKeyFilePath();
  std::optional<std::string> alternateKeyFilePath() const;
  void setAlternateKeyFilePath(std::optional<std::string> path);
  // Deletes the key file once the security file has been promoted (so an archive that
  // still says it is encrypted never loses its key); a later rewrite of the key file
  // cancels the deletion.
  void removeKeyFileAtPromotion(std::string path) { keyFileToRemove_ = std::move(path); }

  // The archive package folder.
  const WBPathRef& directory() const { return directory_; }
  const std::shared_ptr<SecurityFileController>& controller() const { return scribbleController_; }

  // Writes data as the whole file at path: a new file beside it (mode `mode`, synced)
  // renamed over it, then the folder synced. Raises the file layer's "IO" exception;
  // the old file stays as it was on every failure.
  static void writeFileAtomically(const std::string& path, const PlistData& data, mode_t mode);

 private:
  void loadSecurityInfo();
  static void checkSecurityInfoShape(const PlistValue& value, const std::string& path);
  const PlistDictionary* encryptionDictionary();
  std::optional<PlistDictionary> readKeyFile(const std::string& path);
  void checkKeyFileOwner(PlistDictionary& keyInfo, const std::string& path);

  std::shared_ptr<SecurityFileController> scribbleController_;
  std::optional<PlistDictionary> securityInfo_;
  std::optional<PlistDictionary> encryptKeyInfo_;
  mutable std::mutex alternateLock_;
  std::optional<std::string> alternateKeyFilePath_;
  std::optional<std::string> keyFileToRemove_;
  bool wroteScribble_ = false;
  WBPathRef directory_;
};

}  // namespace kavrell
