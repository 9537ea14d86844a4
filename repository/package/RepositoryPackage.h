// RepositoryPackage: one archive package (a folder holding "repository.data" and its
// index files) opened for one action. It loads the archive's settings, takes the
// operating-system lock on ".owner", makes and prepares the component-file controllers
// (data file, package index, name indexes, data hash, free-space map, layer index when
// the layer catalog registered it), checks that they belong together and mends an
// archive left behind by a killed action, writes de-duplicated data records, commits at
// finish and promotes the written copies at close.
//
// Ownership and threads: held by std::shared_ptr (the controllers keep a weak reference
// back to it). A package object belongs to one command thread; the only other threads
// are the clean-up queues of close and of self-mending points, which are waited for
// before those calls return. Not thread-safe otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/PlistValue.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/PromotionJournal.h"

namespace kavrell {

class WBDirectory;
class WBVolumeInfo;
class ByteStreamCoder;
struct CompressionProfile;
class ProcessDelegate;
class CommandStatus;
class DispatchQueue;
class RepositoryFileController;
class ScribbleFileController;
class RepositorySequence;
class PackageStore;
class PackageIndex;
class PackageNames;
class PackageDisplayNames;
class DataHash;
class FillMap;
class LayerSet;
class DispatchTimer;
class RepositoryAccessChangeMonitor;
class RepositoryAccessChangeObserver;
class StackConfiguration;
class StackState;
class RepositorySecurity;
class RepositorySecurityDelegate;
class SecurityInfo;
class SecurityRepository;
class PackageSource;
struct PromotionStep;
class IconPackageCache;

class RepositoryPackage : public std::enable_shared_from_this<RepositoryPackage> {
 public:
  using Ref = std::shared_ptr<RepositoryPackage>;

  // Fixed file names inside the package.
  static constexpr const char* kDataFileName = "repository.data";
  static constexpr const char* kPackageIndexFileName = "package.index";
  static constexpr const char* kFillMapFileName = "fill.index";
  static constexpr const char* kDataHashFileName = "hash.index";
  static constexpr const char* kFileNamesFileName = "filename.index";
  static constexpr const char* kDisplayNamesFileName = "displayname.index";
  static constexpr const char* kLayerSetFileName = "layer.index";
  static constexpr const char* kSequenceFileName = "sequence.index";
  static constexpr const char* kSettingsFileName = "settings.plist";
  static constexpr const char* kOwnerFileName = ".owner";
  static constexpr const char* kShareFileName = ".share";
  static constexpr const char* kLockFileName = ".lock";
  static constexpr const char* kSemaphoreFileName = ".semaphore";

  // Access modes held through the lock files.
  enum AccessMode : uint32_t {
    kAccessNone = 0,
    kAccessReadCaptured = 1,
    kAccessReadShared = 2,
    kAccessReadExclusive = 3,
    kAccessWriteExclusive = 4,
    kAccessWriteCapture = 5,
    kAccessRepair = 6,
  };

  // ---- Creation (nothing is opened) ----
  // The directory must be a folder.
  static Ref makeWithRepositoryDirectory(std::shared_ptr<WBDirectory> directory);
  // "IO" "no such archive" (explanation "norep") / "archive path is not a package".
  static Ref makeWithRepositoryPath(const std::string& path);
  // Creates the package folder (no intermediate folders); "IO" "cannot create repository package".
  static Ref makeCreatingRepository(const std::string& name, const std::string& parentDirectory);

  ~RepositoryPackage();
  RepositoryPackage(const RepositoryPackage&) = delete;
  RepositoryPackage& operator=(const RepositoryPackage&) = delete;

  // ---- Paths and identity ----
  std::string completePath() const;
  std::string displayName() const;
  std::shared_ptr<WBVolumeInfo> volume() const;
  std::shared_ptr<WBDirectory> packageDirectory() const { return directory_; }
  WBPathRef packageDirectoryPath() const;
  WBPathRef componentPathWithName(const std::string& name) const;
  WBFileContentRef componentFileContentWithName(const std::string& name) const;

