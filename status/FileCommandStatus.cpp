/*
 * Publishes the item count, duplicate share and estimate progress of file work. Setting a total
 * and adding work both end in showEstimateProgress, which compares the two under estimateLock_.
 * The count and the share are atomics outside that lock, and the count enters the report only in
 * willReportStatus.
 */
#include "status/FileCommandStatus.h"

namespace kavrell {

std::shared_ptr<FileCommandStatus> FileCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                           const std::string& description) {
  return make(std::move(monitor), description, description);
}

std::shared_ptr<FileCommandStatus> FileCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                           const std::string& description, const std::string& verb) {
  auto status = makeStatus<FileCommandStatus>(description, std::move(monitor));
  status->setItemVerb(verb);
  return status;
}

void FileCommandStatus::setItemCount(int64_t count) {
  itemCount_.store(count, std::memory_order_relaxed);
  markChanged();
}

void FileCommandStatus::setPercentDuplicate(uint64_t percent) {
  if (percent > 100) return;
  // The exchange makes a repeated value silent, and so is a first 0, the starting value.
  if (percentDuplicate_.exchange(percent) != percent) setStatusValue("dup", percent);
}

void FileCommandStatus::setEstimate(int64_t total) {
  std::lock_guard<std::mutex> guard(estimateLock_);
  estimateTotal_ = total;
  setProgressMinMax(0, total);
  // Cleared before showing, so a new total that is still too small can turn the range
  // indeterminate again. Work already added is kept.
  estimateExceeded_ = false;
  showEstimateProgress();
}

void FileCommandStatus::incrementEstimateProgress(int64_t amount) {
  std::lock_guard<std::mutex> guard(estimateLock_);
  estimateValue_ += amount;
  showEstimateProgress();
}

bool FileCommandStatus::estimateExceeded() const {
  std::lock_guard<std::mutex> guard(estimateLock_);
  return estimateExceeded_;
}

void FileCommandStatus::showEstimateProgress() {
  // Without a total the work still adds up, ready for a later setEstimate.
  if (estimateTotal_ == 0) return;
  if (estimateValue_ <= estimateTotal_) {
    setProgressLongLong(estimateValue_);
  } else if (!estimateExceeded_) {
    setProgressIndeterminate();
    estimateExceeded_ = true;
  }
}

void FileCommandStatus::willReportStatus(PlistDictionary& status) {
  ItemCommandStatus::willReportStatus(status);
  if (int64_t items = itemCount(); items != 0) status["items"] = items;
}

}  // namespace kavrell
