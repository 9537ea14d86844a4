// CompactCommand: the command "compact". Gives back the unused space inside an archive's
// data file: collects garbage, then moves the records that lie behind the first hole down
// into the holes, in ascending file position (re-encoding records stored without encoding
// at the archive's compact compression level on the way), and cuts the data file off
// behind the last record. A compaction that stops early records where it got to
// ("CompactFirstPosition") and a later one resumes there.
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

namespace kavrell {

class CompactCommandStatus;
class RelocatePackageJob;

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