  // ---- Opening and closing ----
  void prepareWithMode(uint64_t mode);
  void finish();
  void close();
  bool isOpen() const;
  bool isWritable() const;
  bool successfullyOpened() const { return successfullyOpened_; }
  uint64_t preparationMode() const { return preparationMode_; }

  std::shared_ptr<ProcessDelegate> processDelegate() const { return processDelegate_.lock(); }
  void setProcessDelegate(const std::shared_ptr<ProcessDelegate>& delegate);

  bool cancelIfRepairing() const { return cancelIfRepairing_; }
  void setCancelIfRepairing(bool on) { cancelIfRepairing_ = on; }
  bool resetAccessLock() const { return resetAccessLock_; }
  void setResetAccessLock(bool on) { resetAccessLock_ = on; }
  bool abandon() const { return abandon_; }
  void setAbandon(bool on) { abandon_ = on; }

  // ---- Controllers (null while closed) ----
  std::shared_ptr<PackageStore> packageStore() const { return packageStore_; }
  std::shared_ptr<FillMap> fillMap() const { return fillMap_; }
  std::shared_ptr<PackageIndex> packageIndex() const { return packageIndex_; }
  std::shared_ptr<PackageNames> packageNames() const { return packageNames_; }
  std::shared_ptr<PackageDisplayNames> packageDisplayNames() const { return packageDisplayNames_; }
  std::shared_ptr<DataHash> dataHash() const { return dataHash_; }
  void setDataHash(std::shared_ptr<DataHash> hash);
  // The layer index: made at open when the layer catalog registered its maker at start-up
  // (registerLayerCatalog); null otherwise and once closed.
  std::shared_ptr<LayerSet> layerSet() const { return layerSet_; }
  // The layer set seen twice: as itself and as a component-file controller (the package
  // cannot convert between the two, it does not see the layer catalog's classes).
  struct LayerSetHandle {
    std::shared_ptr<LayerSet> layerSet;
    std::shared_ptr<RepositoryFileController> controller;
  };
  using LayerSetMaker = std::function<LayerSetHandle(const Ref& package)>;
  // Registered at start-up from above; an empty function removes it.
  static void setLayerSetMaker(LayerSetMaker maker);
  std::shared_ptr<RepositorySequence> fileSequence() const { return fileSequence_; }
  // The icons of the archive: made at open when the preparation word has kIconCache and
  // a maker is registered (the metadata library's registration does that); null
  // otherwise and once closed.
  std::shared_ptr<IconPackageCache> iconCache() const { return iconCache_; }
  // Makes the icon cache over the data file's package source (null when the data file
  // is not open). Registered at start-up from above; an empty function removes it.
  using IconCacheMaker = std::function<std::shared_ptr<IconPackageCache>(std::shared_ptr<PackageSource>)>;
  static void setIconCacheMaker(IconCacheMaker maker);
  // What an open goes on without (a missing companion file of the data file, say) is
  // logged as a warning and told to the user through the handler a program registers at
  // start-up (the command-line tool prints it on standard error). Any thread; an empty
  // function removes the handler.
  using NoticeHandler = std::function<void(const std::string& text)>;
  static void setNoticeHandler(NoticeHandler handler);
  static void noticeUser(const std::string& text);
  WBFileContentRef ownershipFile() const { return ownershipFile_; }
  const std::optional<std::vector<std::shared_ptr<RepositoryFileController>>>& finishedFileControllers() const {
    return finishedFileControllers_;
  }
  // Renames and removals of files in the package folder that belong to this action's
  // commit: they run in the same promotion journal as the index files and settings, so
  // a killed process leaves all of them done or none. Dropped when the action is
  // abandoned or its finish fails.
  void addPromotionSteps(const std::vector<PromotionStep>& steps);

