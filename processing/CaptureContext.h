// CaptureContext: what every capture processor of one capture run shares: the identifier
// and statistics of the layer being written, the owner of the captured items, the live
// volume when the run reads a snapshot, the status object that reports progress, the
// budget and schedule of the search for shifted duplicate data, the registry of
// hard-linked files already written for the volume being captured, and the items to be
// deleted once the capture has ended ("scraped").
//
// The capture command makes one context per run, in this order: construct, setClient,
// loadPropertiesFromRepository, setDisableScanning, newSession, startStats,
// createStatusReporters; it sets the original volume per snapshotted volume, runs the
// root processor of each volume followed by resetInodeRegistry, and at the end calls
// removeScrapedItems and logDatesOutOfRange and reads sessionStats and rescannedFiles.
//
// Ownership and threads: the command owns the context; the archive must stay open while
// it is used. Only the command's thread uses it; nothing is locked.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PlistValue.h"
#include "processing/RepositoryCommandContext.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/SessionIdentifier.h"

namespace kavrell {

class CaptureHistoryReadAhead;
class CaptureListingHandOff;
class CaptureCommandServices;
class CaptureStatistics;
class FileCommandStatus;
class WBFileInfo;
class WBVolumeInfo;

class CaptureContext : public RepositoryCommandContext {
 public:
  // Parameters of the shifted-duplicate search (scanCost also moves during a run).
  struct ScanSchedule {
    int64_t fileCredit = 0;
    int64_t captureCredit = 0;
    int64_t scanCost = 0;
    int64_t scanCostMax = 0;
    int64_t hashCost = 0;
    bool operator==(const ScanSchedule&) const = default;
  };
  // The schedule of a duplicate-search level: 0 "None", 1 "Agressive", 2 "Moderate",
  // 3 "Casual"; any other level answers the all-zero row of "None".
  static ScanSchedule scheduleForLevel(int32_t level);

  // Preferences read at construction (domain com.kavrell.helper).
  static constexpr const char* kMonitorOpaqueFolderProgressKey = "KLMonitorOpaqueFolderProgress";
  static constexpr const char* kMonitorInvisibleFolderProgressKey = "KLMonitorInvisibleFolderProgress";
  static constexpr const char* kCaptureReusesDisplayInfoAgeKey = "KLCaptureReusesDisplayInfoAge";
  static constexpr double kDefaultReuseDisplayInfoHours = 168;
  static constexpr double kMaximumReuseDisplayInfoHours = 4368;

  // Reads the three preferences and starts with an empty hard-link registry.
  CaptureContext(std::shared_ptr<ProcessDelegate> command, std::shared_ptr<RepositoryPackage> repository);
  template <class ArchiveCommand>
    requires requires(ArchiveCommand& c) { std::shared_ptr<RepositoryPackage>(c.repository()); }
  explicit CaptureContext(const std::shared_ptr<ArchiveCommand>& command)
      : CaptureContext(command, command->repository()) {}
  ~CaptureContext() override;

  // Reads the archive's duplicate-search level and takes that level's schedule.
  void loadPropertiesFromRepository() override;

  // ---- The new layer ----
  // The identifier of the layer being written; made by newSession on first use.
  const SessionIdentifier& sessionID();
  // Asks the layer set for the next identifier, keeps it, and records its number as the
  // data file's last session.
  void newSession();
  // A new, empty set of statistics (its run starts now).
  void startStats();
  const std::shared_ptr<CaptureStatistics>& sessionStats() const { return sessionStats_; }
  // Makes the "Capturing" file status on the command's status monitor (none without one).
  void createStatusReporters() override;
  const std::shared_ptr<FileCommandStatus>& captureStatus() const { return captureStatus_; }

  // ---- Owner and volume ----
  const ClientIdentifierRef& client() const { return client_; }
  void setClient(ClientIdentifierRef client) { client_ = std::move(client); }
  // The live volume while the run reads a snapshot of it; null while it reads the live volume.
  const std::shared_ptr<WBVolumeInfo>& originalVolume() const { return originalVolume_; }
  void setOriginalVolume(std::shared_ptr<WBVolumeInfo> volume) { originalVolume_ = std::move(volume); }

  // ---- Shifted-duplicate search ----
  int64_t scanBudget() const { return scanBudget_; }
  void setScanBudget(int64_t budget) { scanBudget_ = budget; }
  ScanSchedule& scanSchedule() { return scanSchedule_; }
  const ScanSchedule& scanSchedule() const { return scanSchedule_; }
  // No shifted-duplicate search and no negative-map test at all.
  bool disableScanning() const { return disableScan_; }
  void setDisableScanning(bool disable) { disableScan_ = disable; }
  // 0 to 3, as the archive's setting (0 until loadPropertiesFromRepository).
  int32_t dopplerSearchLevel() const { return dopplerSearchLevel_; }

