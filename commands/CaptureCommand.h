// CaptureCommand: the command "capture". Backs up a list of target items into a new
// layer of an archive: it opens the archive for capture, resolves the targets into the
// mounts that hold them, takes a snapshot of each volume that can take one, gathers each
// volume's change history, walks each volume with the capture processors through the
// exclusion filters, writes a top folder record per volume, then the session record,
// appends the layer to the layer index, rewrites the outline file, leaves a bookmark of
// the archive in the user's "Recent Captures" folder, logs a summary and updates the
// archive's status record. A second thread estimates the size of the capture for the
// progress display.
//
// The work is spread over several files:
//   CaptureCommand.cpp            options, the execution and the per-volume walk
//   CaptureCommandCompletion.cpp  the new layer, the summary and the status record
//   CaptureCommandTargets.cpp     targets, volumes, snapshots and path translation
//   CaptureCommandHistory.cpp     the change history of each volume (event watchers)
//   CaptureCommandExclusions.cpp  the special-items filter and the exclusion definition
//   CaptureCommandEstimate.cpp    the size estimate on its own thread
//
// The targets are resolved, and refused when one lies inside the archive, before the
// archive is opened: a capture of nothing, or of the archive itself, writes nothing.
// A capture that fails hard, or whose process is killed, leaves the archive's earlier
// layers as they were and lists no partial layer: the layer is appended only by the
// commit at the end, a hard failure closes the archive without its uncommitted changes,
// and the outline file is rewritten only once the layer is committed. A cancelled
// capture keeps the volumes it walked in a layer marked incomplete, without
// change-history bookmarks.
//
// Threads: the protocol setters run before run(); execute() runs on the command's thread.
// The estimate thread shares estimateLock_, configuredWatchers_ (under watchersLock_) and
// the snapshots; the target and snapshot maps are complete before it starts and only
// read afterwards. translatePath/translateVolume are called by the filters on both
// threads and only read the maps.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/RepositoryCommand.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/DispatchConditionLock.h"
#include "processing/CaptureCommandServices.h"
#include "processing/CaptureSnapshot.h"
#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/FileSystemEventWatcher.h"
#include "processing/Filter.h"
#include "processing/LeftOutItems.h"
#include "processing/SpecificItemFilter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

class CaptureContext;
class CaptureListingHandOff;
class CaptureProcessor;

class CaptureCommand : public RepositoryCommand, public FilterPathTranslating, public CaptureCommandServices {
 public:
  static constexpr const char* kCommandName = "capture";
  static constexpr const char* kClassName = "CaptureCommand";
  static constexpr const char* kSnapshotPrefix = "com.kavrell.capture";
  static constexpr const char* kRecentCapturesGroup = "Recent Captures";
  static constexpr const char* kOutlineFileName = "outline.index";
  static constexpr const char* kCompactFirstPositionSetting = "CompactFirstPosition";
  static constexpr const char* kExcludeFilterSetting = "ExcludeFilter";
  // Preferences (domain com.kavrell.helper).
  static constexpr const char* kCaptureFreeSpaceSweepKey = "KLCaptureFreeSpaceSweep";
  static constexpr const char* kCaptureVerifyFSFlushKey = "KLCaptureVerifyFSFlush";
  static constexpr const char* kLogCaptureDecisionsKey = "KLLogCaptureDecisions";
  // Session record flags.
  static constexpr uint32_t kIncompleteLayerFlag = 0x100;
  static constexpr uint32_t kDamagedLayerFlag = 0x2;
  // Folder record flag: the captured volume keeps no owners.
  static constexpr uint32_t kNoOwnershipFlag = 0x800;
  // Preparation words: capture, and capture with de-duplication deferred (no data hash).
  static constexpr uint64_t kPreparationMode = 0xE24C39E0CULL;
  static constexpr uint64_t kDeferredDeDupPreparationMode = 0xE24C3800CULL;
  // Conditions of estimateLock_.
  enum EstimateCondition : long { kEstimateMade = 0, kEstimateRunning = 1, kEstimateStopAsked = 2, kEstimateEnded = 3 };

  struct Private {};
  explicit CaptureCommand(Private) {}
  ~CaptureCommand() override;
  static std::shared_ptr<CaptureCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  // ---- Protocol (CaptureCommandMessaging) ----
  // The path is made absolute and its links resolved here, once.
  void addTargetPath(const WBPathRef& path);
  void setIgnoreHistory(bool on);
  void setDeferDeDup(bool on);
  void setDisableSnapshots(bool on);
  void setPostVerify(bool on);

