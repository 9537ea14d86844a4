// MergeCommand: the walk that builds a merged layer's tree. It goes depth first through
// the composite of the run (newest state first) beside the baseline (every layer up to
// the run's end, without deleted items) and, when deleted items are kept, the deleted
// baseline. Each folder of the composite gets one new record: the composite's files, the
// files and subfolders it inherits from before the run (what the baseline shows that the
// run did not capture), its metadata, flags and size; the run's records of the folder are
// erased and the new record takes the number of the newest of them. Composite trees are
// released as the walk leaves them.
#include <memory>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/ItemPackageMetadata.h"
#include "catalog/layer/LayerCompositeDetails.h"
#include "catalog/layer/LayerCompositePlaceholderDetails.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPackagePlaceholderDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "commands/MergeCommand.h"
#include "foundation/KLException.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

namespace {

// Folder record copies: everything of the item and its identifier, new empty sets and
// size, no session number; the second keeps the package number too.
constexpr uint32_t kFolderCopyMask = 0xFB;
constexpr uint32_t kFolderCopyMaskWithNumber = 0xFF;
// File record copy under a new number.
constexpr uint32_t kFileCopyMask = 0x1FE;

[[noreturn]] void brokenInvariant(const char* function, int line, const char* text) {
  KLThrowAssert(function, "MergeCommand", __FILE__, line, "%s", text);
  throw KLException(KLException::Bug, text);  // not reached: the assertion raises
}

using LayerContainerNodeRef = std::shared_ptr<LayerContainerNode>;

// The doppelganger column of a composite node (none for a node no layer captured as a
// folder).
std::optional<LayerColumn> columnOf(const LayerContainerNodeRef& node) {
  if (!node->hasDetails()) return std::nullopt;
  auto details = node->details();
  if (auto placeholder = std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(details)) {
    return placeholder->doppelColumn();
  }
  if (auto composite = std::dynamic_pointer_cast<LayerCompositeDetails>(details)) {
    LayerColumn column;
    for (const auto& source : composite->sourceNodes()) column.push_back(source);
    if (column.empty()) brokenInvariant(__func__, __LINE__, "LayerCompositePlaceholderDetails missing doppelganger column");
    return column;
  }
  return std::nullopt;
}

LayerDetailsRef resolvedOf(const LayerContainerNodeRef& node) { return node ? node->resolvedDetails() : nullptr; }

LayerContainerNodeRef matchingChild(const LayerContainerNodeRef& parent, const LayerNodeRef& child) {
  if (!parent) return nullptr;
  return std::dynamic_pointer_cast<LayerContainerNode>(parent->subnodes()->nodeMatchingNode(child));
}

// What a folder adds to its parent's size: its own size unless it is deleted.
uint64_t shownSizeOf(const LayerContainerNodeRef& node) {
  if (node->isDeleted()) return 0;
  auto details = node->resolvedDetails();
  return details ? uint64_t(std::max<int64_t>(0, details->aggregateSize())) : 0;
}

// Folds a composite folder the walk is done with, and the layers' nodes it was made of,
// back into placeholders, and drops its children.
void releaseFolder(const LayerContainerNodeRef& node, const std::optional<LayerColumn>& column) {
  node->collapseDetails();
  if (column) {
    for (const auto& source : *column) {
      source->collapseSubNodeDetails();
      source->collapseDetails();
    }
  }
  node->removeAllNodes();
}

std::shared_ptr<DisplayInfo> displayInfoOf(const std::shared_ptr<Metadata>& metadata) {
  return metadata ? metadata->displayInfo() : nullptr;
}

}  // namespace

