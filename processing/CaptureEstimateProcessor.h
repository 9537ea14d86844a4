// CaptureEstimateProcessor: walks the folders a capture would read and adds up the
// files, folders and bytes found, for the progress display of a capture. It
// runs on a thread of its own beside the capture and stops entering subfolders once
// the run switch leaves condition 1; folders the event history reports unchanged have
// their files counted but their subfolders are not entered (the capture will not read
// them either). The bytes are the files' lengths (holes included), which is what the
// capture reads and counts as its progress, not the blocks they take on the disk.
//
// Each processor adds its totals to its parent's when its folder is done, so the
// root's totals are complete when its walk returns (and cover only the folders walked
// when the estimate was stopped).
//
// Each folder's listing is offered to the capture (CaptureListingHandOff), which then
// need not list the folder again.
//
// Ownership and threads: as CatalogProcessor. The run switch is shared with the
// command's thread; the totals may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/DispatchConditionLock.h"
#include "processing/CaptureListingHandOff.h"
#include "processing/FileSystemHistoryProcessor.h"

namespace kavrell {

class CaptureEstimateProcessor : public FileSystemHistoryProcessor {
 public:
  // The condition of the run switch while the estimate may go on.
  static constexpr long kRunning = 1;

  CaptureEstimateProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent);

  void processFile(const WBFileInfo::Ref& item) override;
  Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  void endProcess() override;

  // The processor's own switch when set, else the parent's (then kept). Without any
  // switch the estimate goes on until its walk ends.
  std::shared_ptr<ConditionLock> runLock();
  void setRunLock(std::shared_ptr<ConditionLock> lock) { runLock_ = std::move(lock); }

  // Where the listings read are offered to the capture (the parent's when not set here).
  std::shared_ptr<CaptureListingHandOff> listingHandOff();
  void setListingHandOff(std::shared_ptr<CaptureListingHandOff> handOff) { listingHandOff_ = std::move(handOff); }

  // Whether items marked excluded from backups are left out, as the capture leaves them
  // out; the subfolders' processors take it over.
  void setHonorsBackupExclusions(bool honors) { honorsBackupExclusions_ = honors; }

  int64_t accumulatedSize() const { return accumulatedSize_.load(std::memory_order_relaxed); }
  uint64_t fileCount() const { return fileCount_.load(std::memory_order_relaxed); }
  uint64_t folderCount() const { return folderCount_.load(std::memory_order_relaxed); }

  std::string generalProblemMessage() const override { return "Estimate issues"; }
  std::string generalProblemLineKey() const override { return "CapEstimate.general"; }
  // Problems of the estimate are minutiae.
  RootPathLogDefinition generalProblemLogDefinition() override;

 protected:
  // Listed like the capture lists: at any depth, without touching the folders' access times.
  bool walksByDescriptor() const override { return true; }
  // Reads the listing itself and offers it to the capture.
  void readListingThroughDescriptor() override;

 private:
  std::shared_ptr<CaptureEstimateProcessor> estimateParent() const;
  bool excludedFromBackup(const WBFileInfo& item) const;

  std::atomic<int64_t> accumulatedSize_{0};
  std::atomic<uint64_t> fileCount_{0};
  std::atomic<uint64_t> folderCount_{0};
  std::shared_ptr<ConditionLock> runLock_;
  std::shared_ptr<CaptureListingHandOff> listingHandOff_;
  bool honorsBackupExclusions_ = false;
};

}  // namespace kavrell
