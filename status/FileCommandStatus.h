// FileCommandStatus: an item status for file work. Reports a byte rate per minute
// every 2 seconds, the item count ("items"), the share of duplicate data ("dup") and
// an estimate-driven progress: while the estimate value stays within the total it is the
// progress; once it passes the total the range becomes indeterminate until a new total.
// The estimate counts work, not bytes alone: every item weighs kEstimateBytesPerItem
// beside its bytes, so a tree of many small files moves the progress as steadily as a
// few large ones, and whoever sets a total of items and bytes advances the progress by
// the same measure (incrementEstimateItems for each item met, incrementEstimateProgress
// for its bytes).
//
// Threads: as CommandStatus; the estimate's total and progress are kept under one lock
// (a capture's estimate thread sets the total while the capture adds progress).
#pragma once

#include <mutex>

#include "status/ItemCommandStatus.h"

namespace kavrell {

class FileCommandStatus : public ItemCommandStatus {
 public:
  FileCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : ItemCommandStatus(key, std::move(monitor)) {
    setRateUpdateInterval(2);
  }

  static std::shared_ptr<FileCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                 const std::string& description);
  static std::shared_ptr<FileCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                 const std::string& description, const std::string& verb);

  void setItemCount(int64_t count);
  int64_t itemCount() const { return itemCount_.load(std::memory_order_relaxed); }
  // 0 to 100; larger values are ignored.
  void setPercentDuplicate(uint64_t percent);

  // What one item (file, link or folder) weighs in an estimate beside its bytes: finding,
  // judging and recording an item costs about as much as reading a block of this size.
  static constexpr int64_t kEstimateBytesPerItem = 4096;

  // A new total: the range becomes 0 to the total and the accumulated estimate value
  // is shown again.
  void setEstimate(int64_t total);
  // A total of so many items holding so many bytes.
  void setEstimate(int64_t items, int64_t bytes) { setEstimate(bytes + items * kEstimateBytesPerItem); }
  void incrementEstimateProgress(int64_t amount);
  void incrementEstimateItems(int64_t count) { incrementEstimateProgress(count * kEstimateBytesPerItem); }
  bool estimateExceeded() const;

 protected:
  void willReportStatus(PlistDictionary& status) override;

 private:
  // Under estimateLock_.
  void showEstimateProgress();

  std::atomic<int64_t> itemCount_{0};
  std::atomic<uint64_t> percentDuplicate_{0};
  mutable std::mutex estimateLock_;
  int64_t estimateTotal_ = 0;
  int64_t estimateValue_ = 0;
  bool estimateExceeded_ = false;
};

}  // namespace kavrell
