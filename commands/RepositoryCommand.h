// RepositoryCommand: the base of every command that works on an archive. It keeps the
// reference to the archive (with the password and key file given for it), finds an
// archive whose bookmark does not resolve here by asking the activity monitor, checks
// the health of the archive's disk, opens the archive with the preparation word of the
// subclass (waiting, without limit, while another process holds it), reacts to the loss
// of read access, to a full volume and to the data file's size limit, ends a failed run
// by finishing (soft failure) and closing the archive, records failures in the
// archive's status record, and adds the archive to the scripts' environment and to the
// command's description in the log.
//
// Ownership: like every command, held by std::shared_ptr. The command owns its open
// RepositoryPackage from prepareRepository() until its execution ends and closes it on
// every path (executeWhenReady closes a package that a subclass left open). The package
// holds the command weakly, as its process and security delegate.
//
// Threads: the protocol setters may be called from any thread (the reference, picker,
// key file path and password are guarded by a mutex). prepareRepository() and the waits
// it makes (busy archive, bookmark resolution) run on the command's thread; the wake-ups
// come from notification threads, a cancel from any thread, and the resolution's timer
// and answers run one at a time on the resolution's own serial queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/Command.h"
#include "foundation/KLException.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/DiskHealth.h"
#include "platform/DispatchConditionLock.h"
#include "platform/NotificationCenter.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {

class CommandStatus;
class DataPackage;
class ItemCommandStatus;
class LayerNode;
class LayerPicker;
class LayerSession;
class RepositoryAccessChangeObserver;
class URLResourceChaparone;
class WBVolumeInfo;

class RepositoryCommand : public Command, public RepositorySecurityDelegate {
 public:
  static constexpr const char* kHelperDomain = "com.kavrell.helper";
  static constexpr const char* kAuditFileSystemHistoryDaysKey = "KLAuditFileSystemHistoryDays";
  static constexpr const char* kPhysicalMemoryMBKey = "KLPhysicalMemoryMB";
  static constexpr const char* kCheckSMARTStatusKey = "KLCheckSMARTStatus";
  static constexpr double kDefaultAuditFileSystemHistoryDays = 6.9;
  static constexpr int64_t kDefaultCheckSMARTStatus = 2;

  // Notifications (switchboard and local).
  static constexpr const char* kRepositoryAccessDidChange = "RepositoryAccessDidChange";
  static constexpr const char* kRepositoryWaiting = "RepositoryWaiting";
  static constexpr const char* kLostSharedReadAccess = "LostSharedReadAccess";
  static constexpr const char* kActionRepositoryDidChange = "ActionRepositoryDidChange";
  static constexpr const char* kBookmarkResolutionRequest = "BookmarkResolutionRequest";
  static constexpr const char* kBookmarkRequestResolved = "BookmarkRequestResolved";
  static constexpr const char* kRepositorySource = "Repository";
  static constexpr const char* kCommandSource = "Command";
  static constexpr const char* kActionSource = "Action";
  // Switchboard observer names.
  static constexpr const char* kAccessChangeObserverName = "Repository.access.change";
  static constexpr const char* kResolutionObserverName = "Repository.resolution";

  // Answers of the activity monitor to a bookmark resolution request.
  enum ResolutionStatus : int64_t { kResolved = 0, kNotResolved = 1, kStillWorking = 2 };

  // The waits of the archive commands; tests shorten them.
  struct RepositoryTimings {
    // The busy wait: the first interval, what each pass adds while below the cap.
    std::chrono::milliseconds busyFirstInterval{8100};
    std::chrono::milliseconds busyIntervalStep{2000};
    std::chrono::milliseconds busyIntervalCap{180000};
    // The coalescing delay of the package's lock-file watch during a busy wait (none:
    // the package's own).
    std::optional<std::chrono::milliseconds> accessEventLatency;
    // Silence after which a bookmark resolution gives up.
    std::chrono::milliseconds bookmarkResolutionTimeout{300000};
  };

  ~RepositoryCommand() override;

  // ---- Protocol operations (RepositoryCommandMessaging) ----
  // A path reference whose path is relative is made absolute here, once.
  void setRepositoryRef(RepositoryReference::Ref reference);
  void queryRepositoryRefWithReply(const Reply<RepositoryReference::Ref>& reply);
  void setLockBreaker(bool on);
  void setLayerPicker(std::shared_ptr<LayerPicker> picker);
  void setAlternateKeyFilePath(std::optional<std::string> path);
  void queryAlternateKeyFilePathWithReply(const Reply<std::optional<std::string>>& reply);
  void setPassword(std::optional<std::string> password);