MergeCommand::CollapsedNode MergeCommand::collapseLayerNode(const LayerContainerNodeRef& node,
                                                            const LayerContainerNodeRef& baseline,
                                                            const LayerContainerNodeRef& deletedBaseline, bool visible) {
  const std::optional<LayerColumn> column = columnOf(node);
  LayerDetailsRef resolved = resolvedOf(node);
  resolvedOf(baseline);
  resolvedOf(deletedBaseline);

  bool itemVisible = visible;
  bool childrenVisible = visible;
  if (visible && resolved) {
    if (auto info = displayInfoOf(resolved->metadata())) {
      itemVisible = !info->isInvisible();
      childrenVisible = itemVisible && !info->isPackage();
    }
  }

  std::vector<LayerContainerNodeRef> collapsed;
  uint64_t subfoldersSize = 0;
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(child);
    if (!container) continue;
    CollapsedNode done = collapseLayerNode(container, matchingChild(baseline, child),
                                           matchingChild(deletedBaseline, child), childrenVisible);
    collapsed.push_back(std::move(done.merged));
    subfoldersSize += done.shownSize;
  }

  if (itemVisible && node->name() && resolved) layerStatus()->setItemName(*node->name(), resolved->iconPackageNumber());

  LayerContainerNodeRef merged;
  if (column) {
    merged = collapseCompositeNode(node, *column, baseline ? baseline : deletedBaseline, !baseline, childrenVisible,
                                   subfoldersSize);
    if (!merged && !collapsed.empty()) brokenInvariant(__func__, __LINE__, "nil collapsed layer node left orphaned children");
    if (visible && !node->isTransparent()) mergeStatistics_->setItemCount(mergeStatistics_->itemCount() + 1);
  } else {
    if (node->hasFiles()) brokenInvariant(__func__, __LINE__, "mergeNode has files but no column");
    if (!node->isTransparent()) brokenInvariant(__func__, __LINE__, "opaque mergeNode has no column");
    merged = collapseRecordNode(node, !baseline);
  }

  if (merged) {
    for (const auto& child : collapsed)
      if (child) merged->addNode(child);
  }
  // What the parent needs of this folder is taken now: the folder's details go next.
  CollapsedNode done{std::move(merged), shownSizeOf(node)};
  // Nothing of these trees is needed again: the composites and the layers drop what they
  // read of the folder at once, so that a run holds one folder's records at a time rather
  // than those of every folder beside it.
  releaseFolder(node, column);
  if (baseline) releaseFolder(baseline, columnOf(baseline));
  if (deletedBaseline) releaseFolder(deletedBaseline, columnOf(deletedBaseline));
  cancelOrPauseCheckpoint();
  return done;
}

MergeCommand::LayerContainerNodeRef MergeCommand::collapseRecordNode(const LayerContainerNodeRef& node, bool deleted) {
  LayerContainerNodeRef merged = node->newEmptyCopy();
  auto details = node->hasDetails() ? node->resolvedDetails() : nullptr;
  if (!std::dynamic_pointer_cast<LayerDirectoryNode>(node) || !details || !details->isFromPackage()) return merged;
  auto store = repository()->packageStore();
  const uint32_t source = details->sourcePackageNumber();
  auto record = std::dynamic_pointer_cast<DirectoryPackage>(store->package(source, kPackageTypeDirectory));
  if (!record) return merged;
  NewDirectoryPackage copy(*record, kFolderCopyMaskWithNumber, store->packageSink()->envelopeSink());
  copy.setSessionID(mergeSessionID_);
  if (deleted) copy.setFlags(LayerPackageFlags::kDeleted);
  store->replacePackage(copy, false, true);
  PackageNumberSetSorter sorter(layerPackageReferences_);
  copy.addPackageReferencesToSorter(sorter);
  merged->setDetails(LayerPackagePlaceholderDetails::make(source, merged));
  return merged;
}

