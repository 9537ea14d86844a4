/*
 * Tallies one folder per processor and sums the tallies up the parent chain. While a folder is
 * walked, its files go into its own counters; when the folder ends, the counters are added to the
 * parent's. A subfolder is walked only if it gets a child processor, and without one it adds
 * nothing, not even to the folder count. The run switch and the listing hand-off are looked up
 * through the parents and kept once found.
 */
#include "processing/CaptureEstimateProcessor.h"

#include "foundation/Logr.h"
#include "processing/ItemAttributeNames.h"

namespace kavrell {

CaptureEstimateProcessor::CaptureEstimateProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent)
    : FileSystemHistoryProcessor(std::move(directory), parent) {}

std::shared_ptr<CaptureEstimateProcessor> CaptureEstimateProcessor::estimateParent() const {
  // Null at the root and also under a parent of another type, so the lookups and the summing stop
  // there.
  return std::dynamic_pointer_cast<CaptureEstimateProcessor>(parentProcessor());
}

std::shared_ptr<ConditionLock> CaptureEstimateProcessor::runLock() {
  if (!runLock_) {
    if (auto parent = estimateParent()) runLock_ = parent->runLock();
  }
  return runLock_;
}

std::shared_ptr<CaptureListingHandOff> CaptureEstimateProcessor::listingHandOff() {
  if (!listingHandOff_) {
    if (auto parent = estimateParent()) listingHandOff_ = parent->listingHandOff();
  }
  return listingHandOff_;
}

void CaptureEstimateProcessor::readListingThroughDescriptor() {
  auto handOff = listingHandOff();
  if (!handOff || !handOff->isOpen() || directory()->isListingRead())
    return FileSystemHistoryProcessor::readListingThroughDescriptor();
  const auto folder = CaptureListingHandOff::folderOf(directoryDescriptor());
  // Without a folder identity there is nothing to offer the listing under, so the base class reads
  // it.
  if (!folder) return FileSystemHistoryProcessor::readListingThroughDescriptor();
  WBDirectory::Listing listing = WBDirectory::readEntries(directoryDescriptor(), *directory()->pathObject());
  handOff->offer(*folder, listing);
  directory()->adoptListing(listing);
}

// The exclusion is looked up only for the few items whose attribute names show it.
bool CaptureEstimateProcessor::excludedFromBackup(const WBFileInfo& item) const {
  if (!honorsBackupExclusions_) return false;
  if (!ItemAttributeNames::of(*this, item).mayHave(ItemAttributeNames::kExcludedFromBackup)) return false;
  return item.isExcludedFromBackup();
}

void CaptureEstimateProcessor::processFile(const WBFileInfo::Ref& item) {
  if (excludedFromBackup(*item)) return;
  // Relaxed order keeps each counter exact but not the counters in step: another thread may see a
  // file counted before its bytes.
  fileCount_.fetch_add(1, std::memory_order_relaxed);
  // A link's text is no file data: neither the estimate nor the capture counts it.
  if (auto file = item->asRegularFile(); file && !item->asSymbolicLink()) {
    accumulatedSize_.fetch_add(static_cast<int64_t>(file->logicalSize()), std::memory_order_relaxed);
  }
}

CatalogProcessor::Ref CaptureEstimateProcessor::catalogProcessorForSubdirectory(
    const std::shared_ptr<WBDirectory>& directory) {
  if (auto delegate = this->delegate(); delegate && delegate->canceled()) return nullptr;
  if (auto lock = runLock(); lock && lock->condition() != kRunning) return nullptr;
  // This asks about the present folder, not the subfolder passed in.
  if (contentAssumedStable()) return nullptr;
  if (excludedFromBackup(*directory)) return nullptr;
  auto child = make<CaptureEstimateProcessor>(directory, shared_from_this());
  // Unlike the run switch, this flag has no lookup through the parent, so it must be copied here
  // or excluded items would be counted further down.
  child->setHonorsBackupExclusions(honorsBackupExclusions_);
  child->setListingHandOff(listingHandOff());
  return child;
}

void CaptureEstimateProcessor::endProcess() {
  // The folder counts itself before passing its totals on: a leaf with files of 10 and 20 bytes
  // adds 30 bytes, 2 files and 1 folder to its parent.
  folderCount_.fetch_add(1, std::memory_order_relaxed);
  if (auto parent = estimateParent()) {
    parent->accumulatedSize_.fetch_add(accumulatedSize(), std::memory_order_relaxed);
    parent->fileCount_.fetch_add(fileCount(), std::memory_order_relaxed);
    parent->folderCount_.fetch_add(folderCount(), std::memory_order_relaxed);
  }
}

RootPathLogDefinition CaptureEstimateProcessor::generalProblemLogDefinition() {
  RootPathLogDefinition definition = FileSystemHistoryProcessor::generalProblemLogDefinition();
  definition.setClassification(kLogMinutia);
  return definition;
}

}  // namespace kavrell
