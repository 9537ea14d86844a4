// CascadeCommand ("cascade"): keeps a stack up to date with its archive. It lays the
// archive's layers beside the stack's slices, chooses the slice groups to transfer and
// hands each, in transfer order, to the steps that copy it into the stack (direction 0)
// or rebuild the archive's layers from it (direction 1, the revert). Around the copies it
// clears leftovers of abandoned transfers, stores the preferences snapshot and trims the
// stack; around a revert it restores the snapshot once newer layers come back. A revert
// commits each group it has restored, so a failure or a kill costs only the group under
// way.
//
// Threads: the setters may be called from any thread before the run; execute() runs on
// the command's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/StackCommand.h"
#include "repository/package/PreparationMode.h"
#include "slicing/CascadeSteps.h"
#include "slicing/Slicer.h"

namespace kavrell {

class CascadeCommand : public StackCommand, public CascadeCommandSettings {
 public:
  static constexpr const char* kCommandName = "cascade";
  static constexpr const char* kClassName = "CascadeCommand";
  static constexpr const char* kNotDeDuplicated = "data not de-duplicated; compact first";
  static constexpr const char* kNeedsUpgrade = "requires archive upgrade";
  // Opening words: modify access with every component prepared, or read-only transfer reads.
  static constexpr uint64_t kModifyMode = 0xE24C79E04;
  static constexpr uint64_t kReadMode = 0x102A00002;
  // A revert changes the data file in place group by group: self-mending, so that what a
  // failed or killed group wrote after the last committed group is undone at the next open.
  static constexpr uint64_t kRevertMode = kModifyMode | PreparationMode::kSelfMending;

  enum Direction : int32_t { kToStack = 0, kIntoArchive = 1 };

  struct Private {};
  explicit CascadeCommand(Private);
  ~CascadeCommand() override;
  static std::shared_ptr<CascadeCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (CascadeCommandMessaging) ----
  void setDirection(int32_t direction) { direction_.store(direction); }
  void setForced(bool forced) { force_.store(forced); }
  void setPostVerify(bool verify) override { postVerify_.store(verify); }
  int32_t direction() const { return direction_.load(); }

  // Steps of the caller's making in place of the slice engine's (tests).
  void setStepsMaker(CascadeStepsMaker maker) { stepsMaker_ = std::move(maker); }
  // The groups the last run chose, in transfer order (for the tool's report and tests).
  const std::vector<SliceGroup::Ref>& chosenGroups() const { return chosen_; }

  // ---- Overrides ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override;
  void execute() override;

 private:
  void openArchive();
  void openStack();
  bool archiveHasUnhashedData() const;
  bool copiesAnotherStack() const;
  void analyze();
  void cascade(CascadeSteps& steps);
  void revert(CascadeSteps& steps);
  // Makes the groups restored so far the archive's committed state.
  void commitRestoredGroup();
  void removeDetritus();
  void collatePackageSets();
  void commitPreferences();
  // Brings what the restore wrote so far to the disk (before a settings file is renamed).
  void syncRestoredRecords();
  void restorePreferences();
  // After a revert of the whole stack: every layer the stack holds that is still missing
  // from the archive (slice folders the state could not read, damaged slices, slices
  // whose previous slice is gone or whose shared data no slice holds), as the run's
  // final failure; none when every layer came back.
  std::optional<KLException> layersLeftInTheStack();
  std::unique_ptr<CascadeSteps> makeSteps();

  std::atomic<int32_t> direction_{kToStack};
  std::atomic<bool> force_{false};
  std::atomic<bool> postVerify_{false};
  uint64_t openingMode_ = kReadMode;  // decided before the archive opens
  CascadeStepsMaker stepsMaker_;
  std::shared_ptr<StackState> containerState_;
  StackContainer::Ref upstreamContainer_;
  std::shared_ptr<StackState> upstreamState_;
  Slicer::Ref slices_;
  std::vector<SliceGroup::Ref> chosen_;
  std::shared_ptr<SliceCommandStatus> transferStatus_;
  std::optional<KLException> leftInStack_;
};

}  // namespace kavrell
