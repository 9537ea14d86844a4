/*
 * Works out where a combine item lies in time by searching the layer trees for its identifier and
 * walking the subtree found there. The set of layer indexes comes first, and its lowest and
 * highest members pick the layers to scan for dates and statistics. A scan leaves its earliest and
 * latest date in fields that hold one layer at a time, so the date methods copy what they need
 * right after it. Ordering goes by layer spans and turns to dates only when the spans decide
 * nothing. The sequence check sorts with that order and then tests neighbours for overlap.
 */
#include "commands/CombineItem.h"

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "foundation/KLException.h"
#include "repository/package/RepositoryPackage.h"
#include "status/CommandStatusMonitoring.h"

namespace kavrell {

namespace {

std::shared_ptr<DisplayInfo> displayInfoOf(const std::shared_ptr<Metadata>& metadata) {
  return metadata ? metadata->displayInfo() : nullptr;
}

// -1, 0 or 1; a missing date compares as the same as any date.
int compareDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  // This makes "same" non-transitive: with dates 1, none and 2, the first equals the second and
  // the second the third, yet the first is less than the third.
  if (!a || !b || *a == *b) return 0;
  return *a < *b ? -1 : 1;
}

}  // namespace

CombineItem::CombineItem(FullyQualifiedIdentifierRef identifier, const std::shared_ptr<RepositoryPackage>& repository,
                         const std::shared_ptr<CommandStatusMonitoring>& statusMonitor)
    : repository_(repository), statusMonitor_(statusMonitor), fqID_(std::move(identifier)) {}

std::shared_ptr<LayerSet> CombineItem::layerSet() const {
  auto repository = repository_.lock();
  return repository ? repository->layerSet() : nullptr;
}

std::shared_ptr<const VolumeIdentifier> CombineItem::volumeID() const {
  const PlistArray identifiers = fqID_->identifiers();
  // An owner's identifier has one element and stops here.
  if (identifiers.size() < 2 || !identifiers[1].object()) return nullptr;
  return std::dynamic_pointer_cast<const VolumeIdentifier>(*identifiers[1].object());
}

uint32_t CombineItem::clientSerialNumber() const {
  const PlistArray identifiers = fqID_->identifiers();
  if (identifiers.empty() || !identifiers[0].object()) return 0;
  auto client = std::dynamic_pointer_cast<const ClientIdentifier>(*identifiers[0].object());
  return client ? client->serialNumber() : 0;
}

const std::set<size_t>& CombineItem::layerIndexes() {
  // The optional tells "not asked yet" from "in no layer": an empty set is a kept answer and is
  // not searched for again.
  if (!layerIndexes_) {
    std::set<size_t> indexes;
    if (auto layers = layerSet()) {
      // The test comes before the decrement, so the unsigned index never wraps inside the body: a
      // count of 3 gives 2, 1, 0.
      for (size_t n = layers->count(); n-- > 0;) {
        if (layers->layerAtIndex(n)->layerRoot()->nodeIdentifiedBy(fqID_)) indexes.insert(n);
      }
    }
    layerIndexes_ = std::move(indexes);
  }
  return *layerIndexes_;
}

void CombineItem::raiseNotInAnyLayer() const {
  throw KLException(KLException::Syntax, "No layer holds " + fqID_->description())
      .setDetail(PlistValue(fqID_->description()), "Item")
      .setSoft(true);
}

size_t CombineItem::firstLayerIndex() {
  if (!holdsItem()) raiseNotInAnyLayer();
  // The set is ascending, so its first member is the lowest layer. The check above matters because
  // an empty set has no member to dereference.
  return *layerIndexes().begin();
}

size_t CombineItem::lastLayerIndex() {
  if (!holdsItem()) raiseNotInAnyLayer();
  return *layerIndexes().rbegin();
}