  // ---- Properties ----
  std::string subjectSummary() const;
  // The archive setting "ExcludeFilter", or the default definition.
  std::shared_ptr<ExcludeALaCarteFilterDef> excludeFilterDefinition() const;
  // The archive's choices (or the default ones) before the targets are spared.
  std::shared_ptr<ExcludeALaCarteFilterDef> chosenExcludeFilterDefinition() const;
  bool ignoreHistory() const { return ignoreHistory_; }
  bool deferDeDup() const { return deferDeDup_; }
  bool disableSnapshots() const { return disableSnapshots_; }
  bool postCaptureVerify() const { return postCaptureVerify_; }
  const std::vector<WBPathRef>& captureItemPaths() const { return captureItemPaths_; }
  const std::vector<WBFileInfo::Ref>& captureTargets() const { return captureTargets_; }

  // ---- Overrides of Command and RepositoryCommand (CaptureCommand.cpp) ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override;
  std::shared_ptr<AlertInfo> exceptionExplanation() override;
  void loadPreferences() override;
  void execute() override;

  // ---- CaptureCommandServices (CaptureCommandHistory.cpp) ----
  void addIgnoredDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  bool logCaptureDecisions() const override;

  // ---- Targets, volumes and snapshots (CaptureCommandTargets.cpp) ----
  // Fills captureTargets_ (the targets that exist; each registers its watch path) and
  // the volume pair maps (always empty on Linux); the targets left out go to
  // skippedTargets_.
  void resolveTargetPaths();
  // Logs a target left out and keeps it, with the reason, for the capture's end.
  void skipTarget(const WBPath& path, const std::string& head, const std::string& reason);
  // Writes the skipped targets and the items the walk left out into the exception's
  // details (LeftOutItems), targets first.
  void describeLeftOutItems(KLException& exception);
  // Deletes this program's stale snapshots and their leftover mount folders.
  void snapshotCleanupForVolumes(const std::vector<WBVolumeInfoRef>& volumes);
  // FilterPathTranslating: a live path inside the volume's snapshot, or null.
  WBPathRef translatePath(const WBPathRef& path) override;
  WBVolumeInfoRef translateVolume(const WBVolumeInfoRef& volume) override;

  // ---- Change history (CaptureCommandHistory.cpp) ----
  // The volume's watcher configured with the changes since the last trustworthy
  // bookmark; null without a watcher. Configured once per capture, by whichever thread
  // asks first.
  FileSystemEventWatcher::Ref configuredWatcherForVolume(const WBVolumeInfoRef& volume);
  FileSystemEventsBookmark::ConstRef bookmarkForConfiguredWatcher(const FileSystemEventWatcher& watcher);

  // ---- Exclusions (CaptureCommandExclusions.cpp) ----
  // Lets everything pass except the special items on the volume.
  FilterRef excludeSpecialItemsFilterOnVolume(const WBVolumeInfoRef& volume);

  // ---- Size estimate (CaptureCommandEstimate.cpp) ----
  // Makes estimateLock_ and the estimate thread over the volumes, and returns once the
  // thread has started (condition 1, or already ended). Call on the command's thread
  // after the targets and snapshots are known and the archive is open.
  void startEstimateThread(const std::vector<WBVolumeInfoRef>& volumes);
  // The body of the estimate thread.
  void estimateCaptureSize(const std::vector<WBVolumeInfoRef>& volumes);
  // Asks the estimate to stop and waits for its end (and joins the thread); nothing
  // when none runs.
  void stopEstimateThread();

 protected:
  // ---- The execution, in pieces (CaptureCommand.cpp) ----
  // Captures one live volume; whether it was added to the layer.
  bool captureVolume(const WBVolumeInfoRef& volume);
  // ---- Completion (CaptureCommandCompletion.cpp) ----
  // The computer's icon, the session record, the rebuild after rescans or a cancel, the
  // read-back, the layer appended, the outline, the bookmark, "CompactFirstPosition".
  void writeNewLayer();
  // The summary in the log, and published to the listeners (CommandSummary).
  void logCaptureSummary();
  void updateCaptureStatus(const RepositoryStatus::Ref& status);

