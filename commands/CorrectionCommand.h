// CorrectionCommand: the command "correction". Gives an archive's data file
// error-correction codes at a chosen level (inflate), or removes them (deflate, level 0).
//
// The change is made so that no failure or kill can leave the archive less protected than
// before: every stripe of the data file is first read through its present codes (damage
// they can mend is mended in the bytes read; damage beyond them stops the command), the
// page checksums and codes of the new level are written beside the present ones under
// staged names, and the archive's commit then moves them into place, removes the old ones
// and records the new level in the settings, all in one promotion journal. Until that
// journal is written the archive keeps its old codes and settings untouched; once it is,
// a failure leaves the staged files for the next open to move in. Removing codes from a
// data file whose codes had to mend damage is refused: the damage would stay unprotected.
//
// The archive's needs-repair and verify-warning marks are left as they were: new codes
// say nothing about whether the archive's records hold together.
//
// Threads: as every command; the work runs on the command's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/RepositoryCommand.h"

namespace kavrell {

class CorrectionCodeStaging;
class CorrectionCommandStatus;

class CorrectionCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "correction";
  static constexpr const char* kClassName = "CorrectionCommand";
  // Modify access without self-mending; only the data file, read.
  static constexpr uint64_t kPreparationMode = 0x100000004;
  // Data read per step without codes to stage (a multiple of every level's stripe).
  static constexpr uint64_t kPlainStepSize = 0x400000;

  struct Private {};
  explicit CorrectionCommand(Private);
  ~CorrectionCommand() override;
  static std::shared_ptr<CorrectionCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (CorrectionCommandMessaging) ----
  void setVersion(uint64_t version) { version_ = version; }
  uint64_t version() const { return version_; }
  void setConfigurationIndex(uint64_t index) { configurationIndex_ = index; }
  uint64_t configurationIndex() const { return configurationIndex_; }

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string humanReadableName() const override;
  std::string functionalDescriptionBrief(bool brief) const override;
  uint64_t preparationMode() const override { return kPreparationMode; }

 protected:
  void execute() override;

 private:
  void prepare();
  // Reads the data file through its present codes and stages the new ones.
  void recode();
  void readThrough(const WBFileContentRef& content, uint64_t length);
  // Records the level and commits the staged files with it.
  void finish();
  void stopOnFailure(const std::exception& failure);
  void setRedundantProgress(uint64_t position);

  uint64_t version_ = 0;
  uint64_t configurationIndex_ = 0;
  std::shared_ptr<CorrectionCommandStatus> correctionStatus_;
  std::unique_ptr<CorrectionCodeStaging> staging_;
};

}  // namespace kavrell
