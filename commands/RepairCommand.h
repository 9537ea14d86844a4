// RepairCommand: the command "repair". Rebuilds a damaged archive from what can still be
// read of its data file, on the diagnostic scan engine: every record that reads back
// whole is kept and entered into new indexes (package index, data hash, free-space map,
// name indexes); unreadable stretches, duplicates and fill envelopes become holes; file
// records that lost data are rebuilt from what remains (kept marked damaged with the
// recover-corrupt-files option, else discarded), folder records that name lost records
// are rebuilt without them, and the layers are written back: each tree rebuilt from the
// folder records that remain (duplicates erased, a volume that lost its own record given
// an empty one, a layer left with nothing deleted, a lost session record recreated),
// folders checked against the older layers and their sizes against what they hold, the
// references of every layer recomputed and its statistics counted again (a session
// record that states other figures is rewritten with them). With the recover-lost-files
// option, the file records no layer reaches any more are gathered into a new layer
// (LostFileRecovery). Regenerating the codes in place, it writes the checksum and code
// files the archive's level calls for again from the data where they are missing (or
// where a link, pipe or device stood, taken away unfollowed) and says so.
//
// Two modes:
// - in place: the archive itself. The old index files stay as they are until the
//   rebuilt ones are promoted in the one commit at the end; until then nothing the old
//   indexes point to is cut or overwritten (holes are quarantined, rewritten records go
//   to new space). A stretch the device cannot read even on a second try (EIO, a
//   vanishing disk) ends the repair with nothing changed, advising a copy to a sound
//   disk and a recovery from it.
// - recovery: the damaged archive is only read; every readable record is copied into an
//   existing (normally new, empty) archive at the recovery path, which receives the
//   rebuilt indexes and the layers.
//
// The holes of the old free-space map (including those still waiting for their fill)
// are not scanned, and of two records with one number the one the old package index
// names is kept; both need the old index files to read, and without them the first
// record in the file wins.
//
// Threads: as every command. The file phase runs its checks on workers; the rewrites of
// records are serialised by a mutex of this command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/SessionPackageFormat.h"
#include "commands/ArchiveCommandSettings.h"
#include "commands/DiagnosticCommand.h"
#include "commands/RepairLosses.h"
#include "foundation/Logr.h"

namespace kavrell {

class BigPackageSet;
class ItemPackage;
class NewItemPackage;
class LayerContainerNode;
class DirectoryIdentifier;
class LayerSession;
class PackageNames;
class PackageNumberSet;
class RepairedStatistics;
class SessionStatistics;

class RepairCommand : public DiagnosticCommand, public RepairCommandSettings {
 public:
  static constexpr const char* kCommandName = "repair";
  static constexpr const char* kClassName = "RepairCommand";

  enum Mode : int32_t { kInPlace = 0, kRecovery = 1 };
  enum CorrectionMode : int32_t { kRegenerateCodes = 1, kCorrectWithCodes = 2, kWithoutCodes = 3 };

  // In place: modify with repair access; data hash and free-space map (with both trees)
  // and the package and name indexes started from empty; the layer index opened for
  // update with its layers read (their trees are rebuilt from the folder records that
  // remain and their references recomputed); the data file opened
  // for update with repair access.
  static constexpr uint64_t kInPlaceWord = 0x1209C32CA4;
  // Recovery: the damaged archive read with repair access and no index; the new archive
  // opened for modifying, every component for update.
  static constexpr uint64_t kForensicWord = 0x1100000021;
  static constexpr uint64_t kRecoveryTargetWord = 0x224438E04;

  struct Private {};
  explicit RepairCommand(Private) {}
  static std::shared_ptr<RepairCommand> make();
  static void registerInCommandTable();

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string humanReadableName() const override;
  uint64_t preparationMode() const override;

  // Options, set before the run.
  void setRecoveryRepositoryPath(std::optional<std::string> path) { recoveryRepositoryPath_ = std::move(path); }
  const std::optional<std::string>& recoveryRepositoryPath() const { return recoveryRepositoryPath_; }
  void setRecoverCorruptFiles(bool on) override { recoverCorruptFiles_ = on; }
  void setRecoverLostFiles(bool on) override { recoverLostFiles_ = on; }
  void setStripData(bool on) { stripData_ = on; }
  void setCorrectionMode(int32_t mode) override { correctionMode_ = mode; }
  void setRepairUseAutoRepair(bool on) { setUseAutoRepair(on); }
  bool repairUseAutoRepair() const { return useAutoRepair(); }
  bool recoverLostFiles() const { return recoverLostFiles_; }
  bool recoverCorruptFiles() const { return recoverCorruptFiles_; }
  int32_t correctionMode() const { return correctionMode_; }

