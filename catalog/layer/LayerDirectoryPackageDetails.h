// LayerDirectoryPackageDetails: the details of a folder read from its directory record
// (record type 4): name (the leaf of the record's folder identifier), metadata, icon,
// capture date, flags, aggregate size, and the folder's file entries, which are read
// from the file records (type 3) in one batched pass the first time the file list is
// asked for. Folding answers a named placeholder that reads the record again on demand.
//
// Threads: everything but the file list is fixed at construction. The lazy read of the
// file list runs at most once at a time (filesLock); a thread asking meanwhile waits
// and gets the same list. A failed read leaves the records unread, so the next call
// reads again (and raises again while the damage is there); it never answers an empty
// list for a folder whose files could not be read.
//
// The owning node is held weakly (it owns these details).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/CalendarDate.h"
#include "catalog/layer/LayerTransparentDetails.h"

namespace kavrell {

class DirectoryPackage;
class PackageNumberSet;
class PackageSource;

class LayerDirectoryPackageDetails : public LayerTransparentDetails {
 public:
  // From a directory record and the node that will hold the details.
  LayerDirectoryPackageDetails(const DirectoryPackage& record, const std::shared_ptr<LayerContainerNode>& node);
  static std::shared_ptr<LayerDirectoryPackageDetails> make(const DirectoryPackage& record,
                                                            const std::shared_ptr<LayerContainerNode>& node);

  std::string className() const override { return "LayerDirectoryPackageDetails"; }

  // A named placeholder for the record when it has a package number, else the receiver.
  LayerDetailsRef placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) override;

  std::shared_ptr<Metadata> metadata() override { return metadata_; }
  uint32_t iconPackageNumber() override { return iconPackageNumber_; }
  // None when the record's capture date-time is all zero.
  std::optional<PlistDate> captureDate() override;
  const UTCDateTime& captureDateTime() const { return captureDateTime_; }
  bool knowsAggregateSize() override { return true; }
  int64_t aggregateSize() override { return aggregateSize_; }
  uint16_t packageFlags() override { return packageFlags_; }
  // No metadata and not excluded.
  bool isTransparent() override;
  bool excluded() override;
  bool isDeleted() override;
  uint32_t sourcePackageNumber() override { return sourcePackageNumber_; }
  // Reads the file records on the first call; raises what the record reader raises
  // (with the number of the record that failed), every time it fails.
  LayerSubnodeListRef fileList() override;

  // The record's sets of file and folder records taken over unchanged from an earlier
  // layer; null when the record holds none.
  const std::shared_ptr<PackageNumberSet>& inheritedFileSet() const { return inheritedFileSet_; }
  const std::shared_ptr<PackageNumberSet>& inheritedDirectorySet() const { return inheritedDirectorySet_; }

 private:
  // What is still needed to read the file records.
  struct UnreadInfo {
    std::shared_ptr<PackageNumberSet> fileSet;
    std::shared_ptr<PackageSource> source;
    std::weak_ptr<LayerContainerNode> node;
  };

  void readFileRecords(const UnreadInfo& info);

  const uint32_t sourcePackageNumber_;
  const uint32_t iconPackageNumber_;
  const int64_t aggregateSize_;
  const std::shared_ptr<Metadata> metadata_;
  const UTCDateTime captureDateTime_;
  const uint16_t packageFlags_;
  std::mutex filesLock_;                   // held across the read of the file records
  std::optional<UnreadInfo> unreadInfo_;   // guarded by filesLock_
  const std::shared_ptr<PackageNumberSet> inheritedFileSet_;
  const std::shared_ptr<PackageNumberSet> inheritedDirectorySet_;
};

}  // namespace kavrell
