/*
 * Stores encoded records in the repository: it assigns a number, takes free space, writes the
 * envelope and then updates the location index, the reference set and the display names. Records
 * can also be handed over in turn; these are encoded at once but may wait in a pipeline before
 * they are placed. One recursive order lock guards this, and operations that write or move records
 * first drain the pipeline, so that changes reach the envelope sink in the order they were
 * requested. Rewriting and erasing look up the old position and length first and give unused space
 * back as holes.
 */
#include "repository/package/PackageSink.h"

#include <exception>
#include <functional>

#include "foundation/KLException.h"
#include "foundation/ScopedValue.h"
#include "repository/package/FillMap.h"
#include "repository/package/NewContentPackage.h"
#include "repository/package/PackageNames.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageWritePipeline.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

// Adapts a fill map to the allocator interface; positions and lengths are unsigned on this side
// and signed 64-bit in the map.
class FillMapSpace : public FreeSpaceAllocator {
 public:
  explicit FillMapSpace(std::shared_ptr<FillMap> fillMap) : fillMap_(std::move(fillMap)) {}
  uint64_t allocateBestFit(uint64_t length) override { return uint64_t(fillMap_->allocateBestFit(int64_t(length))); }
  bool canAllocateAt(uint64_t position, uint64_t length) override {
    return fillMap_->canAllocateAt(int64_t(position), int64_t(length));
  }
  void allocateAt(uint64_t position, uint64_t length) override {
    fillMap_->allocateAt(int64_t(position), int64_t(length));
  }
  void makeHoleAt(uint64_t position, uint64_t length, uint32_t flags) override {
    fillMap_->makeHoleAt(int64_t(position), int64_t(length), flags);
  }

 private:
  std::shared_ptr<FillMap> fillMap_;
};

}  // namespace

std::shared_ptr<FreeSpaceAllocator> freeSpaceAllocatorOfFillMap(const std::shared_ptr<FillMap>& fillMap) {
  // Passing null on lets the sink's constructor reject it, instead of wrapping a map that is not
  // there.
  if (!fillMap) return nullptr;
  return std::make_shared<FillMapSpace>(fillMap);
}

void PackageSink::addDisplayNames(const RecordPlacement& placement) {
  if (!placement.named || !displayNames_) return;
  displayNames_->addPackage(placement.number, placement.name, placement.displayName);
}

// Copies out what placing needs besides the envelope, so a queued record can be placed later
// without its package object.
RecordPlacement PackageSink::placementOf(const NewContentPackage& package) {
  RecordPlacement placement;
  placement.number = package.number();
  placement.indexClass = package.indexClass();
  placement.encodedSegment = package.hasFlags(kPackageFlagEncodedSegment);
  if (auto named = dynamic_cast<const NamedItemRecord*>(&package)) {
    placement.named = true;
    placement.name = named->name();
    placement.displayName = named->displayName();
  }
  return placement;
}

void PackageSink::removeDisplayNames(uint32_t number) {
  if (displayNames_) displayNames_->removePackage(number);
}

std::shared_ptr<PackageSink> PackageSink::make(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageIndex> packageIndex,
                                               std::shared_ptr<PackageDisplayNames> displayNames,
                                               std::shared_ptr<FillMap> fillMap) {
  // The locations and the allocator are built from the index and the fill map here, so both
  // pointers may be moved into the sink only afterwards.
  auto sink = make(std::move(envelopeSink), packageLocationsOfIndex(packageIndex), freeSpaceAllocatorOfFillMap(fillMap),
                   std::move(displayNames));
  sink->index_ = std::move(packageIndex);
  sink->fillMap_ = std::move(fillMap);
  return sink;
}

std::shared_ptr<PackageSink> PackageSink::make(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageLocations> locations,
                                               std::shared_ptr<FreeSpaceAllocator> freeSpace,
                                               std::shared_ptr<PackageDisplayNames> displayNames) {
  auto sink = std::make_shared<PackageSink>(std::move(envelopeSink), std::move(locations), std::move(freeSpace),
                                            std::move(displayNames));
  // The envelope sink is given a shared pointer to this sink, which does not exist until
  // construction has finished, so this cannot move into the constructor.
  sink->envelopeSink_->setPackageSink(sink);
  return sink;
}

PackageSink::PackageSink(EnvelopeSinkRef envelopeSink, std::shared_ptr<PackageLocations> locations,
                         std::shared_ptr<FreeSpaceAllocator> freeSpace,
                         std::shared_ptr<PackageDisplayNames> displayNames)
    : envelopeSink_(std::move(envelopeSink)),
      locations_(std::move(locations)),
      freeSpace_(std::move(freeSpace)),
      displayNames_(std::move(displayNames)) {
  // Display names are optional and are checked for null where they are used; the other three are
  // required.
  if (!envelopeSink_ || !locations_ || !freeSpace_) {
    throw KLException(KLException::Bug, "package sink needs an envelope sink, a package index and a free-space map")
        .setClass("PackageSink");
  }
  pipeline_ = std::make_unique<PackageWritePipeline>(*this);
}

