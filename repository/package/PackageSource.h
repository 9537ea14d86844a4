// PackageSource: reads the records ("packages") of the data file by package number. It
// asks the package index for a record's position, reads the data envelope there and
// decodes the record, checking that the index pointed at the record it was asked for.
// It also reads large sets of records in file order: nearby envelopes are read in one
// large read (a ClusterSource) and decoded on worker threads.
//
// PackageLocations is what the source and the package sink need of the package index
// (the index adapts itself through packageLocationsOfIndex); tests and tools may give
// their own.
//
// Ownership and threads: held by shared_ptr (std::make_shared); holds its envelope
// source, index and name indexes strongly, fixed at creation. package() may be called
// from several threads (the index serialises its own lookups; envelope reads lock the
// source). A batch read runs on the calling thread and on the worker queue
// "packagesource.clusterblast.work"; its process block must be safe to run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

class ContentPackage;
class PackageIndex;
class PackageNames;
class PackageDisplayNames;
class PackageNumberSet;

// The package index as the package source and sink use it.
class PackageLocations {
 public:
  virtual ~PackageLocations() = default;
  // 0 when the number is unassigned.
  virtual uint64_t positionOfPackage(uint32_t number) = 0;
  virtual uint32_t nextPackageNumber() = 0;
  virtual void recordPackage(uint32_t number, uint64_t position, uint32_t packageClass) = 0;
  virtual void relocatePackage(uint32_t number, uint64_t position) = 0;
  virtual void removePackage(uint32_t number) = 0;
};

// The package index seen through PackageLocations (null for a null index).
std::shared_ptr<PackageLocations> packageLocationsOfIndex(const std::shared_ptr<PackageIndex>& index);

// Records handed to the package sink that may not be in the file yet: a read of such a
// number has it written first (raising the failure that stopped the writing, if any).
class PendingPackageWrites {
 public:
  virtual ~PendingPackageWrites() = default;
  virtual void writePendingPackage(uint32_t number) = 0;
};

class PackageSource : public std::enable_shared_from_this<PackageSource> {
 public:
  // One entry of a batch list: the reader fills in the position. A done entry has its
  // number set to 0.
  struct BatchEntry {
    uint64_t position = 0;
    uint32_t number = 0;
  };
  using ProcessBlock = std::function<void(const std::shared_ptr<ContentPackage>& package,
                                          const SourceEnvelopeRef& envelope)>;
  using EachBatchBlock = std::function<void()>;

  // Over the data file's envelope source and the archive's package index.
  PackageSource(EnvelopeSourceRef dataSource, std::shared_ptr<PackageIndex> packageIndex,
                std::shared_ptr<PackageNames> packageNames, std::shared_ptr<PackageDisplayNames> packageDisplayNames);
  // Over any index that answers positions.
  PackageSource(EnvelopeSourceRef dataSource, std::shared_ptr<PackageLocations> locations,
                std::shared_ptr<PackageNames> packageNames = nullptr,
                std::shared_ptr<PackageDisplayNames> packageDisplayNames = nullptr);

  const EnvelopeSourceRef& envelopeSource() const { return source_; }
  // Null when the source was made over PackageLocations alone.
  const std::shared_ptr<PackageIndex>& packageIndex() const { return index_; }
  const std::shared_ptr<PackageLocations>& packageLocations() const { return locations_; }
  const std::shared_ptr<PackageNames>& packageNames() const { return names_; }
  const std::shared_ptr<PackageDisplayNames>& packageDisplayNames() const { return displayNames_; }

  // Set once, before the source is read from more than one thread.
  void setPendingWrites(std::weak_ptr<PendingPackageWrites> pending) { pendingWrites_ = std::move(pending); }

  std::string name() const;
  uint64_t endPosition();
  // "Numbered+" and the envelope source's description.
  std::string description() const;

  // The data envelope of a number; "Data" "unassigned package number" (".IndexBad")
  // when the index has no position for it.
  SourceEnvelopeRef envelopeNumber(uint32_t number);
  // The record of a number; "Data" "unexpected package number" (".IndexBad") when the
  // envelope holds another record.
  std::shared_ptr<ContentPackage> package(uint32_t number);
  // The same, and "Data" "unexpected package type" (".IndexBad") when expectedType is
  // not 0 and differs from the record's type.
  std::shared_ptr<ContentPackage> package(uint32_t number, uint8_t expectedType);

  // Reads every record of a set (nothing for an empty set); see blastPackageList.
  void blastPackagesInSet(const PackageNumberSet& set, uint8_t expectedType, const ProcessBlock& process,
                          const EachBatchBlock& eachBatch = {});
  // Reads the records of a batch list (entries with number 0 are skipped): process gets
  // each record and its envelope on a worker thread, in no fixed order; eachBatch runs
  // on the calling thread after each batch was dispatched. Returns when every record
  // was processed and raises the first failure (with "Position" and "PkgNumber").
  // Every record's number and, when expectedType is not 0, its type are checked.
  void blastPackageList(std::vector<BatchEntry>& list, uint8_t expectedType, const ProcessBlock& process,
                        const EachBatchBlock& eachBatch = {});

  // Raises the index failures for a decoded record that is not the one asked for.
  static void checkPackage(const ContentPackage& package, uint32_t number, uint8_t expectedType);

 private:
  EnvelopeSourceRef source_;
  std::shared_ptr<PackageIndex> index_;
  std::shared_ptr<PackageLocations> locations_;
  std::shared_ptr<PackageNames> names_;
  std::shared_ptr<PackageDisplayNames> displayNames_;
  std::weak_ptr<PendingPackageWrites> pendingWrites_;
};
using PackageSourceRef = std::shared_ptr<PackageSource>;

}  // namespace kavrell