std::optional<PlistDate> CombineItem::firstCaptureDate() {
  // A separate flag is needed because "no date" is a valid answer that must be remembered too.
  if (!firstDateKnown_) {
    scanCaptureDatesInLayer(firstLayerIndex());
    firstCaptureDate_ = earliestCaptureDateInLayer_;
    firstDateKnown_ = true;
  }
  return firstCaptureDate_;
}

std::optional<PlistDate> CombineItem::lastCaptureDate() {
  if (!lastDateKnown_) {
    // For an item in a single layer this scan returns early if firstCaptureDate() ran just before,
    // so one walk serves both dates.
    scanCaptureDatesInLayer(lastLayerIndex());
    lastCaptureDate_ = latestCaptureDateInLayer_;
    lastDateKnown_ = true;
  }
  return lastCaptureDate_;
}

std::shared_ptr<const SessionStatistics> CombineItem::lastSessionStats() {
  const size_t last = lastLayerIndex();
  // Statistics are kept per layer, unlike the dates, so they survive a later scan of the first
  // layer.
  if (scannedLayerStats_.count(last) == 0) scanCaptureDatesInLayer(last);
  return scannedLayerStats_.at(last);
}

void CombineItem::scanCaptureDatesInLayer(size_t layerIndex) {
  // The field starts at -1, which equals no layer index, so the first call does scan.
  if (int64_t(layerIndex) == scannedLayerIndex_) return;
  if (auto monitor = statusMonitor_.lock())
    monitor->setStatusWithDescription("Sorting items in layer " + std::to_string(layerIndex + 1));
  earliestCaptureDateInLayer_.reset();
  latestCaptureDateInLayer_.reset();
  scannedLayerIndex_ = int64_t(layerIndex);
  auto stats = std::make_shared<SessionStatistics>();
  auto layers = layerSet();
  if (!layers) throw KLException(KLException::Bug, "combine item without an open archive");
  auto node = layers->layerAtIndex(layerIndex)->layerRoot()->nodeIdentifiedBy(fqID_);
  // The walk starts as visible: hidden ancestors of the item's node are not looked at, only the
  // node and what lies below it.
  if (node) scanCaptureDatesInContainer(node, true, *stats);
  scannedLayerStats_[layerIndex] = stats;
}

void CombineItem::takeDate(const std::optional<PlistDate>& date) {
  if (!date) return;
  // Both tests run for each date, so the first one becomes earliest and latest at once. Dates 5,
  // 3, 9 leave 3 and 9.
  if (!earliestCaptureDateInLayer_ || *date < *earliestCaptureDateInLayer_) earliestCaptureDateInLayer_ = date;
  if (!latestCaptureDateInLayer_ || *latestCaptureDateInLayer_ < *date) latestCaptureDateInLayer_ = date;
}

void CombineItem::scanCaptureDatesInContainer(const std::shared_ptr<LayerNode>& node, bool visible,
                                              SessionStatistics& stats) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  if (!container) return;
  auto details = container->resolvedDetails();
  bool nodeVisible = false;
  bool childrenVisible = false;
  // A false visible is passed down and nothing below can turn it on again. A container without
  // details hides its subtree as well.
  if (visible && details && !details->isDeleted()) {
    nodeVisible = true;
    childrenVisible = true;
    if (auto display = displayInfoOf(details->metadata())) {
      if (display->isInvisible()) {
        nodeVisible = false;
        childrenVisible = false;
      } else {
        childrenVisible = !display->isPackage();
      }
    }
  }
  // Other containers add nothing of their own, but their children are still walked.
  if (details && details->isFromPackage()) {
    takeDate(details->captureDate());
    uint32_t fileEntries = 0;
    if (details->hasFiles()) {
      if (auto files = details->fileList()) {
        for (const auto& entry : files->unorderedNodes()) {
          auto file = std::dynamic_pointer_cast<LayerFileInfo>(entry);
          if (!file) continue;
          // Counted before the visibility test, so invisible files are part of the package count.
          ++fileEntries;
          takeDate(file->captureDate());
          auto display = displayInfoOf(file->metadata());
          if (nodeVisible && !(display && display->isInvisible())) {
            stats.setItemCount(stats.itemCount() + 1);
            stats.setFileCount(stats.fileCount() + 1);
          }
        }
      }
    }
    // A visible directory with 3 files, one of them invisible, adds 3 file packages and 1
    // directory package, but 2 files, 1 directory and 3 items.
    stats.setFilePackageCount(stats.filePackageCount() + fileEntries);
    stats.setDirectoryPackageCount(stats.directoryPackageCount() + 1);
    if (nodeVisible) {
      stats.setItemCount(stats.itemCount() + 1);
      stats.setDirectoryCount(stats.directoryCount() + 1);
      stats.setLogicalData(stats.logicalData() + details->aggregateSizeOfFiles());
    }
  }
  for (const auto& child : container->subnodes()->unorderedNodes()) scanCaptureDatesInContainer(child, childrenVisible, stats);
}

