// DiagnosticCommand: the scan engine under the commands that read an archive's data file
// from its first record to its last and check (or rebuild) what is derived from it. It
// runs its phases in order on the command's thread: setup, prepare, envelope scan,
// hash, package index, files, sessions, finish, cleanup. The scan reads the envelopes
// on a pump thread and decodes them on workers (SourcePackageJob under a sequential job
// supervisor); the command's thread takes them back in file order and hands each record
// to a hook of its type, which a subclass overrides or extends.
//
// Damage does not end the scan: every unreadable stretch and every record a hook
// refuses is listed (position, length, record number; the first kListedProblemLimit
// are kept), the scan goes on to the end of the data file, and only then is the first
// problem raised. The holes of the free-space map (including those freed in the open
// action and those whose fill is still to be written) are stepped over: what lies in
// them is no longer part of the archive, even where old records still sit there.
//
// Ownership and threads: like every command, held by std::shared_ptr. The pump thread
// lives only inside envelopeScan() and is joined before it returns; everything else,
// the hooks included, runs on the command's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/RepositoryCommand.h"
#include "commands/ScannedFileForks.h"
#include "foundation/KLException.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

class BigPackageSet;
class CommandStatus;
class ContentPackage;
class DataHash;
class DataPackage;
class DirectoryPackage;
class FilePackage;
class IndexCommandStatus;
class ListPackage;
class SessionPackage;
class SourcePackageJob;
class WBSequentialJobSupervisor;

class DiagnosticCommand : public RepositoryCommand {
 public:
  static constexpr size_t kListedProblemLimit = 1000;
  // Envelopes decoded ahead of the scan, handed to the workers in batches of at most
  // kEnvelopesPerBatch envelopes or about kBatchByteLimit bytes.
  static constexpr uint64_t kJobBatchLimit = 2048;
  static constexpr uint64_t kEnvelopesPerBatch = 64;
  static constexpr uint64_t kBatchByteLimit = 0x40000;
  // Data records of exactly this length take no entry in the size table.
  static constexpr uint64_t kCommonDataLength = 0x8000;
  // The ring of the commands that rebuild what they scan (12 MiB): four times the default
  // ring cuts their scan by about a third. Verify keeps the default, for its peak memory.
  static constexpr unsigned kRebuildReadAheadSegments = 24;

  // One damaged stretch or refused record found by the scan or a later check.
  struct Problem {
    uint64_t position = 0;
    uint64_t length = 0;
    uint32_t number = 0;  // 0: not known
    KLException exception;
  };

  // What the scan and the phases found, for the caller once the command has ended.
  std::vector<Problem> problems() const;
  uint64_t problemCount() const;
  uint64_t packageCount() const { return packageCount_; }
  uint64_t dataBlockCount() const { return dataBlockCount_; }

  std::string functionalDescriptionBrief(bool brief) const override;

 protected:
  DiagnosticCommand();

  // The phases, in the order execute() calls them.
  void execute() override;
  virtual void setup();
  virtual void prepare();
  virtual void envelopeScan();
  virtual void processHash() {}
  virtual void processPackageIndex() {}
  virtual void processFiles();
  virtual void buildSessions() {}
  virtual void processSessions() {}
  virtual void finish();
  virtual void cleanup() {}

  // The scan's hooks; each runs on the command's thread with envelopePosition() and
  // packageJob() describing the record in hand. A hook that raises has its exception
  // listed as a problem of that record; the scan goes on.
  virtual EnvelopeSourceRef pumpEnvelopeSource();
  // Segments of the read-ahead ring the scan reads through. The records of a segment are
  // decoded on the workers while the command's thread judges earlier ones; a longer ring
  // keeps the workers busy through the hooks' slow stretches, for its memory.
  virtual unsigned readAheadSegments() const;
  virtual void scanEnvelopeJob(SourcePackageJob& job);
  virtual void scanEncounteredContentPackage(ContentPackage& record);
  virtual void scanEncounteredDataPackage(DataPackage& record);
  virtual void scanEncounteredListPackage(ListPackage& record) { (void)record; }
  virtual void scanEncounteredFilePackage(FilePackage& record);
  virtual void scanEncounteredDirectoryPackage(DirectoryPackage& record);
  virtual void scanEncounteredSessionPackage(SessionPackage& record);
  virtual void scanEncounteredFillEnvelope() {}