 private:
  // ---- CaptureCommand.cpp ----
  // Canceled, or a soft exception recorded.
  bool stopped();
  static KLException nothingCaptured();
  void captureIntoArchive(RepositoryStatus::Ref& status);
  void makeRecentCapturesFolder();
  // Refuses a target that is the archive package or lies inside it.
  void refuseTargetsInside(const std::string& packagePath);
  void refuseOversizedArchive();
  void sweepFreeSpace();
  void startCaptureContext();
  void startNewLayer();
  void releaseSnapshotsForCapture();
  void flushForVerify();
  void endCapture();
  [[noreturn]] void failCapture(const std::exception& exception, RepositoryStatus::Ref status);
  void addVolumeNode(CaptureProcessor& processor, const VolumeIdentifierRef& volumeID,
                     const WBVolumeInfoRef& identityVolume, const WBVolumeInfoRef& liveVolume);
  uint32_t writeTopFolderRecord(const WBVolumeInfoRef& identityVolume, const WBVolumeInfoRef& liveVolume);

  // ---- CaptureCommandCompletion.cpp ----
  void verifyNewRecords();
  void composeOutline();
  // Writes the outline composed by writeNewLayer, once the layer is committed.
  void writeOutline();
  void writeArchiveBookmark();
  void lowerCompactFirstPosition();

 public:
  // The summary's head line: "Captured %u item(s), <size>" and the duplicate share,
  // rounded, when it is above one percent.
  static std::string summaryHeadLine(uint32_t itemCount, int64_t logicalData, int64_t duplicateData);
  // The end of a capture in the status record: the last capture date, the mean interval
  // between captures (four parts old mean, one part new interval; none yet or 0: the
  // interval itself), and the problem line cleared.
  static void noteCaptureTime(RepositoryStatus& status, PlistDate now);

 protected:
  // ---- State (in the order of the execution) ----
  std::vector<WBPathRef> captureItemPaths_;
  std::vector<WBFileInfo::Ref> captureTargets_;
  std::vector<LeftOutItems::Item> skippedTargets_;
  // Data volume -> system volume and back; Linux has no volume groups, so these stay empty.
  std::map<WBVolumeInfoRef, WBVolumeInfoRef, CaptureSnapshot::VolumeOrder> sysVolumeMap_;
  std::map<WBVolumeInfoRef, WBVolumeInfoRef, CaptureSnapshot::VolumeOrder> dataVolumeMap_;
  bool ignoreHistory_ = false;
  std::shared_ptr<CaptureContext> captureContext_;
  std::optional<SessionIdentifier> session_;
  ClientIdentifierRef client_;
  std::shared_ptr<ConditionLock> estimateLock_;
  std::thread estimateThread_;
  // Made before the estimate thread starts; closed when it ends.
  std::shared_ptr<CaptureListingHandOff> listingHandOff_;
  bool deferDeDup_ = false;
  bool disableSnapshots_ = false;
  bool postCaptureVerify_ = false;
  bool logCaptureDecisions_ = false;
  // Device UUID -> the bookmark of the configured watcher, under watchersLock_.
  std::map<std::string, FileSystemEventsBookmark::ConstRef> configuredWatchers_;
  mutable std::mutex watchersLock_;
  std::vector<std::string> ignoredPaths_;
  CaptureSnapshot::SnapshotsByVolume snapshotMap_;
  CaptureSnapshot::Ref workingSnapshot_;
  // The volumes of the targets, in the order they are captured.
  std::vector<WBVolumeInfoRef> volumes_;
  // The new layer, and the change-history bookmarks of its volumes in volume order.
  LayerSessionRef newLayer_;
  std::vector<FileSystemEventsBookmark::ConstRef> bookmarks_;
  bool capturedVolume_ = false;
  // The line that announces the targets.
  LogLine targetsLine_;
  bool installedTranslator_ = false;
  std::optional<PlistData> pendingOutline_;

 private:
  // ---- CaptureCommandEstimate.cpp ----
  struct EstimateTotals {
    int64_t bytes = 0;
    uint64_t files = 0;
    uint64_t folders = 0;
  };
  void estimateVolume(const WBVolumeInfoRef& volume, const std::shared_ptr<ConditionLock>& runLock,
                      EstimateTotals& totals);
};

}  // namespace kavrell