int CombineItem::quickOrderWithItem(CombineItem& other) {
  const auto first = int64_t(firstLayerIndex());
  const auto last = int64_t(lastLayerIndex());
  const auto otherFirst = int64_t(other.firstLayerIndex());
  const auto otherLast = int64_t(other.lastLayerIndex());
  if (first != otherFirst) return first < otherFirst ? -1 : 1;
  // From here both spans start in the same layer, and 0 remains only when both items lie wholly in
  // that one layer. Span 1-1 against 1-3 gives -1, and the reverse gives 1.
  if (first < otherLast) return -1;
  return last > otherFirst ? 1 : 0;
}

int CombineItem::compareOrderWithItem(CombineItem& other) {
  const int quick = quickOrderWithItem(other);
  if (quick != 0) return quick;
  return compareDates(lastCaptureDate(), other.lastCaptureDate());
}

bool CombineItem::overlapsSubsequentItem(CombineItem& next) {
  const size_t last = lastLayerIndex();
  const size_t nextFirst = next.firstLayerIndex();
  // Spans 0-3 and 2-4 overlap, 0-2 and 3-4 do not. Spans 0-2 and 2-4 meet in layer 2, where the
  // dates decide; equal or missing dates count as no overlap.
  if (last != nextFirst) return last > nextFirst;
  return compareDates(lastCaptureDate(), next.firstCaptureDate()) > 0;
}

int CombineItemsCheck(const std::vector<CombineItemRef>& items) {
  if (items.size() < 2) return 1;
  const uint64_t kind = items.front()->identifier()->length();
  const uint32_t owner = items.front()->clientSerialNumber();
  for (const auto& item : items) {
    const uint64_t length = item->identifier()->length();
    // Tested before the comparison of kinds, so an item of another level answers 2 even where 3
    // would fit as well.
    if (length != FullyQualifiedIdentifier::kClientLevel && length != FullyQualifiedIdentifier::kVolumeLevel) return 2;
    if (length != kind) return 3;
    if (kind == FullyQualifiedIdentifier::kVolumeLevel && item->clientSerialNumber() != owner) return 4;
  }
  return 0;
}

bool CombineItemsInSequence(std::vector<CombineItemRef>& items) {
  // An insertion sort: the order is not a strict weak ordering for items that always
  // overlap, which the standard sorts do not allow.
  for (size_t i = 1; i < items.size(); ++i) {
    // The swap carries the inserted item down with j. Stopping at 0 keeps items that compare the
    // same in their given order.
    for (size_t j = i; j > 0 && items[j - 1]->compareOrderWithItem(*items[j]) > 0; --j) std::swap(items[j - 1], items[j]);
  }
  // Written as i + 1 < size because size - 1 would wrap for an empty vector.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i]->overlapsSubsequentItem(*items[i + 1])) return false;
  }
  return true;
}

}  // namespace kavrell
