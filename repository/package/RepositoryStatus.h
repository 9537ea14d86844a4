// RepositoryStatus: the small property list of facts about an archive that other
// programs show without opening it ("status.plist" in the package), and its per-user
// mirror ("<UUID>.plist" in the "Status" preferences group), written together by save()
// so the state of an archive stays known while its volume is offline. Each save posts
// the switchboard notification "RepositoryStatusDidChange".
//
// Both files are outside input. A file that does not read (missing, damaged, not a
// dictionary, larger than a status can be) counts as absent; a "repositoryUUID" that is
// not a UUID counts as none (it names the mirror file); a "repositoryPath" that is not
// absolute counts as none. Files are replaced whole (temporary file, sync, rename), so a
// reader sees the old status or the new one, never a part. A path or display name
// that is not UTF-8 is stored as its bytes. Forgetting a status deletes only a file of
// the status folder; a decoded status keeps only file paths that name a "status.plist"
// and this user's mirror of its UUID.
//
// Where the mirror lies: the user's "Status" group (KLPath) for an ordinary process; a
// privileged process takes the library of the user it works for from the user database
// alone, makes the missing folders owned by that user without following links, and
// gives the mirror file to that user.
//
// A status object is used by one thread at a time; held by std::shared_ptr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "platform/UserFolders.h"

namespace kavrell {

class RepositoryPackage;

class RepositoryStatus : public PlistObject, public std::enable_shared_from_this<RepositoryStatus> {
 public:
  using Ref = std::shared_ptr<RepositoryStatus>;

  static constexpr const char* kStatusFileName = "status.plist";
  static constexpr const char* kStatusGroupName = "Status";
  static constexpr const char* kDidChangeNotification = "RepositoryStatusDidChange";
  static constexpr const char* kNotificationSource = "Repository";
  static constexpr const char* kArchivedClassName = "RepositoryStatus";

  // Property keys.
  static constexpr const char* kRepositoryUUIDKey = "repositoryUUID";
  static constexpr const char* kRepositoryPathKey = "repositoryPath";
  static constexpr const char* kDisplayNameKey = "displayName";
  static constexpr const char* kNeedsRepairKey = "needsRepair";
  static constexpr const char* kLogLineIdentifierKey = "logLineIdentifier";
  static constexpr const char* kLastCaptureDateKey = "lastCaptureDate";
  static constexpr const char* kMeanCaptureIntervalKey = "meanCaptureInterval";
  static constexpr const char* kCaptureWarningKey = "captureWarning";
  static constexpr const char* kLastVerifyDateKey = "lastVerifyDate";
  static constexpr const char* kVerifyWarningKey = "verifyWarning";
  static constexpr const char* kLastCompactDateKey = "lastCompactDate";
  static constexpr const char* kRepositoryFreeKey = "repositoryFree";
  static constexpr const char* kRepositorySizeKey = "repositorySize";
  static constexpr const char* kVolumeSizeKey = "volumeSize";
  static constexpr const char* kVolumeFreeKey = "volumeFree";
  // Set on an archive rebuilt from a stack under the identifier of the archive it stands
  // in for: while that original is still there, the rebuilt one is the copy.
  static constexpr const char* kRebuiltFromStackKey = "rebuiltFromStack";

  // User information of the notification.
  static constexpr const char* kStatusUUIDInfoKey = "StatusUUID";
  static constexpr const char* kStatusMirrorInfoKey = "StatusMirror";
  static constexpr const char* kRepositoryPathInfoKey = "RepositoryPath";

  // Keys of volumeAttributes.
  static constexpr const char* kFileSystemSizeKey = "NSFileSystemSize";
  static constexpr const char* kFileSystemFreeSizeKey = "NSFileSystemFreeSize";

  // How long the volume attributes are kept before they are read again.
  static constexpr std::chrono::seconds kVolumeAttributesLifetime{20};

  // ---- Making statuses ----
  // The status of an open archive (see the .cpp for the steps). Raises only on a
  // programming error; unreadable files start a new status.
  static Ref statusForRepository(const RepositoryPackage& repository);
  // The status a mirror file describes, or nullptr (unreadable, or contradicted by its
  // archive, in which case the mirror is deleted).
  static Ref statusFromMirrorPath(const std::string& path);
  // The "repositoryUUID" of the package's "status.plist" (path or file URL of the
  // package), or none.
  static std::optional<std::string> storedUUIDForRepositoryURL(const std::optional<std::string>& packageURLOrPath);
  // Every status made from the mirror files; none when the folder is missing or no
  // status is made.
  static std::optional<std::vector<Ref>> all();

  // The folder of the mirror files for this process (empty when the user has none).
  static std::string statusGroupFolder();
  // The rule itself: the folder for a process with these credentials working for user.
  static std::string statusGroupFolderFor(const ProcessCredentials& process, uid_t user);
  // Tests point the mirror files at a folder of their own (none restores the rule).
  static void setStatusGroupFolderForTesting(const std::optional<std::string>& folder);
  // Tests stand a folder of their own in for the home folder of the user a privileged
  // process works for (path, owner and group), in place of the user database.
  struct UserHome {
    std::string path;
    uid_t user = 0;
    gid_t group = 0;
  };
  static void setUserHomeForTesting(const std::optional<UserHome>& home);
  // Tests replace the clock of new statuses and of the volume-attribute cache.
  static void setClockForTesting(std::function<PlistDate()> clock);

