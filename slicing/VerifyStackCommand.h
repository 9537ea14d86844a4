// VerifyStackCommand ("auditstack"): checks a stack against its archive without changing
// either. Level 0 inspects the container: the slices pair with the archive's layers, no
// metadata record lies in two slices, every slice's part files are there; level 1 also
// reads every metadata record of the stack and compares it with the archive's record of
// the same number; level 2 does the same for the data records, where the container
// allows it (a container that does not is audited at level 1, with a Caution line). The
// first problem found ends the run; what each phase checked is logged.
//
// Threads: the setters may be called from any thread before the run; execute() runs on
// the command's thread. Agreement checks run on a concurrent queue, and record batches
// are compared on the container's batch queue and the archive's workers: the counters are
// atomic, and the first failure of a background block is kept and raised on the
// command's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commands/StackCommand.h"
#include "slicing/Slicer.h"

namespace kavrell {

class DispatchGroup;
class IndexCommandStatus;
class PackageSource;
class SliceRecordDecoder;
class SourceEnvelope;

class VerifyStackCommand : public StackCommand, public VerifyStackCommandSettings {
 public:
  static constexpr const char* kCommandName = "auditstack";
  static constexpr const char* kClassName = "VerifyStackCommand";
  static constexpr const char* kNeedsUpgrade = "requires archive upgrade";
  static constexpr const char* kUnreadableSlices = "stack has slice folders that cannot be read";
  static constexpr const char* kFullVerifyUnsupported = "Full data verification is not supported by this stack container";
  // Shared read access.
  static constexpr uint64_t kPreparationMode = 0x2142A00041;

  enum Level : int32_t { kInspectContainer = 0, kAuditStructure = 1, kVerifyData = 2 };

  struct Private {};
  explicit VerifyStackCommand(Private);
  ~VerifyStackCommand() override;
  static std::shared_ptr<VerifyStackCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (VerifyStackCommandMessaging) ----
  void setVerificationLevel(int32_t level) override { verificationLevel_.store(level); }
  int32_t verificationLevel() const { return verificationLevel_.load(); }

  // Tests: a block run inside every agreement check before it starts, and one run after
  // each wait step that found the checks still running (before the cancel checkpoint).
  void setAgreementCheckHook(std::function<void()> hook) { agreementCheckHook_ = std::move(hook); }
  void setAgreementWaitHook(std::function<void()> hook) { agreementWaitHook_ = std::move(hook); }

  // ---- Overrides ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override { return kPreparationMode; }
  void execute() override;

  // Compares one batch of stack records of one type with the archive's records of the
  // same numbers and counts them; numbers the archive does not use are counted only.
  void verifyPackages(const std::vector<uint32_t>& numbers, int type,
                      const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes);

 private:
  void openArchive();
  void openStack();
  void refuseUnreadableSlices() const;
  void refuseBrokenSlices() const;
  void checkAgreement();
  void waitForAgreementChecks(const DispatchGroup& group);
  void reportDisagreement(const std::vector<SliceGroup::Ref>& disagreeing);
  void checkSeparation();
  int32_t effectiveLevel();
  void auditPhase(int32_t phase, int32_t level);
  void auditSlice(int32_t phase, int32_t level, const Slice::Ref& slice, long position);
  void readSliceRecords(const Slice::Ref& slice, const std::vector<SlicePart::Ref>& parts);
  void logPhaseDone(int32_t phase, size_t sliceCount);
  void resetCounters();
  void endContainerSession();
  // Raises when the archive's record of the number differs from the stack's.
  void compareWithArchive(PackageSource& source, uint32_t number, int type, SourceEnvelope& stackedEnvelope);

  std::atomic<int32_t> verificationLevel_{kInspectContainer};
  std::shared_ptr<StackState> containerState_;
  Slicer::Ref slicer_;
  std::shared_ptr<IndexCommandStatus> verifyStatus_;
  std::unique_ptr<SliceRecordDecoder> decoder_;
  std::atomic<uint64_t> verifiedSize_{0};
  std::atomic<uint64_t> verifiedCount_{0};
  std::atomic<uint64_t> fileCount_{0};
  std::atomic<uint64_t> folderCount_{0};
  std::function<void()> agreementCheckHook_;
  std::function<void()> agreementWaitHook_;
  bool sessionBegun_ = false;
};

}  // namespace kavrell