  // ---- Run flags and preferences ----
  // Set when a file was read again because it changed while it was captured.
  bool rescannedFiles() const { return rescannedFiles_; }
  void setRescannedFiles(bool rescanned) { rescannedFiles_ = rescanned; }
  bool monitorOpaqueFolders() const { return monitorOpaqueFolders_; }
  bool monitorInvisibleFolders() const { return monitorInvisibleFolders_; }
  // Display information of the previous layer captured after this moment may be reused;
  // none: never reused.
  const std::optional<PlistDate>& reuseDisplayInfoDate() const { return reuseDisplayInfoDate_; }

  // ---- Hard links of the volume being captured ----
  // The file record written for the item (device, inode); 0 when none.
  uint32_t packageNumberForINode(uint64_t device, uint64_t inode) const;
  // Records (or replaces) the file record of the item (device, inode).
  void registerFilePackage(uint32_t package, uint64_t device, uint64_t inode);
  // The same for a live item, by its device and inode; folders are never hard-linked:
  // for one the lookup answers 0 and registering does nothing.
  uint32_t packageNumberForItem(WBFileInfo& item) const;
  void registerFilePackage(uint32_t package, WBFileInfo& item);
  // Empties the registry; called when a volume is finished.
  void resetInodeRegistry();
  size_t registeredINodeCount() const { return hardLinkRegistry_.size(); }

  // ---- Scraped items ----
  // Remembers an item captured with a "scrape" preference, with its volume-relative path.
  void scrape(const std::shared_ptr<WBFileInfo>& item);
  // Deletes every scraped item that is unchanged since it was captured (same type and
  // attribute-change time), found on the original volume when the run read a snapshot.
  // The deletion never follows a symbolic link in the path and never crosses into
  // another volume. Never raises: each failure is logged and the next item handled.
  void removeScrapedItems();
  size_t scrapedItemCount() const { return scrapedItems_.size(); }

  // ---- Dates the archive cannot hold ----
  // Notes an item whose dates were stored as the nearest the archive holds (before 1904).
  void noteDateOutOfRange(const std::string& path);
  uint64_t datesOutOfRangeCount() const { return datesOutOfRangeCount_; }
  // One "Caution" line for the run, naming the first such item and their number; nothing
  // when there was none.
  void logDatesOutOfRange() const;

  // ---- The running capture command, as the processors see it (may be null) ----
  const std::shared_ptr<CaptureCommandServices>& captureCommand() const { return captureCommand_; }
  // The listings the size estimate read ahead for the capture; null without an estimate.
  const std::shared_ptr<CaptureListingHandOff>& listingHandOff() const { return listingHandOff_; }
  void setListingHandOff(std::shared_ptr<CaptureListingHandOff> handOff) { listingHandOff_ = std::move(handOff); }
  // Reads the earlier layers' records of the folders ahead of the walk; null: none.
  const std::shared_ptr<CaptureHistoryReadAhead>& historyReadAhead() const { return historyReadAhead_; }
  void setHistoryReadAhead(std::shared_ptr<CaptureHistoryReadAhead> readAhead) {
    historyReadAhead_ = std::move(readAhead);
  }
  void setCaptureCommand(std::shared_ptr<CaptureCommandServices> services) { captureCommand_ = std::move(services); }

 private:
  void readPreferences();
  struct ScrapedItem;
  void removeScrapedItem(const ScrapedItem& scraped, std::shared_ptr<class RootPathLogLine>& root);

  std::optional<SessionIdentifier> sessionIdentifier_;
  std::shared_ptr<CaptureStatistics> sessionStats_;
  ClientIdentifierRef client_;
  std::shared_ptr<WBVolumeInfo> originalVolume_;
  std::shared_ptr<FileCommandStatus> captureStatus_;
  int64_t scanBudget_ = 0;
  ScanSchedule scanSchedule_;
  bool disableScan_ = false;
  bool rescannedFiles_ = false;
  bool monitorOpaqueFolders_ = false;
  bool monitorInvisibleFolders_ = false;
  std::optional<PlistDate> reuseDisplayInfoDate_;
  int32_t dopplerSearchLevel_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> hardLinkRegistry_;
  // A scraped item with its volume-relative path, and its type and attribute-change time
  // as captured (an item's own attributes may be read again later and would then show
  // the live values).
  struct ScrapedItem {
    std::shared_ptr<WBFileInfo> item;
    std::string relativePath;
    int32_t type = 0;
    timespec changed{};
  };
  std::vector<ScrapedItem> scrapedItems_;
  std::shared_ptr<CaptureCommandServices> captureCommand_;
  std::shared_ptr<CaptureListingHandOff> listingHandOff_;
  std::shared_ptr<CaptureHistoryReadAhead> historyReadAhead_;
  std::string firstDateOutOfRange_;
  uint64_t datesOutOfRangeCount_ = 0;
};

}  // namespace kavrell