  Mode mode() const { return mode_; }
  // What the repair did, for the caller once it has ended.
  const std::set<uint32_t>& discardedFiles() const { return discardedFiles_; }
  const std::set<uint32_t>& damagedFiles() const { return damagedFiles_; }
  const std::set<uint32_t>& repairedFiles() const { return repairedFiles_; }
  const std::set<uint32_t>& repairedDirectories() const { return repairedDirectories_; }
  // Unreadable stretches made holes (or, in recovery, not copied): position -> length.
  const std::map<uint64_t, uint64_t>& badRegions() const { return badRegions_; }
  // The file records gathered into the layer of lost files; the sessions of the layers
  // deleted for holding nothing.
  const std::vector<uint32_t>& recoveredLostFiles() const { return recoveredLostFiles_; }
  const std::vector<uint32_t>& deletedLayers() const { return deletedLayers_; }
  // Folder records rewritten with the size of what they hold.
  const std::vector<uint32_t>& correctedFolderSizes() const { return correctedFolderSizes_; }
  // The items the repair could not keep whole; a run that lost any ends with the soft
  // exception "repaired with losses" that names them.
  const RepairLosses& losses() const { return losses_; }

  void didMakeRepositoryPackage() override;

 protected:
  void execute() override;
  void setup() override;
  void prepare() override;
  void envelopeScan() override;
  void processFiles() override;
  void buildSessions() override;
  void processSessions() override;
  void finish() override;
  void cleanup() override;

  std::shared_ptr<RepositoryPackage> sourceRepository() const override;
  unsigned readAheadSegments() const override { return kRebuildReadAheadSegments; }
  void collectHoles() override;
  void raiseFirstProblem() override;
  void damagedStretchFound(const Problem& stretch) override;
  void scanEnvelopeJob(SourcePackageJob& job) override;
  void scanEncounteredFilePackage(FilePackage& record) override;
  void scanEncounteredDirectoryPackage(DirectoryPackage& record) override;
  void scanEncounteredSessionPackage(SessionPackage& record) override;
  void scanEncounteredFillEnvelope() override;
  void checkForksInFilePackage(const FilePackage& record) override;
  // The file check also looks for lost references: every file record is read again.
  bool checksFilesFromScan() const override { return false; }
  void repairFilePackage(const FilePackage& record, const std::map<size_t, int64_t>& correctForkLengths) override;
  void repairHardLink(const FilePackage& link, const FilePackage* target) override;

 private:
  // A session record copied whole.
  static constexpr uint32_t kSessionCopyMask = 0xFF;