  // Package store, package index, names, display names, data hash, free-space map, layer set.
  std::vector<std::shared_ptr<RepositoryFileController>> fileControllers() const;
  // All of the above but the data file.
  std::vector<std::shared_ptr<RepositoryFileController>> indexFileControllers() const;
  std::vector<std::shared_ptr<RepositoryFileController>> openFileControllers() const;
  std::vector<std::shared_ptr<RepositoryFileController>> dirtyFileControllers() const;
  // No controller is writable without a scribble copy.
  bool allScribble() const;

  // ---- Segment coding ----
  // The cached coder, else made now: encrypting (and compressing) when the archive has an
  // encryption key, compressing when the level is not 0, else none.
  // Threads: any (the names index is read in the background while a command sets the level).
  std::shared_ptr<ByteStreamCoder> byteStreamCoder();
  unsigned byteStreamCompressionLevel() const { return compressionLevel_; }
  void setByteStreamCompressionLevel(unsigned level);
  const CompressionProfile& byteStreamCompressionProfile() const;

  // ---- Security: the archive key, made on first use (RepositoryPackageSecurity.cpp) ----
  std::shared_ptr<RepositorySecurity> security();
  // "security.plist" of this archive, promoted with the other component files.
  std::shared_ptr<SecurityInfo> securityInfo();
  std::shared_ptr<RepositorySecurityDelegate> securityDelegate() const { return securityDelegate_.lock(); }
  void setSecurityDelegate(const std::shared_ptr<RepositorySecurityDelegate>& delegate);
  // Raises "Security" ".DataBad" when the security file says the archive is not
  // encrypted but its key file, recovery copy or records show that it was.
  void refuseLostEncryption();

  // ---- De-duplicating write ----
  // The number of a data record holding exactly these bytes; `written` gets the bytes
  // written to the data file (0 when an existing record was reused).
  uint32_t writeData(const uint8_t* bytes, size_t length, uint64_t* written = nullptr);
  // Whether the data record `number` holds exactly these bytes: a plain stored copy is
  // compared in one read, anything else through the full record read. An unassigned
  // number or a damaged record (logged) is no match; a failure of the device raises.
  static bool storedDataEquals(PackageSource& source, uint32_t number, const uint8_t* bytes, size_t length);

  // ---- Access modes (lock files) ----
  // accessMode and accessCaptureVersion may be read from any thread (the access-change
  // monitor checks on its own queue); everything else here belongs to the command thread.
  uint32_t accessMode() const { return accessMode_; }
  uint16_t accessCaptureVersion() const { return accessCaptureVersion_; }
  void setAccessCaptureVersion(uint16_t version) { accessCaptureVersion_ = version; }
  // Holders touch their access file this often; files untouched for the stale age are
  // taken as left behind by a process that died.
  static constexpr int kLockFilePingSeconds = 180;
  static constexpr int kStaleLockFileSeconds = 540;
  // Moves this process's access to the mode (0-6) through the counters of ".share" and
  // ".lock", under the distributed lock ".semaphore"; "IO" "another process is using
  // this archive" (".Busy") on a conflict.
  void changeAccessMode(uint32_t mode);
  // Forgets the counters of all processes (deletes ".share" and ".lock"); mode 0.
  void resetAccessMode();
  static std::string nameOfAccessMode(uint32_t mode);
  // Touching the access file while a mode is held.
  void startPingingLockFile();
  void stopPingingLockFile();
  void pingLockFileTime();
  // Watching other processes' access changes while reading (once each).
  void startWriteAccessWatcher();
  void stopWriteAccessWatcher();
  bool observingAccessChanges() const { return observingAccessChanges_; }
  // The access-change monitor of this package (made on first request).
  std::shared_ptr<RepositoryAccessChangeMonitor> accessChangeMonitor();
  void beginObservingAccessChanges();
  void endObservingAccessChanges();
  void pingAccessChangeObserver();
  std::shared_ptr<RepositoryAccessChangeObserver> newAccessChangeObserverToken();
  // "LostSharedReadAccess" / "NewCapture" with this package as object.
  void fireLostReadAccessNotification();
  void fireNewCaptureNotification();
  // "KLRequestAccess" (object "KLRepository", {"mode": mode}).
  void fireRequestingAccessMode(uint32_t mode);

