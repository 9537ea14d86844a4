// PackageSink: writes, rewrites and erases the records of the data file. It takes new
// package numbers and records positions in the package index, chooses positions
// through the free-space map, keeps the display-name index and an optional set of
// written numbers up to date, and writes envelopes through its envelope sink.
//
// Crash safety: while the data file is changed in place (changesInPlace, the default),
// a committed record is never overwritten: a rewrite goes to new space, the index is
// re-pointed and the old envelope is given back to the free-space map, which keeps
// space freed in the current action out of use until the action's next consistent
// point. Without in-place changes (the file is a scribble copy) a record that still
// fits is rewritten where it is.
//
// FreeSpaceAllocator is what the sink needs of the free-space map (the map adapts
// itself through freeSpaceAllocatorOfFillMap); NamedItemRecord is answered by item
// records being written, whose names go to the display-name index.
//
// New data records may instead go through the sink's write pipeline
// (PackageWritePipeline.h), which encodes them on worker threads and writes them in
// number order. Every other write of the sink first writes what the pipeline holds, so
// records are placed in the order of their numbers whichever way they came; except
// writePackageInTurn, which encodes the record at once and queues it behind them.
//
// Ownership and threads: made by make(), which also sets the envelope sink's
// packageSink (weakly held there). Holds its sink, index, map and name index strongly,
// and owns its pipeline. Writes take the pipeline's order lock; the callers still
// serialise the writes of one action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

class FillMap;
class KLException;
class NewContentPackage;
class PackageNumberSet;
class PackageWritePipeline;

// The free-space map as the package sink uses it.
class FreeSpaceAllocator {
 public:
  virtual ~FreeSpaceAllocator() = default;
  virtual uint64_t allocateBestFit(uint64_t length) = 0;
  // Whether a hole starts exactly at the position and is at least the length long.
  virtual bool canAllocateAt(uint64_t position, uint64_t length) = 0;
  virtual void allocateAt(uint64_t position, uint64_t length) = 0;
  virtual void makeHoleAt(uint64_t position, uint64_t length, uint32_t flags) = 0;
};

// The free-space map seen through FreeSpaceAllocator (null for a null map).
std::shared_ptr<FreeSpaceAllocator> freeSpaceAllocatorOfFillMap(const std::shared_ptr<FillMap>& fillMap);

// Answered by item records being written: the names entered in the display-name index.
class NamedItemRecord {
 public:
  virtual ~NamedItemRecord() = default;
  virtual std::string name() const = 0;
  virtual std::string displayName() const = 0;
};

// What the placing of a new record takes of it, once it is encoded: the record itself
// need not outlive a placement that comes later.
struct RecordPlacement {
  uint32_t number = 0;
  uint8_t indexClass = 0;
  bool encodedSegment = false;
  bool named = false;  // an item record: its names go to the display-name index
  std::string name;
  std::string displayName;
};

class PackageSink : public std::enable_shared_from_this<PackageSink> {
 public:
  // Above any file size limit: no record written without an encoded segment yet.
  static constexpr uint64_t kNoUncompressedPosition = 0x80000000000ULL;
  // The flags given to holes freed by the sink: the space needs a fill and zeroing.
  static constexpr uint32_t kFreedHoleFlags = 3;

  static std::shared_ptr<PackageSink> make(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageIndex> packageIndex,
                                           std::shared_ptr<PackageDisplayNames> displayNames,
                                           std::shared_ptr<FillMap> fillMap);
  static std::shared_ptr<PackageSink> make(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageLocations> locations,
                                           std::shared_ptr<FreeSpaceAllocator> freeSpace,
                                           std::shared_ptr<PackageDisplayNames> displayNames = nullptr);

