/*
 * Keeps what the processors of one walk share. Hard-link groups sit in two maps under the same
 * package number: the path for each registered group, and a descriptor-based place only where one
 * was given. The mutex guards just the replaced-item count and its log heading; the maps and the
 * queue pointer have no lock.
 */
#include "processing/RestoreContext.h"

#include "status/FileCommandStatus.h"
#include "foundation/Logr.h"
#include "catalog/metadata/IconPackageCache.h"
#include "catalog/layer/CaptureStatistics.h"
#include "processing/RestoreWriteQueue.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

RestoreContext::~RestoreContext() = default;

void RestoreContext::startStats() { restoreStats_ = std::make_shared<CaptureStatistics>(); }

void RestoreContext::createStatusReporters() {
  // Without a command the reporter is still made, with a null monitor.
  std::shared_ptr<CommandStatusMonitoring> monitor = command() ? command()->statusMonitor() : nullptr;
  restoreStatus_ = FileCommandStatus::make(std::move(monitor), "Restoring");
  if (repository()) restoreStatus_->setLocalIconCache(repository()->iconCache());
}

const std::shared_ptr<RestoreWriteQueue>& RestoreContext::writeQueue() {
  if (!writeQueue_) writeQueue_ = std::make_shared<RestoreWriteQueue>();
  return writeQueue_;
}

std::optional<std::string> RestoreContext::pathToHardLinkForPackageNumber(uint32_t packageNumber) const {
  auto found = hardLinkRegistry_.find(packageNumber);
  if (found == hardLinkRegistry_.end()) return std::nullopt;
  return found->second;
}

void RestoreContext::registerHardLinkPath(const std::string& path, uint32_t packageNumber) {
  hardLinkRegistry_[packageNumber] = path;
  // Drops the place of an earlier registration: if group 7 had one and is now registered by path
  // alone, a lookup must not return the old file.
  hardLinkPlaces_.erase(packageNumber);
}

void RestoreContext::registerHardLinkPlace(const std::string& path, uint32_t packageNumber, HardLinkPlace place) {
  hardLinkRegistry_[packageNumber] = path;
  hardLinkPlaces_[packageNumber] = std::move(place);
}

std::optional<RestoreContext::HardLinkPlace> RestoreContext::hardLinkPlaceForPackageNumber(uint32_t packageNumber) const {
  auto found = hardLinkPlaces_.find(packageNumber);
  if (found == hardLinkPlaces_.end()) return std::nullopt;
  return found->second;
}

void RestoreContext::noteReplacedItem(const std::string& path) {
  std::lock_guard<std::mutex> guard(replacedLock_);
  // Created under the lock, so threads arriving together share one heading.
  if (!replacedLine_) replacedLine_ = Logr::log(kLogCaution, nullptr, "Existing items replaced by recalled items");
  Logr::log(kLogDetails, replacedLine_, path);
  ++replacedItems_;
}

uint64_t RestoreContext::replacedItems() const {
  std::lock_guard<std::mutex> guard(replacedLock_);
  return replacedItems_;
}

RecallContext::~RecallContext() = default;

void RecallContext::createStatusReporters() {
  // Must come first: it creates the reporter dereferenced below.
  RestoreContext::createStatusReporters();
  restoreStatus_->setItemVerb("Recalling");
  restoreStatus_->setTaskDescription("Recalling");
}

}  // namespace kavrell