  // ---- Properties ----
  std::vector<std::string> propertyKeys() const;
  PlistValue propertyForKey(const std::string& key) const;
  // None removes the key (dirty when it was there); an equal value changes nothing.
  void setPropertyForKey(const PlistValue& value, const std::string& key);
  const PlistDictionary& properties() const { return properties_; }
  bool dirty() const { return dirty_; }

  std::optional<std::string> repositoryUUID() const;
  // Sets the UUID and forgets the mirror file's path (it is named by the UUID).
  void setRepositoryUUID(const std::optional<std::string>& uuid);
  std::optional<std::string> repositoryPath() const;
  void setRepositoryPath(const std::optional<std::string>& path);
  // "displayName", else the last component of "repositoryPath" without its extension,
  // else "".
  std::string displayName() const;
  void setDisplayName(const std::optional<std::string>& name);
  bool rebuiltFromStack() const;
  void setRebuiltFromStack(bool on);
  bool needsRepair() const;
  void setNeedsRepair(bool on);
  std::optional<std::string> logLineIdentifier() const;
  void setLogLineIdentifier(const std::optional<std::string>& identifier);
  std::optional<PlistDate> lastCaptureDate() const;
  void setLastCaptureDate(const std::optional<PlistDate>& date);
  std::optional<double> meanCaptureInterval() const;
  void setMeanCaptureInterval(const std::optional<double>& seconds);
  bool captureWarning() const;
  void setCaptureWarning(bool on);
  std::optional<PlistDate> lastVerifyDate() const;
  void setLastVerifyDate(const std::optional<PlistDate>& date);
  bool verifyWarning() const;
  void setVerifyWarning(bool on);
  std::optional<PlistDate> lastCompactDate() const;
  void setLastCompactDate(const std::optional<PlistDate>& date);
  std::optional<int64_t> repositoryFree() const;
  void setRepositoryFree(const std::optional<int64_t>& bytes);
  std::optional<int64_t> repositorySize() const;
  std::optional<int64_t> volumeSize() const;
  std::optional<int64_t> volumeFree() const;

  // The end of a capture: "lastCaptureDate" becomes date and "meanCaptureInterval"
  // (mean × 4 + interval) / 5 with the interval since the previous capture (which
  // stands in for the mean when there is none).
  void noteCaptureAt(PlistDate date);

  // ---- Files ----
  // The archive's "status.plist"; none for a status made from a mirror.
  const std::optional<std::string>& repositoryStatusPath() const { return statusPath_; }
  // The mirror file, computed from the UUID on first request; none without a UUID or
  // a status folder.
  std::optional<std::string> mirrorStatusPath();
  PlistDate lastModified() const { return lastModified_; }

  // Writes both files when dirty and posts the notification. Failures are logged,
  // never raised.
  void save();
  // Deletes the mirror file.
  void retire();

  // ---- Volume and sizes ----
  // The file-system attributes of the volume of "repositoryPath" (kFileSystemSizeKey,
  // kFileSystemFreeSizeKey), read on first request and kept kVolumeAttributesLifetime.
  std::optional<PlistDictionary> volumeAttributes();
  int64_t bestVolumeSize();
  int64_t bestVolumeFree();
  // "repositorySize" (when the package lists any entries), "volumeSize", "volumeFree".
  void updateSizes();

  // ---- Events and ordering ----
  PlistDictionary eventState() const;
  // The keys of eventState() whose values differ from previous; none when none do.
  std::optional<std::vector<std::string>> eventChangesFromPreviousState(const PlistDictionary& previous) const;
  // Display names ignoring case and width, digit runs as numbers; ties by bytes.
  int compareName(const RepositoryStatus& other) const;
  // The more recently modified first.
  int compareFreshness(const RepositoryStatus& other) const;

  // ---- Keyed coding: "statusURL", "mirrorURL", "props", "volAttrs", "modified" ----
  std::string className() const override { return kArchivedClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  // The status of a keyed archive; "Data" when the archive is damaged or holds no status.
  static Ref unarchived(const PlistData& data);
  // Registers the archived classes of this file (idempotent).
  static void registerForKeyedCoding();

  struct Private {};
  explicit RepositoryStatus(Private);

 private:
  void initWithRepository(const RepositoryPackage& repository);
  bool initWithMirrorPath(const std::string& path);
  void separateFromDuplicate(const std::string& ownPath);
  void saveArchiveFile();
  void saveMirrorFile();

  std::optional<std::string> statusPath_;
  // Made from an open archive (or one being made): its folder is known to hold one.
  bool archiveKnown_ = false;
  std::optional<std::string> mirrorPath_;
  PlistDictionary properties_;
  std::optional<PlistDictionary> volumeAttributes_;
  std::optional<PlistDate> volumeAttributesRead_;
  PlistDate lastModified_;
  bool dirty_ = false;
};

}  // namespace kavrell