  // Raises the failure again with the way around it, when it is a page the codes
  // cannot mend in an in-place repair that keeps them; else nothing.
  void adviseWayAroundCodes(const KLException& failure) const;
  void readOldIndexes();
  void readOldHoles();
  void readOldPositions();
  void prepareRecoveryTarget();
  // The data-file bits of the new archive's open that make its correction codes.
  static uint64_t codesForRecoveryTarget(RepositoryPackage& target, RepositoryPackage& source);
  void prepareInPlace();
  // Raises, naming the way that works, when -o correct finds codes or checksums missing.
  void refuseCorrectingWithoutCodes() const;
  // In place, regenerating: the missing checksum and code files the open made again
  // (paths joined for the user), empty when none.
  std::string companionsToRemake() const;
  // A data file shorter than its header records gets its end page and stripe sealed
  // again from what it holds (checksummed content only).
  void resealCutDataFile();
  // The length the data file's header records, read without opening the archive.
  std::optional<uint64_t> readRecordedDataFileLength() const;
  bool takeDuplicate(const ContentPackage& record, uint64_t length);
  void recordScannedPackage(SourcePackageJob& job);
  void makeHole(uint64_t position, uint64_t length);
  void enterNames(const ContentPackage& record, const std::string& name, const std::string& displayName);
  // Rebuilds a file record from the data records that remain; false when it is discarded.
  bool rebuildFile(const FilePackage& record);
  void discardFile(const FilePackage& record);
  // Extended attributes whose stored value lost a data record: their names; and the
  // copy of the record without them (each logged under `line`), false when none.
  std::set<std::string> lostExtendedAttributes(const ItemPackage& record) const;
  bool dropLostExtendedAttributes(const ItemPackage& record, NewItemPackage& copy, const LogLine& line);
  void correctForkLengths(const FilePackage& record, const std::map<size_t, int64_t>& lengths);
  bool repairDirectory(const DirectoryPackage& record);
  void repairDirectories();
  // Layers (RepairCommandLayers.cpp).
  void readFolderRecords();
  static void growStumpsThatRead(LayerSession& layer);
  void rebuildLayers();
  std::vector<std::shared_ptr<LayerSession>> restoreSessionRecords(const std::vector<std::shared_ptr<LayerSession>>& layers);
  // Sessions met in the scan (by a session or folder record) that no layer stands for get
  // a layer: from their session record, or with a recreated one.
  // The session of the first folder record of the layer's tree that survives; 0: none.
  uint32_t sessionOfSurvivingFolders(LayerSession& layer) const;
  void addLayersForUnlistedSessions(std::vector<std::shared_ptr<LayerSession>>& layers);
  static void rememberReachedFiles(const std::vector<std::shared_ptr<LayerSession>>& layers,
                                   std::shared_ptr<BigPackageSet>& reached);
  // Losses (RepairCommandLosses.cpp).
  // `layer`: the layer's number before the repair (0: none).
  void noteLostFolder(uint32_t folderRecord, const std::string& path, size_t layer);
  void noteLostFileOfFolder(const DirectoryPackage& folder, uint32_t file);
  void noteDamagedFilesOf(const DirectoryPackage& folder);
  void noteUnreachedFiles(const std::vector<std::shared_ptr<LayerSession>>& layers);
  void noteDiscardedFilesLeft();
  void eraseDuplicateSessionRecords(const std::vector<std::shared_ptr<LayerSession>>& layers);
  // Gives the layer the scanned session record of `session`, if one is indexed.
  bool adoptScannedSessionRecord(LayerSession& layer, uint32_t session);
  // Rebuilds the layer's tree from the folder records that remain; false when none does.
  bool rebuildTree(LayerSession& layer);
  // The folders of each layer checked against what the older layers hold; answers the
  // layers whose folders changed.
  std::vector<std::shared_ptr<LayerSession>> checkFoldersAgainstOlderLayers(
      const std::vector<std::shared_ptr<LayerSession>>& layers);
  bool inheritFromOlderLayers(const DirectoryPackage& record, const BigPackageSet& older);
  std::string bestGuessNameForPackage(uint32_t number) const;
  // The name the last committed name index gives a record (which may be lost by now).
  std::optional<std::string> oldNameOfPackage(uint32_t number) const;
  void readOldNames();
  void closeOldNames();
  void addVolumePlaceholders(LayerSession& layer, LayerSession& tree,
                             const std::map<std::string, std::shared_ptr<DirectoryIdentifier>>& survivors,
                             std::map<std::string, size_t>& prefixLengths,
                             std::map<std::string, ClientIdentifierRef>& owners);
  ClientIdentifierRef ownerOfSession(LayerSession& layer, const DirectoryIdentifier& folder);
  void eraseDuplicateFolder(uint32_t number, const DirectoryIdentifier& folder);
  void deleteLayer(LayerSession& layer);
  bool layerIsDamaged(LayerSession& layer);
  void markLayerDamaged(LayerSession& layer);
  // Folder sizes: each folder's recorded size against what it holds (its files, the
  // folders it carries over, its subfolders); on the same walk each layer's statistics
  // are counted (countedStatistics_).
  void recountLayers(const std::vector<std::shared_ptr<LayerSession>>& layers);
  // `shown`: the folder's parent shows its contents (none of the enclosing folders is
  // invisible or a package).
  int64_t sizeOfNode(const std::shared_ptr<LayerContainerNode>& node,
                     const std::map<uint32_t, std::shared_ptr<DirectoryPackage>>& folders,
                     SessionStatistics& statistics, bool shown);
  int64_t immediateSizeOf(const DirectoryPackage& folder);
  // Statistics (RepairCommandStatistics.cpp).
  struct FileFacts {
    int64_t size = -1;      // aggregate size; -1: deleted or lost
    bool excluded = false;  // placeholder of an excluded item
    bool invisible = false;
  };
  static FileFacts factsOf(const FilePackage& record);
  const FileFacts& fileFacts(uint32_t number);
  void countFolder(const DirectoryPackage& folder, bool shown, SessionStatistics& statistics);
  static bool hidesContents(const DirectoryPackage& folder);
  // Writes the counted statistics into the layer's session record where the record was
  // rewritten by this repair or its size or item count differs from the counted ones.
  void storeCountedStatistics(LayerSession& layer);
  void correctAggregateSize(const DirectoryPackage& folder, int64_t size, bool volume);
  ClientIcons iconsForOwners(const std::vector<ClientIdentifierRef>& owners);
  void correctOwnerIcons(LayerSession& layer);
  // A session record that lists other owners than its layer's folders were captured
  // for is rewritten with those owners (position: the layer's place, counted from 1).
  void correctOwnerList(LayerSession& layer, size_t position);
  void recreateSessionRecord(LayerSession& layer, uint32_t session);
  LogLine incompleteFilesLogLine();
  LogLine badDataLogLine();

