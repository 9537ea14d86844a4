// VerifyCommand: the command "verify". Reads an archive with every component read-only
// and checks that what the indexes say agrees with the records of the data file: each
// record's position and class in the package index, each data record's checksum in the
// data hash (or in its pending list), the counts of hash entries, records and layers,
// the lengths of every file's forks, the free-space map's holes and their fill
// envelopes, and each layer: its folder tree and the set of
// records it refers to, rebuilt from the records, must be the stored ones. Names in the
// name indexes that belong to nothing, and records whose names the indexes lack, are
// logged only; a name index that could not be read whole fails the run (".IndexBad":
// no writer can rewrite it until a reindex).
// The whole data file is scanned even when damage is met; every problem is listed and
// the first one ends the command. Damage that the correction codes mended as the data
// was read, and code blocks that fail their own checksums, end an otherwise clean run
// with "problems encountered" and the archive marked for repair; so do pages that fail
// their page checksum while every record in them passes its own, and checksum or code
// files of a coded archive that are missing (a repair writes them again). A run without
// problems records the verification in the archive's status; any failure is recorded
// there too (as the need of a repair when it is damage).
//
// Threads: as every command; the checks run on the command's thread, except the file
// phase's per-record checks, which the engine runs on workers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "commands/DiagnosticCommand.h"
#include "commands/FreeSpaceCheck.h"
#include "commands/LayerReconstruction.h"
#include "commands/NameIndexCheck.h"
#include "repository/package/NegativeChecksumMap.h"

namespace kavrell {

class VerifyCommand : public DiagnosticCommand {
 public:
  static constexpr const char* kCommandName = "verify";
  static constexpr const char* kClassName = "VerifyCommand";
  // Read, must-be-mended reported rather than mended, every component read-only; the
  // data hash with its cache of entries not yet in the table (they count as entries)
  // and its negative map, the free-space map with its position tree, whose holes the scan steps over, and the
  // layers read.
  static constexpr uint64_t kPreparationMode = 0x112A14D41;

  struct Private {};
  explicit VerifyCommand(Private) {}
  static std::shared_ptr<VerifyCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  uint64_t preparationMode() const override { return kPreparationMode; }
  // A cancel ends the run as a null result.
  void cancelCheckpoint() override;

 protected:
  void prepare() override;
  void envelopeScan() override;
  void scanEncounteredContentPackage(ContentPackage& record) override;
  void scanEncounteredDataPackage(DataPackage& record) override;
  void scanEncounteredListPackage(ListPackage& record) override;
  void scanEncounteredFilePackage(FilePackage& record) override;
  // The layers are rebuilt from what each file record names, collected on the workers.
  bool collectsFileReferences() const override { return true; }
  void scanEncounteredDirectoryPackage(DirectoryPackage& record) override;
  void scanEncounteredSessionPackage(SessionPackage& record) override;
  // The scan steps over the map's holes, so a fill envelope it meets is one the map lacks.
  void scanEncounteredFillEnvelope() override;
  void addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) override;
  void processHash() override;
  void processPackageIndex() override;
  void buildSessions() override;
  void processSessions() override;
  // A name index not read whole fails the run; else the engine's finish, then what the
  // correction codes rebuilt, or code blocks found bad, end the run as "problems
  // encountered" with the archive marked for repair.
  void finish() override;

 private:
  void readUnhashedPackages();
  // The negative map must count its own bits right; a mapped one is compared as a whole
  // after the scan with a map rebuilt from the regular data records.
  void prepareNegativeMirror();
  void compareNegativeMap();
  // Checks every code block of the data file; the problem to end with when the codes
  // rebuilt pages during the run or code blocks are bad, else none.
  std::optional<KLException> correctionCodeProblems();
  // The problem to end with when pages failed their page checksum while the records in
  // them passed their own (the pages were kept), else none.
  std::optional<KLException> pageChecksumProblems();
  // The problem to end with when checksum or code files that the archive's settings call
  // for are missing (the data was read without them), else none.
  std::optional<KLException> missingCompanionProblems();
  static KLException problemsEncountered();

  // Compares one rebuilt layer with the stored layer of its session.
  void compareLayer(const LayerReconstruction::Layer& rebuilt);
  // Logs (without failing) a session record whose owners are not those of the layer's
  // folders, or that lacks an owner's icon.
  static void checkOwners(const LayerReconstruction::Layer& rebuilt, size_t position);

  std::unordered_set<uint32_t> unhashedPackages_;
  std::unique_ptr<LayerReconstruction> reconstruction_;
  std::unique_ptr<NameIndexCheck> nameCheck_;
  std::unique_ptr<FreeSpaceCheck> freeSpaceCheck_;
  NegativeChecksumMap::Ref negativeMirror_;
};

}  // namespace kavrell