MergeCommand::LayerContainerNodeRef MergeCommand::collapseCompositeNode(const LayerContainerNodeRef& node,
                                                                        const std::vector<LayerContainerNodeRef>& column,
                                                                        const LayerContainerNodeRef& baseline,
                                                                        bool makeDeleted, bool childrenVisible,
                                                                        uint64_t subfoldersSize) {
  if (column.empty()) brokenInvariant(__func__, __LINE__, "composite node has empty column");
  const auto& package = repository();
  auto store = package->packageStore();
  auto sinkOfRecords = store->packageSink()->envelopeSink();
  LayerDetailsRef resolved = node->resolvedDetails();
  LayerDetailsRef baselineDetails = resolvedOf(baseline);
  PackageSetSorter& sorter = *referenceSorter_;

  const uint32_t number = resolved ? resolved->sourcePackageNumber() : 0;
  std::unique_ptr<NewDirectoryPackage> folder;
  if (number != 0) {
    auto record = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, kPackageTypeDirectory));
    if (!record) throw KLException(KLException::Data, "folder record missing").setPackageNumber(number);
    folder = std::make_unique<NewDirectoryPackage>(*record, kFolderCopyMask, sinkOfRecords);
    folder->setSessionID(mergeSessionID_);
  }

  if (folder && !folder->excluded()) {
    uint64_t aggregate = 0;
    auto files = std::make_shared<BigPackageSet>();
    if (auto list = resolved->fileList()) {
      for (const auto& entry : list->unorderedNodes()) {
        auto file = std::dynamic_pointer_cast<LayerFileInfo>(entry);
        if (!file) continue;
        uint32_t fileNumber = file->packageNumber();
        std::shared_ptr<const FilePackage> fileRecord = file->filePackage();
        if (!fileRecord) fileRecord = std::dynamic_pointer_cast<FilePackage>(store->package(fileNumber, kPackageTypeFile));
        if (!fileRecord) throw KLException(KLException::Data, "file record missing").setPackageNumber(fileNumber);
        if (file->isDeleted() && file->wasDeletedByComposite()) {
          // Deleted within the run and kept by the retention date: a copy marked deleted.
          NewFilePackage copy(*fileRecord, kFileCopyMask, sinkOfRecords);
          copy.setFlags(LayerPackageFlags::kDeleted);
          store->writePackage(copy);
          fileNumber = copy.number();
          copy.addPackageReferencesToSorter(sorter);
        } else {
          fileRecord->addPackageReferencesToSorter(sorter);
        }
        if (!file->isDeleted()) aggregate += uint64_t(file->totalLength());
        damageFlags_ |= uint16_t(file->packageFlags() & LayerPackageFlags::kDamaged);
        mergeStatistics_->setLogicalData(mergeStatistics_->logicalData() + file->totalLength());
        mergeStatistics_->setFileCount(mergeStatistics_->fileCount() + 1);
        auto info = displayInfoOf(file->metadata());
        if (childrenVisible && !(info && info->isInvisible()))
          mergeStatistics_->setItemCount(mergeStatistics_->itemCount() + 1);
        if (file->metadata() && file->metadata()->isHardLink()) hardLinks_[fileNumber] = file->metadata()->hardLinkPackage();
        files->addPackage(fileNumber);
      }
    }
    aggregate += subfoldersSize;
    folder->setFileSet(files);

    if (!node->isTransparent()) {
      auto inheritedFiles = std::make_shared<BigPackageSet>();
      auto inheritedFolders = std::make_shared<BigPackageSet>();
      auto ownFiles = resolved->fileList();
      if (baselineDetails) {
        if (auto list = baselineDetails->fileList()) {
          for (const auto& entry : list->unorderedNodes()) {
            auto file = std::dynamic_pointer_cast<LayerFileInfo>(entry);
            if (!file || (ownFiles && ownFiles->nodeMatchingName(file->name()))) continue;
            aggregate += uint64_t(file->totalLength());
            inheritedFiles->addPackage(file->packageNumber());
            if (file->metadata() && file->metadata()->isHardLink())
              hardLinks_[file->packageNumber()] = file->metadata()->hardLinkPackage();
          }
        }
      }
      if (baseline) {
        for (const auto& child : baseline->subnodes()->unorderedNodes()) {
          auto container = std::dynamic_pointer_cast<LayerContainerNode>(child);
          if (!container || node->subnodes()->nodeMatchingName(container->name())) continue;
          auto details = container->resolvedDetails();
          const uint32_t inherited = details ? details->sourcePackageNumber() : 0;
          if (inherited == 0) continue;
          inheritedFolders->addPackage(inherited);
          // The folder's size counts what it inherits, folders as well as files.
          aggregate += uint64_t(std::max<int64_t>(0, details->aggregateSize()));
        }
      }
      folder->setInheritedFileSet(inheritedFiles);
      folder->setInheritedDirectorySet(inheritedFolders);
      if (auto metadata = resolved->metadata()) {
        folder->setMetadata(writableItemMetadataCopy(*metadata, *folder, 0));
      } else if (!resolved->excluded()) {
        brokenInvariant(__func__, __LINE__, "opaque, non-excluded, composite node without metadata");
      }
      folder->setIconPackageNumber(resolved->iconPackageNumber());
      const uint16_t flags = uint16_t(resolved->packageFlags() & (LayerPackageFlags::kDamaged | LayerPackageFlags::kIncomplete));
      folder->setFlags(flags);
      damageFlags_ |= flags;
      mergeStatistics_->setDirectoryCount(mergeStatistics_->directoryCount() + 1);
    }
    folder->setAggregateSize(aggregate);
  }

  // The run's records of the folder go; the newest one's number passes to the new record.
  LayerContainerNodeRef newest;
  for (auto it = column.rbegin(); it != column.rend(); ++it) {
    auto details = (*it)->hasDetails() ? (*it)->details() : nullptr;
    const uint32_t source = details ? details->sourcePackageNumber() : 0;
    if (source == 0) continue;
    if (package->packageIndex()->isAssigned(source)) store->erasePackage(source);
    newest = *it;
  }

  if (!folder) return LayerStrutNode::makeWithName(node->name());
  if (makeDeleted) folder->setFlags(LayerPackageFlags::kDeleted);
  package->packageIndex()->setOnlyFreshPackageNumbers(true);
  store->writePackage(*folder);
  folder->addPackageReferencesToSorter(sorter);
  LayerContainerNodeRef merged = (newest ? newest : node)->newEmptyCopy();
  merged->setDetails(LayerPackagePlaceholderDetails::make(folder->number(), merged));
  return merged;
}

}  // namespace kavrell