  Mode mode_ = kInPlace;
  std::optional<std::string> recoveryRepositoryPath_;
  bool recoverCorruptFiles_ = false;
  bool recoverLostFiles_ = false;
  bool stripData_ = false;
  int32_t correctionMode_ = 0;
  std::optional<uint64_t> recordedDataFileLength_;  // in place, before the open

  std::shared_ptr<RepositoryPackage> forensicRepository_;
  bool sourceHasCodes_ = false;  // the data file read has correction codes
  // What the last committed indexes said, read before the repair opened the archive.
  std::map<uint64_t, uint64_t> oldHoles_;
  std::unordered_map<uint32_t, uint64_t> oldPositions_;
  std::vector<std::shared_ptr<LayerSession>> oldLayers_;  // recovery: the layers to carry over

  std::mutex rewriteMutex_;  // the lists below, filled by the file phase's workers
  std::vector<uint32_t> filesToRebuild_;
  std::vector<std::pair<uint32_t, std::map<size_t, int64_t>>> lengthsToCorrect_;
  std::set<uint32_t> discardedFiles_;
  std::set<uint32_t> damagedFiles_;
  std::set<uint32_t> repairedFiles_;
  std::set<uint32_t> repairedDirectories_;
  std::set<uint32_t> damagedSessions_;
  std::map<uint64_t, uint64_t> badRegions_;
  std::map<uint32_t, uint64_t> duplicates_;
  uint64_t paddedEnd_ = 0;  // in place: where the hole over an unaligned tail ends
  // Sessions met in the scan: with a folder record (the latest capture date among
  // them), with a session record.
  std::map<uint32_t, std::optional<PlistDate>> folderSessions_;
  std::set<uint32_t> sessionRecords_;
  std::map<uint32_t, std::vector<uint32_t>> sessionRecordNumbers_;  // session -> its records, in file order
  // After the scan: every folder record with its session and identifier.
  struct FolderRecord {
    uint32_t session = 0;
    std::shared_ptr<DirectoryIdentifier> identifier;
  };
  std::map<uint32_t, FolderRecord> folderRecords_;
  // File record -> what the statistics and folder sizes need of it; rewritten files are
  // read again.
  std::unordered_map<uint32_t, FileFacts> fileFacts_;
  // Folder record -> its size as recomputed, for the layers after its own.
  std::unordered_map<uint32_t, int64_t> folderSizes_;
  std::vector<uint32_t> correctedFolderSizes_;
  // Session number -> the statistics counted from what the layer holds after the repair.
  std::map<uint32_t, std::shared_ptr<RepairedStatistics>> countedStatistics_;
  // Sessions whose session record this repair rewrote.
  std::set<uint32_t> rewrittenSessions_;
  std::vector<uint32_t> recoveredLostFiles_;
  std::vector<uint32_t> deletedLayers_;
  // Losses: the names of discarded files, the files this repair kept marked damaged, the
  // file records the layers reached before the repair (null: not known, every one).
  RepairLosses losses_;
  std::map<uint32_t, std::string> discardedNames_;
  std::set<uint32_t> newlyDamagedFiles_;
  std::shared_ptr<BigPackageSet> formerlyReached_;
  std::map<const LayerSession*, size_t> oldLayerNumbers_;  // layer -> its number before the repair
  std::shared_ptr<PackageNames> oldNames_;  // open from the look at the old indexes to the layers
};

}  // namespace kavrell
