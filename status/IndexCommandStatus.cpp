/*
 * Keeps one counter per package type and puts selected ones into the report. The setters change a
 * counter under statusLock_ and then mark the status changed; willReportStatus later walks
 * kPublishedCounts and adds the counts that are not zero.
 */
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {
// The published counters: package type and key.
constexpr std::pair<unsigned, const char*> kPublishedCounts[] = {
    {1, "varnia"}, {3, "files"}, {4, "folders"}, {6, "layers"}};
}  // namespace

std::shared_ptr<IndexCommandStatus> IndexCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                             const std::string& description) {
  return makeStatus<IndexCommandStatus>(description, std::move(monitor));
}

void IndexCommandStatus::setPackageCount(uint64_t count, unsigned type) {
  // The type is the array index, so 7 and above must stop here.
  if (type >= kPackageTypeCount) return;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    packageCounts_[type] = count;
  }
  markChanged();
}

void IndexCommandStatus::advancePackageCount(uint64_t amount, unsigned type) {
  // A zero amount returns early, so it does not mark the status changed.
  if (amount == 0 || type >= kPackageTypeCount) return;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    packageCounts_[type] += amount;
  }
  markChanged();
}

uint64_t IndexCommandStatus::packageCount(unsigned type) const {
  // An unknown type reads as 0, just like a counter that was never raised.
  if (type >= kPackageTypeCount) return 0;
  std::lock_guard<std::mutex> lock(statusLock_);
  return packageCounts_[type];
}

void IndexCommandStatus::willReportStatus(PlistDictionary& status) {
  CommandStatus::willReportStatus(status);
  for (const auto& [type, key] : kPublishedCounts)
    if (packageCounts_[type] != 0) status[key] = packageCounts_[type];
}

}  // namespace kavrell