PackageSink::~PackageSink() = default;

std::shared_ptr<PendingPackageWrites> PackageSink::pendingWrites() {
  // The returned pointer addresses the pipeline but shares ownership of the whole sink, so the
  // pipeline stays alive as long as a caller holds it. The sink itself must be owned by a shared
  // pointer.
  return std::shared_ptr<PendingPackageWrites>(shared_from_this(), pipeline_.get());
}

// Drains the pipeline and hands the held lock to the caller, who must keep it in a variable for
// the whole operation. Otherwise another thread could queue or write a record in between.
std::unique_lock<std::recursive_mutex> PackageSink::inOrder() {
  std::unique_lock<std::recursive_mutex> lock(pipeline_->orderLock());
  pipeline_->writeAll();
  return lock;
}

// The returned lock is a temporary and is released as soon as the drain is done.
void PackageSink::writePendingPackages() { inOrder(); }

void PackageSink::discardPendingPackages() {
  // Takes the lock directly, because inOrder() would write the very records that are to be
  // dropped.
  std::lock_guard<std::recursive_mutex> lock(pipeline_->orderLock());
  pipeline_->discard();
}

SinkEnvelopeRef PackageSink::newSinkEnvelopeOfSize(uint64_t size) { return envelopeSink_->sinkEnvelopeOfSize(size); }

void PackageSink::writeEnvelope(const ContentEnvelope& envelope, uint64_t position) {
  auto order = inOrder();
  envelopeSink_->writeEnvelope(envelope, position);
}

bool PackageSink::writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                              EnvelopeSinkFillDelegate* delegate) {
  auto order = inOrder();
  return envelopeSink_->writeFillAt(position, length, suggestQuickFill, delegate);
}

uint64_t PackageSink::positionOf(uint32_t number, const char* method) {
  const uint64_t position = locations_->positionOfPackage(number);
  // Position 0 stands for a number without a record.
  if (position == 0) {
    throw KLException(KLException::Data, "unassigned package number")
        .setPackageNumber(number)
        .setMessage(method, "PackageSink")
        .setFlag(".IndexBad");
  }
  return position;
}

uint64_t PackageSink::writePackage(NewContentPackage& package) {
  std::lock_guard<std::recursive_mutex> order(pipeline_->orderLock());
  // A list record spilled by the encoding of a record written in turn goes in turn too.
  if (inTurnFailed_) return writePackageInTurn(package, *inTurnFailed_);
  pipeline_->writeAll();
  // The number is settled before the record is encoded, and a package that already has one keeps
  // it.
  if (package.number() == 0) package.setNumber(locations_->nextPackageNumber());
  std::shared_ptr<SinkEnvelope> envelope = package.theEnvelopePlease();
  return placePackage(package, *envelope);
}

// Encodes the record now and leaves its placing to the pipeline, or writes it straight away when
// nothing is held before it. The failure callback turns a write error into the exception the
// caller wants to see, on either path.
uint64_t PackageSink::writePackageInTurn(NewContentPackage& package,
                                         std::function<KLException(const KLException&)> failed) {
  std::lock_guard<std::recursive_mutex> order(pipeline_->orderLock());
  pipeline_->raiseFailure();
  if (!pipeline_->holdsRecordsBefore()) {
    // Restated here too, so that a failure reads the same whenever it comes.
    ScopedValue<const std::function<KLException(const KLException&)>*> plain(inTurnFailed_, nullptr);
    try {
      return writePackage(package);
    } catch (const KLException& e) {
      if (!failed) throw;
      KLException named(e);
      // A number already in the details is kept, since the error may concern another record, such
      // as a list spilled during encoding.
      if (!named.details().count("PkgNumber")) named.setPackageNumber(package.number());
      throw failed(named);
    }
  }
  if (package.number() == 0) package.setNumber(locations_->nextPackageNumber());
  std::shared_ptr<SinkEnvelope> envelope;
  {
    ScopedValue<const std::function<KLException(const KLException&)>*> spilled(inTurnFailed_, &failed);
    envelope = package.theEnvelopePlease();
  }
  // Read before the envelope is moved away. The caller gets the length even though the record may
  // not be written yet.
  const uint64_t length = envelope->physicalLength();
  pipeline_->submitEncoded(placementOf(package), std::move(envelope), std::move(failed));
  return length;
}

uint64_t PackageSink::placePackage(const NewContentPackage& package, const SinkEnvelope& envelope) {
  return placePackage(placementOf(package), envelope);
}