  // ---- Self-mending ----
  bool selfMending() const { return selfMending_; }
  // Self-mending is on and the data file carries flag 2.
  bool mendable() const;
  void updateSelfMendingState(uint16_t state);
  void nonSelfMendingState();
  // Commits the work so far as a new consistent point.
  void newSelfMendingPointWithState(uint16_t state);
  void rectifySequenceWithMode(uint64_t mode);
  // Whether an open in that mode must mend the first stripe's codes by reopening.
  bool firstStripeWantsMendingByReopening(uint64_t mode) const;

  // ---- Settings ----
  static constexpr const char* kCorrectionCodeSchemeKey = "CorrectionCodeScheme";
  static constexpr const char* kCorrectionCodeLevelKey = "CorrectionCodeLevel";
  static constexpr const char* kCaptureCompressionLevelKey = "CaptureCompressionLevel";
  static constexpr const char* kCompactCompressionLevelKey = "CompactCompressionLevel";
  static constexpr const char* kCompactFirstPositionKey = "CompactFirstPosition";
  static constexpr const char* kRetainDeletedItemsDurationKey = "RetainDeletedItemsDuration";
  static constexpr const char* kRetainDeletedItemsScaleKey = "RetainDeletedItemsScale";
  static constexpr const char* kDeleteEligibleItemsAfterKey = "DeleteEligibleItemsAfter";
  static constexpr const char* kNoDeletedItemsBeforeKey = "NoDeletedItemsBefore";
  static constexpr const char* kDopplerSearchLevelKey = "DopplerSearchLevel";
  static constexpr const char* kCullUncapturedVolumeDurationKey = "CullUncapturedVolumeDuration";
  static constexpr const char* kCullUncapturedVolumeScaleKey = "CullUncapturedVolumeScale";
  static constexpr const char* kIgnoreExcludedItemsKey = "IgnoreExcludedItems";
  static constexpr const char* kExcludeFilterKey = "ExcludeFilter";
  static std::vector<std::string> possesiveSettingKeys();

  void loadSettings();
  std::optional<PlistValue> settingForKey(const std::string& key);
  // The value when it is of the type asked, else none (a value of another type is logged).
  std::optional<PlistValue> settingOfTypeForKey(PlistValue::Kind kind, const std::string& key);
  void setSetting(const std::optional<PlistValue>& value, const std::string& key);
  void removeSettingForKey(const std::string& key);
  PlistDictionary allSettings();
  void clearSettings();
  bool settingsDirty() const { return settingsDirty_; }
  std::shared_ptr<ScribbleFileController> settingsScribbler();
  // The settings file's dictionary; none when there is no file. A file that is not a
  // regular file (a pipe, a device, a link) is refused with its path when the archive is
  // open for writing, so that no writer replaces it with defaults; a reader logs it and
  // reads the defaults.
  static constexpr const char* kSettingsNotRegular = "archive settings file is not a regular file";
  std::optional<PlistDictionary> rawSettings();
  void setRawSettings(const PlistDictionary& settings);
  void restoreSettings(const PlistDictionary& settings);
  void writeSettings();
  // Writes changed settings to the settings file at once, atomically through its
  // scribble, outside any action: the client's settings sheet saves this way while its
  // window holds the archive open for reading.
  void storeSettingsNow();
  // Settings written before 1.2 (they hold "ItemOutlineSnapshots") keep only the
  // compression, duplicate-search, layer-count and compaction settings; the obsolete
  // "RepositoryLayout" goes in every case. Either marks the settings changed.
  void convertPre12Settings();

  int64_t captureCompressionLevel();
  void setCaptureCompressionLevel(int64_t level);
  int64_t compactCompressionLevel();
  void setCompactCompressionLevel(int64_t level);
  // 0 None, 1 Agressive, 2 Moderate, 3 Casual.
  unsigned dopplerSearchLevel();
  void setDopplerSearchLevel(unsigned level);
  std::optional<PlistDate> todaysDeletedItemsDate();
  bool mightHaveCompactableSpace();