  // ---- Properties ----
  // The package (null before prepareRepository); for the command's own thread.
  const RepositoryPackage::Ref& repository() const { return repository_; }
  // While the package holds access to the archive, a path reference to it; else the
  // reference that was set. Any thread.
  RepositoryReference::Ref repositoryRef() const;
  std::string repositoryDisplayName() const;
  std::shared_ptr<LayerPicker> layerPicker() const;
  std::optional<std::string> alternateKeyFilePath() const;
  bool lockBreaker() const { return lockBreaker_.load(); }
  bool quickCancel() const { return quickCancel_.load(); }
  // A soft failure a subclass records during its run.
  const std::optional<KLException>& softException() const { return softException_; }
  void setSoftException(std::optional<KLException> exception) { softException_ = std::move(exception); }
  // The disk-health failure kept to be raised once the work is done.
  const std::optional<KLException>& smartException() const { return smartException_; }
  // The reader of the disk's health (tests give one over stand-ins).
  void setDiskHealth(const DiskHealth& reader) { diskHealth_ = reader; }
  const RepositoryTimings& repositoryTimings() const { return repositoryTimings_; }
  void setRepositoryTimings(const RepositoryTimings& timings) { repositoryTimings_ = timings; }

  // ---- For subclasses and the framework ----
  // The preparation word handed to the package; the base asks for nothing.
  virtual uint64_t preparationMode() const { return 0; }
  // Finds and opens the archive (see RepositoryCommandOpen.cpp).
  void prepareRepository();
  // Called once the package object exists, before it is opened; overrides call this first.
  virtual void didMakeRepositoryPackage();
  // Seconds for which a volume's file-system event history is trusted.
  static double trustFSEventHistoryInterval();
  // When every writable component writes through a scribble copy, a cancel may abandon
  // the changes (quickCancel); otherwise the command cannot be canceled any more.
  void allowQuickCancelOnly();
  // The failure end: logs, finishes the archive when the exception is soft, closes it.
  // Never raises.
  void stopWithException(const std::exception& exception);
  // Records a failure in the status record (the archive's own when none is given; that
  // one is saved here, a given one is left to the caller).
  void updateRepositoryStatus(RepositoryStatus::Ref status, const std::optional<std::string>& warningPropertyName,
                              const std::exception& exception);
  // Records a failure in the open archive's own status record, with its sizes counted
  // afresh, and saves it; a status that cannot be saved is logged. Never raises.
  void recordFailureInArchiveStatus(const std::exception& failure);

  // ---- Overrides of Command ----
  bool supportsOperation(const std::string& operation) const override;
  void loadPreferences() override;
  void cancelFrom(int32_t source) override;
  void setCanCancel(bool canCancel) override;
  void executeWhenReady() override;
  void executionCleanup() override;
  void composePrologEnvironment(ScriptEnvironment& environment) override;
  void logCommandDescriptionWithClassification(int classification) override;
  // The archive commands' own explanation of the final exception (by its ".Explain"),
  // else the base's.
  std::shared_ptr<AlertInfo> exceptionExplanation() override;
  // Something put in place of one of the archive's files (a pipe, a device, a link) is
  // named in the failure's reason, which is what a terminal shows, with the way out
  // (RepositoryCommandFailure.cpp).
  std::optional<KLException> amendedFailure(const KLException& failure) const override;
  // What the user can do about the archive file of that name when it is not a regular
  // file.
  virtual std::string wayOutOfForeignFile(const std::string& name) const;

  // ---- RepositorySecurityDelegate ----
  std::optional<std::string> securityAsksForPassword(RepositorySecurity& security,
                                                     PasswordRequestReason reason) override;

  // ---- Archive location and disk check (RepositoryCommandLocation.cpp) ----
  // Asks the activity monitor to resolve the bookmark and blocks until it answers, gives
  // up, or stays silent for the resolution time-out. The outcome is the reference.
  void requestResolutionOfBookmark(const WBBookmarkPathRef& bookmark);
  // Checks the health of the disk that holds the archive (KLCheckSMARTStatus, read fresh:
  // 0 no check, 2 a failing disk stops the command at once when throwFailure is set, any
  // other value lets the work finish): a failure not raised at once is kept, soft and
  // complete, and raised by executionCleanup. A disk whose health cannot be read passes.
  void checkSMARTStatusThrowingFailure(bool throwFailure);

  // ---- Maintenance passes (RepositoryCommandGarbage.cpp, RepositoryCommandDeDuplicate.cpp,
  // RepositoryCommandUpgrade.cpp); they work on the open package ----
  // The deferred de-duplication pass, then the erasing of every record no layer refers
  // to (only while the data file says such records may exist). Nothing when read-only.
  void collectGarbage();
  // Recomputes, from the records, the package references (and by-product sets) of the
  // chosen layers (null: every layer) among all the archive's layers. The caller writes
  // the layer index afterwards.
  void rebuildPackageReferencesForLayers(const std::vector<std::shared_ptr<LayerSession>>* layers,
                                         const std::vector<std::shared_ptr<LayerSession>>& allLayers);
  // Erases, depth first, the folder records under the node that belong to its layer
  // alone (checkSession), never one at or past dontCheckPast (0: no limit).
  void eraseDirectoryPackagesInNode(const std::shared_ptr<LayerNode>& node, bool checkSession,
                                    uint64_t dontCheckPast, ItemCommandStatus* status);
  // Works off the data records stored without a look-up in the data hash.
  void deDuplicate();
  // Brings an archive of an older format up to date; an archive that needs a re-index
  // afterwards is refused with a clear failure.
  void pre30Upgrade();
  // Asks for a reindex of the open archive, started once this command has closed it
  // (ReindexAfterUpgrade).
  void postUpgradeReindex();
  // The CRC-32 that tells twins of one de-duplication batch apart; tests replace it to
  // force collisions (an empty function restores zlib's).
  using DataChecksumFunction = std::function<uint32_t(const uint8_t* bytes, size_t length)>;
  static void setDeDuplicationChecksumForTesting(DataChecksumFunction function);