uint64_t PackageSink::placePackage(const RecordPlacement& placement, const SinkEnvelope& envelope) {
  const uint32_t number = placement.number;
  const uint64_t length = envelope.physicalLength();
  const uint64_t position = freeSpace_->allocateBestFit(length);
  // The envelope is written before any index learns of it, so a failed write leaves
  // the indexes as they were and only gives the space back.
  try {
    envelopeSink_->writeEnvelope(envelope, position);
  } catch (...) {
    freeSpace_->makeHoleAt(position, length, kFreedHoleFlags);
    throw;
  }
  locations_->recordPackage(number, position, placement.indexClass);
  if (packageReferences_) packageReferences_->addPackage(number);
  addDisplayNames(placement);
  // Tracks the lowest position among newly placed records that are not encoded segments: with the
  // mark at 9000, a record at 4096 lowers it to 4096, while an encoded segment there leaves it
  // alone.
  if (position < lowestNewUncompressedPackagePosition_ && !placement.encodedSegment) {
    lowestNewUncompressedPackagePosition_ = position;
  }
  return length;
}

// Returns false when the record has grown and the space right behind it is taken; the old record
// and its space are then untouched, and the caller has to store it some other way.
bool PackageSink::rewritePackage(NewContentPackage& package, PackageSource& source) {
  auto order = inOrder();
  const uint32_t number = package.number();
  const uint64_t position = positionOf(number, "rewritePackage");
  const uint64_t oldLength = source.envelopeSource()->readEnvelopeLengthAt(position);
  std::shared_ptr<SinkEnvelope> envelope = package.theEnvelopePlease();
  const uint64_t newLength = envelope->physicalLength();
  if (changesInPlace_) {
    // Overwriting a committed record could not be undone after a crash.
    writeToNewSpace(*envelope, number, position, oldLength);
    if (!package.hasFlags(kPackageFlagEncodedSegment)) {
      // The new position was chosen inside writeToNewSpace(), so it is read back from the index.
      lowestNewUncompressedPackagePosition_ =
          std::min(lowestNewUncompressedPackagePosition_, locations_->positionOfPackage(number));
    }
    return true;
  }
  // With an old record of 512 bytes at 4096, a new length of 700 needs 188 free bytes at 4608,
  // while a new length of 400 frees 112 bytes at 4496. An equal length leaves the free space as it
  // is.
  if (newLength > oldLength) {
    if (!freeSpace_->canAllocateAt(position + oldLength, newLength - oldLength)) return false;
    freeSpace_->allocateAt(position + oldLength, newLength - oldLength);
  }
  envelopeSink_->writeEnvelope(*envelope, position);
  if (newLength < oldLength) freeSpace_->makeHoleAt(position + newLength, oldLength - newLength, kFreedHoleFlags);
  return true;
}

// Moves a record by writing the new copy first, then switching the index, and freeing the old
// space last. A failed write therefore leaves the index pointing at the intact old record.
void PackageSink::writeToNewSpace(const SinkEnvelope& envelope, uint32_t number, uint64_t oldPosition,
                                  uint64_t oldLength) {
  const uint64_t length = envelope.physicalLength();
  const uint64_t position = freeSpace_->allocateBestFit(length);
  try {
    envelopeSink_->writeEnvelope(envelope, position);
  } catch (...) {
    freeSpace_->makeHoleAt(position, length, kFreedHoleFlags);
    throw;
  }
  locations_->relocatePackage(number, position);
  freeSpace_->makeHoleAt(oldPosition, oldLength, kFreedHoleFlags);
}

void PackageSink::erasePackage(uint32_t number, PackageSource& source) {
  auto order = inOrder();
  // Position and length must be known before the index entry goes, as they are needed to free the
  // space. The hole is made last, when the index no longer points into it.
  const uint64_t position = positionOf(number, "erasePackage");
  const uint64_t length = source.envelopeSource()->readEnvelopeLengthAt(position);
  locations_->removePackage(number);
  if (packageReferences_) packageReferences_->removePackage(number);
  removeDisplayNames(number);
  freeSpace_->makeHoleAt(position, length, kFreedHoleFlags);
}

// Updates the bookkeeping for a record whose bytes are handled elsewhere; no envelope is written
// here.
void PackageSink::packageNumber(uint32_t number, uint64_t oldPosition, uint64_t oldLength, uint64_t newPosition,
                                uint64_t newLength) {
  auto order = inOrder();
  // The old space is freed first because the two extents may overlap. When 1000 bytes move from
  // 8000 to 7500, freeing afterwards would turn 8000 to 8500 into a hole although the record now
  // uses it.
  freeSpace_->makeHoleAt(oldPosition, oldLength, kFreedHoleFlags);
  freeSpace_->allocateAt(newPosition, newLength);
  if (newPosition != oldPosition) locations_->relocatePackage(number, newPosition);
}

}  // namespace kavrell