  // Tests and tools may replace the clock used for "today" (null restores the system's).
  static void setClockForTesting(std::function<PlistDate()> clock);

  // ---- Stacks: one configuration and one cached state file per stack in the folder ----
  // Files of a stack; nullptr for an identifier that is not a UUID.
  WBPathRef stackConfigurationURLForIdentifier(const std::string& identifier) const;
  WBPathRef stackStateURLForIdentifier(const std::string& identifier) const;
  // The cached configuration (any case of the identifier), else read, cached and linked
  // to its upstream chain; nullptr when there is no readable file.
  std::shared_ptr<StackConfiguration> stackConfigurationForIdentifier(const std::string& identifier);
  // Every configuration in the package folder (unordered).
  std::vector<std::shared_ptr<StackConfiguration>> stackConfigurations();
  bool hasStacks();
  // 0 not known, 1 the archive has stacks, 2 it has none.
  int32_t stackState() const { return stackState_; }
  // Each chain from its most upstream configuration down.
  std::vector<std::vector<std::shared_ptr<StackConfiguration>>> stackChains();
  std::vector<std::shared_ptr<StackConfiguration>> downstreamStackConfigurationsFor(const StackConfiguration& config);
  // Removes a stack: its downstream stacks take its upstream, its files are removed.
  void unlinkStackConfiguration(const std::shared_ptr<StackConfiguration>& config);
  // nullptr when the state was never written; a damaged file raises.
  std::shared_ptr<StackState> readStackStateForIdentifier(const std::string& identifier);
  // Replaces the state file whole; raises "Bug" for an identifier that is not a UUID.
  void writeStackState(const StackState& state, const std::string& identifier);
  // Handles "RepStackConfigDidChange": reloads the named configuration, forgets stackState.
  void stackConfigurationDidChange(const std::optional<std::string>& identifier);
  void convertPre20Settings();

 private:
  struct Private {};

 public:
  RepositoryPackage(Private, std::shared_ptr<WBDirectory> directory);

 private:
  void createControllers();
  void refuseSettingsFileInPlace(const std::string& path) const;
  void checkDirectoryAccess(uint64_t mode);
  void takeOwnershipLock(uint64_t mode);
  void prepareControllers(uint64_t mode);
  KLException resolvePrepareForException(const std::exception& e);
  void releaseControllers();
  void makeIconCache();
  void makeLayerSet();
  void closeOwnershipFile();
  // Access mode 0, then the ownership file closed, also when the first step fails.
  void relinquishAccess();
  void applyAccessTransition(uint32_t mode);
  void breakStaleAccessFiles();
  void touchPackageDirectory();
  // finish's work: commits the dirty controllers and writes changed settings.
  void commitChanges();
  // The data file gets the state's flags and sequence 0 in a header that reaches the disk
  // before any record is written behind it.
  void markDataFileChanging(uint16_t state);
  // The first steps of every commit (finish and self-mending points alike).
  void commitHeaders(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers);
  // The repair count of ".lock" (0 when it is missing or unreadable).
  uint16_t accessRepairCount() const;
  void promoteFinished(const std::vector<std::shared_ptr<RepositoryFileController>>& open,
                       const std::shared_ptr<CommandStatus>& closing,
                       const std::shared_ptr<RepositoryFileController>& markedDataFile);
  void clearSelfMendingFlags(const std::shared_ptr<RepositoryFileController>& dataFile);
  // Promotes the written scribbles of these controllers as one step (promotion journal).
  // moreSteps: files that are not controllers' (the security file) promoted with them.
  void promoteTogether(const std::vector<std::shared_ptr<ScribbleFileController>>& controllers,
                       const std::vector<PromotionStep>& moreSteps = {});
  // Finishes the promotion a killed writer left, before any file is read; a reading open
  // takes write access for that step (completeInterruptedPromotionAsWriter).
  void completeInterruptedPromotion(uint64_t mode);
  void completeInterruptedPromotionAsWriter(uint64_t mode);
  // "archive has an unfinished commit ..." saying what finishes it, with the cause.
  KLException unfinishedCommitException(const KLException& cause) const;
  // committedAhead: the data file was committed and its index files were not (see
  // dataFileCommittedAheadOfIndexes); it is then cut back to endKnownToIndexes().
  void mendInPlace(bool refill, bool committedAhead = false);
  // A self-mending data file whose header carries a sequence other than the one the
  // index files were committed with: an action was killed between the two commits.
  bool dataFileCommittedAheadOfIndexes() const;
  // A writable data file of an interrupted action that reaches past every record and hole
  // the committed index files know: an action was killed after committing indexes that no
  // longer count its tail and before cutting it (false when they cannot tell).
  bool tailUnknownToIndexes();
  // Where the data file ended when the index files were last committed: the end of the
  // last record the package index places, or of the last hole, whichever is later.
  // Raises (cannotMendException) when the package index or the free-space map with its
  // range tree is not open to tell, or the last record cannot be read.
  uint64_t endKnownToIndexes();
  KLException cannotMendException(const std::string& why) const;
  // The data file's header records `end` (synced), then the file is cut there.
  void cutDataFileBackTo(uint64_t end);
  void mendByReopening(uint64_t mode);
  void verifySequences(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers);
  void runChecks(uint64_t mode);
  std::optional<PlistValue> settingValue(const std::string& key);

