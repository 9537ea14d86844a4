#include "catalog/layer/LayerDirectoryPackageDetails.h"

#include <algorithm>

#include "foundation/KLException.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerNamedPackagePlaceholderDetails.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSource.h"

namespace kavrell {
namespace {

// A folder of more files than this keeps only its entries' own fields, never their
// records, even where the switch asks for them: a restore then reads each record again
// as it writes the file, so that a very wide folder never holds all its records at once
// (some 17,000 files in one folder cost tens of MiB otherwise).
constexpr uint64_t kFilesKeepingRecords = 2048;

std::optional<std::string> leafOf(const DirectoryPackage& record) {
  if (!record.directory()) return std::nullopt;
  return record.directory()->leafComponent();
}

}  // namespace

LayerDirectoryPackageDetails::LayerDirectoryPackageDetails(const DirectoryPackage& record,
                                                           const std::shared_ptr<LayerContainerNode>& node)
    : LayerTransparentDetails(leafOf(record)),
      sourcePackageNumber_(record.number()),
      iconPackageNumber_(record.iconPackageNumber()),
      aggregateSize_(record.aggregateSize()),
      metadata_(record.metadata()),
      captureDateTime_(record.captureDateTime()),
      packageFlags_(record.flags()),
      inheritedFileSet_(record.inheritedFileSet()),
      inheritedDirectorySet_(record.inheritedDirectorySet()) {
  const auto files = record.fileSet();
  if (files && files->packageCount() != 0) unreadInfo_ = UnreadInfo{files, record.packageSource(), node};
}

std::shared_ptr<LayerDirectoryPackageDetails> LayerDirectoryPackageDetails::make(
    const DirectoryPackage& record, const std::shared_ptr<LayerContainerNode>& node) {
  return std::make_shared<LayerDirectoryPackageDetails>(record, node);
}

LayerDetailsRef LayerDirectoryPackageDetails::placeholderForContainerNode(
    const std::shared_ptr<LayerContainerNode>& node) {
  if (sourcePackageNumber_ == 0) return shared_from_this();
  return LayerNamedPackagePlaceholderDetails::make(sourcePackageNumber_, node, name().value_or(std::string()));
}

std::optional<PlistDate> LayerDirectoryPackageDetails::captureDate() {
  if (captureDateTime_.isZero()) return std::nullopt;
  return newCFDateWithUTCDateTime(captureDateTime_);
}

bool LayerDirectoryPackageDetails::isTransparent() {
  return !metadata_ && (packageFlags_ & LayerPackageFlags::kExcluded) == 0;
}

bool LayerDirectoryPackageDetails::excluded() { return (packageFlags_ & LayerPackageFlags::kExcluded) != 0; }

bool LayerDirectoryPackageDetails::isDeleted() { return (packageFlags_ & LayerPackageFlags::kDeleted) != 0; }

LayerSubnodeListRef LayerDirectoryPackageDetails::fileList() {
  std::lock_guard files(filesLock_);
  if (unreadInfo_) {
    // Left set when the read fails: the next call reads again rather than answering the
    // empty list as if the folder had no files.
    readFileRecords(*unreadInfo_);
    unreadInfo_.reset();
  }
  return storedFileList();
}

void LayerDirectoryPackageDetails::readFileRecords(const UnreadInfo& info) {
  if (!info.source) {
    throw KLException(KLException::Bug, "directory record has no record source")
        .setPackageNumber(sourcePackageNumber_);
  }
  const auto node = info.node.lock();
  LayerNodeArray entries;
  entries.reserve(info.fileSet->packageCount());
  const bool keepRecords = LayerFileInfo::keepPackages() && info.fileSet->packageCount() <= kFilesKeepingRecords;
  std::mutex appendLock;  // the reader calls back on its worker threads
  info.source->blastPackagesInSet(
      *info.fileSet, kPackageTypeFile,
      [&](const std::shared_ptr<ContentPackage>& package, const SourceEnvelopeRef& /*envelope*/) {
        const auto file = std::dynamic_pointer_cast<FilePackage>(package);
        if (!file) {
          throw KLException(KLException::Data, "unexpected package type")
              .setPackageNumber(package->number())
              .setPackageType(package->type())
              .setFlag(".IndexBad");
        }
        auto entry = LayerFileInfo::make(file, node, keepRecords);
        std::lock_guard lock(appendLock);
        entries.push_back(std::move(entry));
      });
  // The workers finish in no fixed order; record order keeps the list the same each time.
  std::sort(entries.begin(), entries.end(),
            [](const LayerNodeRef& a, const LayerNodeRef& b) { return a->packageNumber() < b->packageNumber(); });
  setStoredFileList(LayerSubnodeList::listWithNodes(std::move(entries)));
}

}  // namespace kavrell