  // Hash batches: entries of regular data records, checked (or entered) in slot order.
  struct HashEntry {
    uint64_t checksum;
    uint32_t number;
  };
  // The base enters the entry into the hash (the hash must be open for writing).
  virtual void addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash);
  void addEntryToHashBatch(const HashEntry& entry);
  virtual size_t optimalHashBatchSize() const;

  // The file phase's check of one file record (on a worker thread; the base checks that
  // the data lengths of each fork add up to the fork's length).
  virtual void checkForksInFilePackage(const FilePackage& record);
  // Whether the file phase may take the base check's answer from what the scan kept of
  // each file record (the base hook scanEncounteredFilePackage keeps it), reading again
  // only the records it cannot judge that way. A command whose file check needs more
  // than the base's answers false, and the phase reads every file record.
  virtual bool checksFilesFromScan() const { return true; }
  // Whether the workers collect what each file record names (referencesOfFile) for the
  // record hooks, which take it with takeScannedFileReferences().
  virtual bool collectsFileReferences() const { return false; }
  // In scanEncounteredFilePackage, with collectsFileReferences: the references the
  // workers collected for the record in hand, taken away; none when they could not.
  std::optional<std::vector<uint32_t>> takeScannedFileReferences();
  // A fork whose data does not add up; the base raises "incorrect file length".
  virtual void repairFilePackage(const FilePackage& record, const std::map<size_t, int64_t>& correctForkLengths);

  // Reference checks: whether a record refers only to assigned records of the class it
  // expects (0 and the reserved numbers from 0xFFFFFF01 stand for no record). The record
  // hooks raise "invalid record reference(s)" for the first that does not.
  bool verifyPackageReference(uint32_t number, int expectedClass) const;
  // Whether the record hooks check references against the package index as it stands;
  // a command that builds the index during the scan cannot (records may refer forward).
  virtual bool checksReferencesDuringScan() const { return true; }
  void verifyFileReferences(const FilePackage& record) const;
  void verifyDirectoryReferences(const DirectoryPackage& record) const;

  // A hard link whose target is missing or has other forks; the base raises "hard link
  // mismatch".
  virtual void repairHardLink(const FilePackage& link, const FilePackage* target);

  // Lists a problem (thread-safe); the first one is raised at the end of its phase.
  void noteProblem(const KLException& exception, uint64_t position, uint64_t length, uint32_t number);
  // Raises the first problem listed, if any, after logging the list.
  virtual void raiseFirstProblem();
  // Logs the list of problems found so far under "Data problems found"; the first one,
  // when there is one.
  std::optional<KLException> logProblems();

  // A run of unreadable envelopes ends (at the next envelope that reads, or at the end
  // of the data file); the base lists it as a problem. On the command's thread.
  virtual void damagedStretchFound(const Problem& stretch);
  // The archive whose data file the scan reads (the command's own by default).
  virtual std::shared_ptr<RepositoryPackage> sourceRepository() const { return repository(); }

  uint64_t envelopePosition() const { return envelopePosition_; }
  const std::shared_ptr<SourcePackageJob>& packageJob() const { return packageJob_; }
  const std::shared_ptr<IndexCommandStatus>& diagStatus() const { return diagStatus_; }
  void setDiagStatus(std::shared_ptr<IndexCommandStatus> status) { diagStatus_ = std::move(status); }
  bool useAutoRepair() const { return useAutoRepair_; }
  void setUseAutoRepair(bool on) { useAutoRepair_ = on; }

  // Per layer (session number): the session record found and the folder records of it.
  struct SessionInfo {
    uint32_t sessionPackageNumber = 0;
    uint64_t directoryCount = 0;
    uint32_t firstDirectory = 0;
  };
  const std::map<uint32_t, SessionInfo>& sessionInfo() const { return sessionInfo_; }
  uint64_t dataLengthOf(uint32_t number) const;
  uint64_t filePackageCount() const { return filePackageCount_; }

  // The holes the scan steps over (position -> length). prepare() takes them from the
  // open archive's free-space map; a command that opens the map empty gives them from
  // the map as it was before.
  using HoleMap = std::map<uint64_t, uint64_t>;
  virtual void collectHoles();
  const HoleMap& scanHoles() const { return holes_; }
  void setScanHoles(HoleMap holes) { holes_ = std::move(holes); }

 private:
  uint64_t pastHoles(uint64_t position) const;
  void packagePump(const EnvelopeSourceRef& source);
  uint64_t stepOverDamage(const EnvelopeSourceRef& source, uint64_t position, uint64_t end);
  static bool mayStartEnvelope(uint32_t word, uint64_t maxContentLength);
  static bool mayReadFarAhead(EnvelopeSource& source, uint64_t position);
  void takeJob(const std::shared_ptr<SourcePackageJob>& job);
  void closeDamagedStretch(uint64_t end);
  void sortAndProcessHashBatch();
  void nameDamagedRecords();
  // The file numbers whose forks the scan's summaries show to add up (hard links noted
  // in `hardLinks`) are taken off `files`; what is left must be read.
  std::vector<PackageSource::BatchEntry> filesToRead(const BigPackageSet& files, std::vector<uint32_t>& hardLinks,
                                                     CommandStatus& status);
  void checkHardLinks(const std::vector<uint32_t>& links);
  void checkHardLink(const FilePackage& link);
  void stopOnFailure(const std::exception& failure);

  std::shared_ptr<IndexCommandStatus> diagStatus_;
  bool useAutoRepair_ = false;
  uint64_t packageCount_ = 0;
  uint64_t dataBlockCount_ = 0;
  uint64_t filePackageCount_ = 0;
  uint64_t directoryPackageCount_ = 0;
  uint64_t sessionPackageCount_ = 0;
  std::map<uint32_t, SessionInfo> sessionInfo_;
  std::unordered_map<uint32_t, uint64_t> dataSizes_;

  // Holes of the free-space map: position -> length.
  HoleMap holes_;

  // Scan state (envelopeScan only).
  std::shared_ptr<WBSequentialJobSupervisor> packageJobSupervisor_;
  std::shared_ptr<SourcePackageJob> packageJob_;
  uint64_t envelopePosition_ = 0;
  std::atomic<uint64_t> envelopeEOF_{0};
  std::optional<KLException> pumpFailure_;  // written by the pump, read after joining it
  std::optional<Problem> damagedStretch_;   // the unreadable run being crossed

  std::vector<HashEntry> hashBatch_;
  size_t hashBatchSize_ = 0;

  // The file records met by the scan, for the file phase; the summary of the record in
  // hand while its hooks run.
  ScannedFileForks scannedFiles_;
  const ScannedFileForks::Summary* fileSummary_ = nullptr;
  std::vector<uint32_t>* fileReferences_ = nullptr;

  mutable std::mutex problemsMutex_;
  std::vector<Problem> problems_;  // the first kListedProblemLimit
  uint64_t problemCount_ = 0;
  std::optional<KLException> firstProblem_;
};

}  // namespace kavrell