 protected:
  RepositoryCommand();

  // Adopts a package this command made itself (the create command); it is closed on
  // every path like one that prepareRepository opened.
  void setRepository(RepositoryPackage::Ref repository);

  // Wakes the busy wait; a notice about another archive's path does nothing.
  void repositoryAccessChangedNotification(const PlistDictionary* userInfo);
  void outOfSpaceNotification();
  void fileSizeLimitNotification(const PlistDictionary& userInfo);

 private:
  struct Resolution;

  // The reference as it was set (or as the monitor's answer replaced it).
  RepositoryReference::Ref givenReference() const;

  // Opening (RepositoryCommandOpen.cpp).
  void startResourceAccess(const std::optional<std::string>& url);
  void stopResourceAccess();
  void locateRepository();
  // Raises a stored cancel as the preparation's end (".Null", ".Complete").
  void preparationCancelCheckpoint();
  void makeRepositoryPackage();
  // Answers the exception that ended the loop, if any.
  std::exception_ptr openRepositoryWithMode(uint64_t mode);
  void beginBusyWait();
  void endBusyWait();
  void waitForAccessChange(std::chrono::milliseconds interval);
  void logWaitKind(bool locked);
  void observeDataSink();
  void removeRepositoryObservers();
  void closeRepositoryIfOpen();

  // Maintenance passes (RepositoryCommandDeDuplicate.cpp, RepositoryCommandUpgrade.cpp).
  struct DeDuplicationPass;
  struct DeDuplicationEntry;
  void deDuplicateEntries(DeDuplicationPass& pass, DeDuplicationEntry* entries, size_t count,
                          CommandStatus& status, uint64_t progressOffset);
  void deDuplicateEntry(DeDuplicationPass& pass, DeDuplicationEntry& entry, const DataPackage& data);
  void replaceDuplicateReferences(DeDuplicationPass& pass);
  void fixDoubleRoots(const std::vector<size_t>& layerPositions);

  // Location (RepositoryCommandLocation.cpp).
  void resolvePathUpdateWithInfo(const std::shared_ptr<Resolution>& resolution, const PlistDictionary& userInfo);
  void resolvePathTimeout(const std::shared_ptr<Resolution>& resolution);
  void resolvePathDone(const std::shared_ptr<Resolution>& resolution);
  // Ends a resolution under way (a cancel does not wait for the monitor).
  void cancelResolution();
  void scheduleResolutionTimer(const std::shared_ptr<Resolution>& resolution);
  void reportDiskHealth(const WBVolumeInfo& volume, const DiskHealthReport& report, int64_t checkMode,
                        bool throwFailure);

  RepositoryPackage::Ref repository_;
  RepositoryTimings repositoryTimings_;
  DiskHealth diskHealth_;
  std::optional<KLException> softException_;
  std::optional<KLException> smartException_;
  std::atomic<bool> lockBreaker_{false};
  std::atomic<bool> quickCancel_{false};

  // Protocol values, guarded by valuesMutex_.
  mutable std::mutex valuesMutex_;
  RepositoryReference::Ref repositoryReference_;
  std::shared_ptr<LayerPicker> layerPicker_;
  std::optional<std::string> alternateKeyFilePath_;
  std::optional<std::string> password_;
  // The package's path while one exists, for the notification threads.
  std::optional<std::string> packagePath_;
  // The package, for the notification threads (they compare it with the notification's
  // object and read only its access mode).
  std::weak_ptr<RepositoryPackage> observedPackage_;

  std::unique_ptr<URLResourceChaparone> resourceChaparone_;

  // The bookmark resolution under way, which a cancel ends.
  std::weak_ptr<Resolution> activeResolution_;  // under busyMutex_

  // The busy wait: the lock exists only while the command waits for a busy archive.
  std::mutex busyMutex_;
  std::shared_ptr<ConditionLock> busyRepositoryLock_;  // under busyMutex_
  std::shared_ptr<RepositoryAccessChangeObserver> accessChangeToken_;
  NotificationCenter::Observer accessChangeObserver_ = 0;
  int lastLoggedWaitKind_ = 0;  // 0 none, 1 in use, 2 locked

  // Observations during the execution.
  NotificationCenter::Observer lostReadAccessObserver_ = 0;
  NotificationCenter::Observer freeSpaceObserver_ = 0;
  NotificationCenter::Observer fileSizeObserver_ = 0;
};

}  // namespace kavrell
