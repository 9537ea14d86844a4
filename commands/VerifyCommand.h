// VerifyCommand: the command "verify". Reads an archive with every component read-only
// and checks that what the indexes say agrees with the records of the data file: each
// record's position and class in the package index, each data record's checksum in the
// data hash (or in its pending list), the counts of hash entries, records and layers,
// the lengths of every file's forks, and the folder and session records of each layer.
// The whole data file is scanned even when damage is met; every problem is listed and
// the first one ends the command. A run without problems records the verification in
// the archive's status; any failure is recorded there too (as the need of a repair when
// it is damage).
//
// Threads: as every command; the checks run on the command's thread, except the file
// phase's per-record checks, which the engine runs on workers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "commands/DiagnosticCommand.h"

namespace kavrell {

class VerifyCommand : public DiagnosticCommand {
 public:
  static constexpr const char* kCommandName = "verify";
  static constexpr const char* kClassName = "VerifyCommand";
  // Read, must-be-mended reported rather than mended, every component read-only; the
  // data hash with its cache of entries not yet in the table (they count as entries),
  // the free-space map with its position tree, whose holes the scan steps over, and the
  // layers read.
  static constexpr uint64_t kPreparationMode = 0x112A14541;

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
  void scanEncounteredContentPackage(ContentPackage& record) override;
  void scanEncounteredDataPackage(DataPackage& record) override;
  void addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) override;
  void processHash() override;
  void processPackageIndex() override;
  void buildSessions() override;
  void processSessions() override;

 private:
  void readUnhashedPackages();

  std::unordered_set<uint32_t> unhashedPackages_;
};

}  // namespace kavrell