  std::shared_ptr<WBDirectory> directory_;
  std::weak_ptr<ProcessDelegate> processDelegate_;
  std::shared_ptr<PackageStore> packageStore_;
  std::shared_ptr<FillMap> fillMap_;
  std::shared_ptr<PackageIndex> packageIndex_;
  std::shared_ptr<PackageNames> packageNames_;
  std::shared_ptr<PackageDisplayNames> packageDisplayNames_;
  std::shared_ptr<DataHash> dataHash_;
  std::shared_ptr<LayerSet> layerSet_;
  std::shared_ptr<RepositoryFileController> layerSetController_;  // the same object as layerSet_
  std::shared_ptr<RepositorySequence> fileSequence_;
  std::shared_ptr<IconPackageCache> iconCache_;
  std::mutex coderLock_;  // guards byteStreamCoder_ and changes of the level
  std::shared_ptr<ByteStreamCoder> byteStreamCoder_;
  std::atomic<unsigned> compressionLevel_ = 0;
  std::shared_ptr<SecurityRepository> securityHost_;
  std::shared_ptr<RepositorySecurity> security_;
  std::shared_ptr<SecurityInfo> securityInfo_;
  std::weak_ptr<RepositorySecurityDelegate> securityDelegate_;
  std::shared_ptr<ScribbleFileController> settingsScribble_;
  std::vector<PromotionStep> extraPromotionSteps_;
  std::optional<PlistDictionary> settings_;
  bool settingsDirty_ = false;
  WBFileContentRef ownershipFile_;
  std::optional<std::vector<std::shared_ptr<RepositoryFileController>>> finishedFileControllers_;
  uint64_t preparationMode_ = 0;
  std::atomic<uint32_t> accessMode_{kAccessNone};
  std::atomic<uint16_t> accessCaptureVersion_{0};
  std::shared_ptr<DispatchTimer> sharedLockPingTimer_;
  std::shared_ptr<RepositoryAccessChangeMonitor> accessChangeMonitor_;
  bool observingAccessChanges_ = false;
  bool successfullyOpened_ = false;
  bool cancelIfRepairing_ = false;
  bool resetAccessLock_ = false;
  bool selfMending_ = false;
  bool abandon_ = false;
  bool finishFailed_ = false;  // the last finish raised: close promotes nothing and drops the copies

  // Stacks: configurations loaded so far by lower-case identifier (made with the first),
  // the cached answer of hasStacks, and the change observer, removed with the package.
  void observeStackConfigurationChanges();
  std::optional<std::map<std::string, std::shared_ptr<StackConfiguration>>> stackConfigurations_;
  int32_t stackState_ = 0;
  std::shared_ptr<void> stackConfigObserver_;
};

}  // namespace kavrell
