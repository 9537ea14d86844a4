// CompactCommand: the command "compact". Gives back the unused space inside an archive's
// data file: erases the deleted items whose retention has run out and the volumes no
// longer captured (CompactCommandErasure.cpp), collects garbage, then moves the records
// that lie behind the first hole down into the holes, in ascending file position
// (re-encoding records stored without encoding at the archive's compact compression level
// on the way), and cuts the data file off behind the last record. A compaction that
// stops early records where it got to ("CompactFirstPosition") and a later one resumes
// there.
//
// Moving records in place is safe against a kill at any moment: a record is only written
// where no committed index entry points, and into no checksum page (or code stripe) that
// holds committed bytes; the space a moved record leaves is reused only after a
// self-mending point has committed its new place. A record that would overlap its old
// place is first moved to the end of the file (see CompactCommandRelocation.cpp).
//
// Threads: as every command; everything runs on the command's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/RepositoryCommand.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CompactCommandStatus;
class LayerContainerNode;
class LayerSession;
class RelocatePackageJob;
class VolumeIdentifier;

class CompactCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "compact";
  static constexpr const char* kClassName = "CompactCommand";
  // Open for writing with self-mending (moves are committed at self-mending points); the
  // data file, the package index and the name indexes updated; the data hash and the
  // free-space map with their trees; the layer index.
  static constexpr uint64_t kPreparationMode = 0x224C38E0C;

  // Preferences (helper domain).
  static constexpr const char* kFreeSpaceRatioMinimumKey = "KLCompactFreeSpaceRatioMinimum";
  static constexpr const char* kErasesExpiredDeletedItemsKey = "KLCompactErasesExpiredDeletedItems";
  static constexpr const char* kCullUncapturedVolumeMonthsKey = "KLCullUncapturedVolumeMonths";
  static constexpr double kDefaultMinimumFreeRatio = double(0.04f);
  static constexpr double kMaximumFreeRatio = double(0.9f);
  // A movable amount up to this is compacted whatever its share of unused space.
  static constexpr int64_t kWorthItMovableAmount = 209715200;

  struct Private {};
  explicit CompactCommand(Private);
  ~CompactCommand() override;
  static std::shared_ptr<CompactCommand> make();
  static void registerInCommandTable();

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  uint64_t preparationMode() const override { return kPreparationMode; }

  // ---- Protocol (CompactCommandMessaging) ----
  // Clamped to 0 ... kMaximumFreeRatio.
  void setMinimumFreeRatio(double ratio);
  void queryMinimumFreeRatioWithReply(const Reply<double>& reply);
  // The override when set, else the preference.
  double minimumFreeRatio() const;

  // How many bytes each commit of moves covers at least, whatever the size of the archive
  // (by default only where much is to move; for tests).
  void setMinimumCommitBytes(int64_t bytes) { minimumCommitBytesOverride_ = bytes; }

  // The free position reached (for tests).
  int64_t freePosition() const { return freePosition_; }

  // ---- Erasing expired deleted items and volumes (CompactCommandErasure.cpp) ----
  using VolumeSet = std::vector<std::shared_ptr<const VolumeIdentifier>>;
  // The volumes no longer captured, computed on first use; null when there are none.
  const VolumeSet* expiredUncapturedVolumes();
  void setExpiredUncapturedVolumes(std::optional<VolumeSet> volumes);
  // The layers [first, last) whose deleted items are due: first is the first layer dated
  // after the mark (plus 2 s), last the first from there whose statistics date is after
  // the retention cut-off (all from first on without a cut-off).
  struct DueLayers {
    size_t first = 0;
    size_t last = 0;
  };
  static DueLayers dueLayers(const std::vector<std::optional<PlistDate>>& sessionDates,
                             const std::vector<std::optional<PlistDate>>& statisticsDates,
                             const std::optional<PlistDate>& mark, const std::optional<PlistDate>& cutOff);
  // Which of the volumes' last capture dates expire them: those earlier than the newest
  // moved back by the period (at most 999 units); none for a period below 1.
  static std::vector<size_t> expiredCaptures(const std::vector<PlistDate>& lastCaptures, int64_t count,
                                             unsigned scale);

 protected:
  void execute() override;
  void loadPreferences() override;

 private:
  struct OrderedPackages;

  void prepare();
  void compact();
  void finish();
  void failed(const std::exception& failure);
  // The cancel of the inherited checkpoint, raised with ".Null".
  void compactCancelCheckpoint();

  // ---- Erasing stage (CompactCommandErasure.cpp) ----
  // All or nothing: the rewritten records and the layer index are committed together
  // at one self-mending point; any failure abandons what the stage changed.
  void eraseDeletedItems();
  void eraseDeletedItemsInLayers();
  // The layer when it stays; null when it lost its last owner and was deleted.
  std::shared_ptr<LayerSession> eraseDeletedItemsInLayer(size_t index);
  void eraseDeletedItemsInContainer(const std::shared_ptr<LayerContainerNode>& node);
  void eraseDeletedFilesOf(const std::shared_ptr<LayerContainerNode>& node);
  void rewriteSessionRecord(LayerSession& layer);
  // "NoDeletedItemsBefore": the layer's statistics date; removed for a deleted layer.
  void setClearedMark(const std::shared_ptr<LayerSession>& layer);
  bool isExpiredVolume(const std::shared_ptr<const VolumeIdentifier>& volume);

  // ---- Worth-it test and end (CompactCommand.cpp) ----
  bool notWorthCompacting(int64_t length, int64_t sparse);
  void cutOffBehindLastRecord(int64_t length);
  void resumeFromStoredPosition();
  void adoptUnaccountedTail();

  // ---- Relocation (CompactCommandRelocation.cpp) ----
  void assemblePackages();
  void pushPackages();
  void moveRecords();
  // Places one job: moves it to the free position, leaves it where it lies, or moves it
  // to the end of the file first; answers false when it must be offered again after a
  // self-mending point.
  bool placeJob(const std::shared_ptr<RelocatePackageJob>& job);
  // Whether a record that does not fit goes to the end of the file rather than the moves
  // so far being committed.
  bool appendsBeforeCommitting() const;
  void writeJobAt(const std::shared_ptr<RelocatePackageJob>& job, int64_t position, bool atEnd);
  void appendJob(const std::shared_ptr<RelocatePackageJob>& job);
  // Moves down the first record moved to the end; false when there is none.
  bool moveAppendedRecord();
  // Commits the moves so far; their old space becomes free space to move into.
  void commitMoves();
  // The first position a moved record may start at, and the end it may not pass.
  int64_t writePosition() const;
  void findWritableRegion();
  int64_t alignment() const;
  bool skipIslandAtPosition(int64_t position);
  std::shared_ptr<RelocatePackageJob> nextJob(std::deque<std::shared_ptr<RelocatePackageJob>>& list);

  double overrideMinFreeRatioValue_ = -1;
  double preferredMinFreeRatio_ = kDefaultMinimumFreeRatio;
  bool erasesExpiredDeletedItems_ = true;
  int64_t cullUncapturedVolumeMonths_ = 18;
  bool deletedDirectoryNodes_ = false;
  bool deletedFileNodes_ = false;
  bool expiredVolumesComputed_ = false;
  VolumeSet expiredUncapturedVolumes_;
  // Folder records rewritten by the stage: a layer that inherited one is rebuilt too.
  std::vector<uint32_t> rewrittenFolders_;
  // What the layer being processed lost: removed nodes and rewritten folder records.
  size_t erasedInLayer_ = 0;
  std::shared_ptr<CompactCommandStatus> compactStatus_;
  int64_t initialPhysicalSize_ = 0;
  int64_t freePosition_ = 0;
  int64_t startPosition_ = 0;
  int64_t movedTotal_ = 0;
  bool fullPass_ = false;
  int64_t islandCheckpointPosition_ = 0;
  int64_t sparseMinimumSize_ = 0;
  // The writable region: the free run that starts at the free position, as far as the
  // last commit knows it, and whether the byte before the free position is committed.
  int64_t regionEnd_ = 0;
  bool freePositionFollowsCommitted_ = true;
  bool movedSinceCommit_ = false;
  int64_t appendedSinceCommit_ = 0;
  // Bytes moved or appended since the last commit, and how many a commit should cover.
  int64_t writtenSinceCommit_ = 0;
  int64_t minimumCommitBytes_ = 0;
  std::optional<int64_t> minimumCommitBytesOverride_;
  std::unique_ptr<OrderedPackages> orderedData_;
  std::unique_ptr<OrderedPackages> orderedOther_;
  std::deque<std::shared_ptr<RelocatePackageJob>> dataList_;
  std::deque<std::shared_ptr<RelocatePackageJob>> otherList_;
  // Records moved to the end of the file, to be moved down once everything else is.
  std::deque<std::pair<uint32_t, int64_t>> appended_;
};

}  // namespace kavrell