  // A new sink envelope from the envelope sink.
  SinkEnvelopeRef newSinkEnvelopeOfSize(uint64_t size);
  // Writes a new record (assigning the next number when it has none); answers the
  // physical length of its envelope.
  uint64_t writePackage(NewContentPackage& package);
  // Writes a new record after the records in the pipeline without waiting for them: it
  // is numbered and encoded at once and placed in turn (list records its encoding
  // spills go ahead of it the same way). Answers the physical length of its envelope.
  // A failure of its placement surfaces as the pipeline's, restated by `failed`. With
  // nothing in the pipeline it is written at once, as writePackage does, and a failure
  // is restated by `failed` at once.
  uint64_t writePackageInTurn(NewContentPackage& package, std::function<KLException(const KLException&)> failed);
  // Writes a new version of an existing record (see the class comment); false, writing
  // nothing, when it does not fit where it is and the file is not changed in place.
  bool rewritePackage(NewContentPackage& package, PackageSource& source);
  // Removes a record; its space becomes free.
  void erasePackage(uint32_t number, PackageSource& source);
  // Records that a record moved (the package jobs wrote it at the new position).
  void packageNumber(uint32_t number, uint64_t oldPosition, uint64_t oldLength, uint64_t newPosition,
                     uint64_t newLength);

  void writeEnvelope(const ContentEnvelope& envelope, uint64_t position);
  bool writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill, EnvelopeSinkFillDelegate* delegate);

  // The pipeline of data records encoded on worker threads.
  PackageWritePipeline& writePipeline() { return *pipeline_; }
  // The pipeline as a package source sees it (keeps the sink alive while used).
  std::shared_ptr<PendingPackageWrites> pendingWrites();
  // Writes every record in the pipeline; raises a failure of the pipeline.
  void writePendingPackages();
  // Drops the records in the pipeline unwritten (the action is given up).
  void discardPendingPackages();

  const EnvelopeSinkRef& envelopeSink() const { return envelopeSink_; }
  // Null when the sink was made over FreeSpaceAllocator alone.
  const std::shared_ptr<FillMap>& fillMap() const { return fillMap_; }
  const std::shared_ptr<FreeSpaceAllocator>& freeSpace() const { return freeSpace_; }
  const std::shared_ptr<PackageIndex>& packageIndex() const { return index_; }
  const std::shared_ptr<PackageLocations>& packageLocations() const { return locations_; }
  const std::shared_ptr<PackageDisplayNames>& displayNames() const { return displayNames_; }
  uint64_t lowestNewUncompressedPackagePosition() const { return lowestNewUncompressedPackagePosition_; }
  const std::shared_ptr<PackageNumberSet>& packageReferences() const { return packageReferences_; }
  void setPackageReferences(std::shared_ptr<PackageNumberSet> references) { packageReferences_ = std::move(references); }
  bool changesInPlace() const { return changesInPlace_; }
  void setChangesInPlace(bool inPlace) { changesInPlace_ = inPlace; }

  PackageSink(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageLocations> locations,
              std::shared_ptr<FreeSpaceAllocator> freeSpace, std::shared_ptr<PackageDisplayNames> displayNames);
  ~PackageSink();

 private:
  friend class PackageWritePipeline;
  // Takes the order lock after writing what the pipeline holds.
  std::unique_lock<std::recursive_mutex> inOrder();
  // Places and writes an encoded new record, then records it (see writePackage).
  uint64_t placePackage(const NewContentPackage& package, const SinkEnvelope& envelope);
  uint64_t placePackage(const RecordPlacement& placement, const SinkEnvelope& envelope);
  static RecordPlacement placementOf(const NewContentPackage& package);
  uint64_t positionOf(uint32_t number, const char* method);
  void writeToNewSpace(const SinkEnvelope& envelope, uint32_t number, uint64_t oldPosition, uint64_t oldLength);
  void addDisplayNames(const RecordPlacement& placement);
  void removeDisplayNames(uint32_t number);

  EnvelopeSinkRef envelopeSink_;
  std::shared_ptr<PackageIndex> index_;
  std::shared_ptr<PackageLocations> locations_;
  std::shared_ptr<FillMap> fillMap_;
  std::shared_ptr<FreeSpaceAllocator> freeSpace_;
  std::shared_ptr<PackageDisplayNames> displayNames_;
  std::shared_ptr<PackageNumberSet> packageReferences_;
  uint64_t lowestNewUncompressedPackagePosition_ = kNoUncompressedPosition;
  bool changesInPlace_ = true;
  std::unique_ptr<PackageWritePipeline> pipeline_;
  // While a record written in turn is encoded: the restatement its spilled list
  // records take (under the order lock).
  const std::function<KLException(const KLException&)>* inTurnFailed_ = nullptr;
};
using PackageSinkRef = std::shared_ptr<PackageSink>;

}  // namespace kavrell
