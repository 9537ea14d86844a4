#include "repository/package/PackageSource.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/ClusterSource.h"
#include "repository/io/FileSource.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

// Lists of lists reach their child list records through the source that read them.
class SourcePackageFetcher : public PackageFetcher {
 public:
  explicit SourcePackageFetcher(std::shared_ptr<PackageSource> source) : source_(std::move(source)) {}
  std::shared_ptr<const PackageList> packageList(uint32_t listRecordNumber) override {
    auto record = source_->package(listRecordNumber, kPackageTypeList);
    auto list = std::dynamic_pointer_cast<ListPackage>(record);
    if (!list) {
      throw KLException(KLException::Data, "unexpected package type")
          .setPackageNumber(listRecordNumber)
          .setPackageType(record->type())
          .setExpected(KLException::getNameForPackageType(kPackageTypeList))
          .setFlag(".IndexBad");
    }
    return list->list();
  }

 private:
  std::shared_ptr<PackageSource> source_;
};

void installPackageFetcherMaker() {
  static std::once_flag once;
  std::call_once(once, [] {
    ListPackage::setPackageFetcherMaker([](const std::shared_ptr<PackageSource>& source) {
      return std::make_shared<SourcePackageFetcher>(source);
    });
  });
}

constexpr uint64_t kMinimumClusterSpan = 2 * 1024 * 1024;
// The sequential pass calls the each-batch block after dispatch 128, 384, 640, ...
constexpr uint64_t kSequentialBatchFirst = 128;
constexpr uint64_t kSequentialBatchEvery = 256;
// Batches smaller than this are decoded on the calling thread: handing a few small
// records to other threads costs more than decoding them.
constexpr size_t kInlineBatchBelow = 128;
// Records handed to a worker in one block. Each hand-off takes the dispatcher's and the
// queue's locks and often wakes a thread, which costs more than decoding a small record;
// a few hundred records in flight still keep every worker busy.
constexpr size_t kRecordsPerBlock = 32;
// A read of few records splits them into at least this many blocks per worker.
constexpr size_t kBlocksPerWorker = 4;

// The first failure of a batch read; later ones are dropped.
class FirstFailure {
 public:
  bool recorded() const { return recorded_.load(std::memory_order_acquire); }
  void record(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(lock_);
    if (failure_) return;
    failure_ = std::move(failure);
    recorded_.store(true, std::memory_order_release);
  }
  // Records the current exception, giving a named one the entry's position and number.
  void recordCurrent(uint64_t position, uint32_t number) {
    try {
      throw;
    } catch (KLException& e) {
      e.setFilePosition(position).setPackageNumber(number);
      record(std::make_exception_ptr(e));
    } catch (...) {
      record(std::current_exception());
    }
  }
  void raiseIfRecorded() {
    std::lock_guard<std::mutex> lock(lock_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::atomic<bool> recorded_{false};
  std::mutex lock_;
  std::exception_ptr failure_;
};

struct ClusterGeometry {
  uint64_t blockSize = 4096;
  uint64_t maxSpan = kMinimumClusterSpan;
};

ClusterGeometry clusterGeometryOf(FileSource& source) {
  ClusterGeometry geometry;
  geometry.blockSize = std::max<uint64_t>(1, source.nativeBlockSize());
  try {
    if (auto volume = source.file()->volumeInfo()) {
      if (volume->blockSize()) geometry.blockSize = volume->blockSize();
      geometry.maxSpan = std::max(kMinimumClusterSpan, 2 * volume->optimalXferSize());
    }
  } catch (const KLException&) {
    // Without the volume's sizes the source's block size and the minimum span serve.
  }
  return geometry;
}

}  // namespace

namespace {

class IndexLocations : public PackageLocations {
 public:
  explicit IndexLocations(std::shared_ptr<PackageIndex> index) : index_(std::move(index)) {}
  uint64_t positionOfPackage(uint32_t number) override { return index_->positionOfPackage(number); }
  uint32_t nextPackageNumber() override { return index_->nextPackageNumber(); }
  void recordPackage(uint32_t number, uint64_t position, uint32_t packageClass) override {
    index_->recordPackage(number, position, packageClass);
  }
  void relocatePackage(uint32_t number, uint64_t position) override { index_->relocatePackage(number, position); }
  void removePackage(uint32_t number) override { index_->removePackage(number); }

 private:
  std::shared_ptr<PackageIndex> index_;
};

}  // namespace

std::shared_ptr<PackageLocations> packageLocationsOfIndex(const std::shared_ptr<PackageIndex>& index) {
  if (!index) return nullptr;
  return std::make_shared<IndexLocations>(index);
}

PackageSource::PackageSource(EnvelopeSourceRef dataSource, std::shared_ptr<PackageIndex> packageIndex,
                             std::shared_ptr<PackageNames> packageNames,
                             std::shared_ptr<PackageDisplayNames> packageDisplayNames)
    : PackageSource(std::move(dataSource), packageLocationsOfIndex(packageIndex), std::move(packageNames),
                    std::move(packageDisplayNames)) {
  index_ = std::move(packageIndex);
}

PackageSource::PackageSource(EnvelopeSourceRef dataSource, std::shared_ptr<PackageLocations> locations,
                             std::shared_ptr<PackageNames> packageNames,
                             std::shared_ptr<PackageDisplayNames> packageDisplayNames)
    : source_(std::move(dataSource)),
      locations_(std::move(locations)),
      names_(std::move(packageNames)),
      displayNames_(std::move(packageDisplayNames)) {
  installPackageFetcherMaker();
}

std::string PackageSource::name() const { return source_->name(); }

uint64_t PackageSource::endPosition() { return source_->endPosition(); }

std::string PackageSource::description() const {
  if (auto file = std::dynamic_pointer_cast<FileSource>(source_)) return "Numbered+" + file->description();
  return "Numbered+" + source_->className() + "(" + source_->name() + ")";
}

namespace {

void requireLocations(const std::shared_ptr<PackageLocations>& locations) {
  if (!locations) throw KLException(KLException::Bug, "package source has no package index").setClass("PackageSource");
}

void writeIfPending(const std::weak_ptr<PendingPackageWrites>& pending, uint32_t number) {
  if (auto writes = pending.lock()) writes->writePendingPackage(number);
}

}  // namespace

SourceEnvelopeRef PackageSource::envelopeNumber(uint32_t number) {
  requireLocations(locations_);
  writeIfPending(pendingWrites_, number);
  const uint64_t position = locations_->positionOfPackage(number);
  if (position == 0) {
    throw KLException(KLException::Data, "unassigned package number").setPackageNumber(number).setFlag(".IndexBad");
  }
  return source_->sourceEnvelopeAt(position);
}

std::shared_ptr<ContentPackage> PackageSource::package(uint32_t number) { return package(number, 0); }

std::shared_ptr<ContentPackage> PackageSource::package(uint32_t number, uint8_t expectedType) {
  std::shared_ptr<ContentPackage> record;
  try {
    SourceEnvelopeRef envelope = envelopeNumber(number);
    record = ContentPackage::decodePackageFromEnvelope(*envelope, shared_from_this());
  } catch (KLException& e) {
    // A record that cannot be read (a bad envelope checksum too) is named by its number.
    if (!e.details().count("PkgNumber")) e.setPackageNumber(number);
    throw;
  }
  checkPackage(*record, number, expectedType);
  return record;
}

void PackageSource::checkPackage(const ContentPackage& package, uint32_t number, uint8_t expectedType) {
  if (package.number() != number) {
    throw KLException(KLException::Data, "unexpected package number")
        .setPackageNumber(package.number())
        .setPackageType(package.type())
        .setDecimalDetail(long(number), "Expected")
        .setFlag(".IndexBad");
  }
  if (expectedType != 0 && package.type() != expectedType) {
    throw KLException(KLException::Data, "unexpected package type")
        .setPackageNumber(number)
        .setPackageType(package.type())
        .setExpected(KLException::getNameForPackageType(expectedType))
        .setFlag(".IndexBad");
  }
}

void PackageSource::blastPackagesInSet(const PackageNumberSet& set, uint8_t expectedType, const ProcessBlock& process,
                                       const EachBatchBlock& eachBatch) {
  const uint64_t count = set.packageCount();
  if (count == 0) return;
  std::vector<BatchEntry> list;
  list.reserve(count);
  auto enumerator = set.packageEnumerator();
  for (uint32_t number = enumerator->nextPackage(); number != 0xFFFFFFFF; number = enumerator->nextPackage()) {
    list.push_back(BatchEntry{0, number});
  }
  enumerator->detachIndex();
  blastPackageList(list, expectedType, process, eachBatch);
}

namespace {

// One batch read: the sorted entries, the workers and the first failure.
class BatchRead {
 public:
  using BatchEntry = PackageSource::BatchEntry;

  BatchRead(PackageSource& owner, std::vector<PackageSource::BatchEntry>& entries, uint8_t expectedType,
            const PackageSource::ProcessBlock& process, const PackageSource::EachBatchBlock& eachBatch)
      : owner_(owner),
        entries_(entries),
        expectedType_(expectedType),
        process_(process),
        eachBatch_(eachBatch),
        inline_(entries.size() < kInlineBatchBelow || sharedWorkerQueue().isCurrent()) {
    if (!inline_) {
      workers_.emplace(sharedWorkerQueue());
      workers_->setOrdered(true);
      const size_t perBlock = entries.size() / (kBlocksPerWorker * std::max<uint64_t>(1, workers_->limit()));
      recordsPerBlock_ = std::clamp<size_t>(perBlock, 1, kRecordsPerBlock);
    }
  }

  void run() {
    if (auto file = std::dynamic_pointer_cast<FileSource>(owner_.envelopeSource()); file && entries_.size() >= 4) {
      clusterPass(clusterGeometryOf(*file));
      pending_.wait();
    }
    sequentialPass();
    pending_.wait();
    failure_.raiseIfRecorded();
  }

 private:
  // Every batch read shares one queue, so that its workers outlive a single read (a
  // folder's records are a batch of their own; starting threads for each costs more
  // than the decoding). Completion is tracked per batch with a group, never with a
  // barrier, as other batches' blocks run on the same queue.
  static DispatchQueue& sharedWorkerQueue() {
    static auto* queue = new DispatchQueue(DispatchQueue::concurrent("packagesource.clusterblast.work"));
    return *queue;
  }

  // Runs the block on the calling thread for a small batch, and for a batch started by
  // a block of the shared queue (waiting there for blocks queued behind it could hold
  // every worker); on the shared queue otherwise.
  void dispatch(DispatchBlock block) {
    if (inline_) {
      block();
      return;
    }
    pending_.enter();
    workers_->dispatch([pending = pending_, block = std::move(block)] {
      block();
      pending.leave();
    });
  }

  uint64_t pos(size_t i) const { return entries_[i].position; }

  void clusterPass(const ClusterGeometry& geometry) {
    const size_t m = entries_.size();
    const uint64_t block = geometry.blockSize;
    size_t s = 0;
    size_t t = 3;
    while (t < m && !failure_.recorded()) {
      if ((t - s) * block < pos(t) - pos(s)) {
        ++s;
        t = s + 3;
        continue;
      }
      size_t e = t;
      for (size_t c = e + 1; c < m; ++c) {
        const uint64_t span = pos(c) - pos(s);
        if ((c - s) * block < span || span > geometry.maxSpan || pos(c) - pos(e) >= span / 2) break;
        e = c;
      }
      const size_t next = readCluster(s, e);
      if (eachBatch_) eachBatch_();
      s = next;
      t = s + 3;
    }
  }

  // Dispatches the entries of the cluster [s, e] that lie in one read; answers the
  // first entry after them.
  size_t readCluster(size_t s, size_t e) {
    std::shared_ptr<ClusterSource> cluster;
    try {
      cluster = std::make_shared<ClusterSource>(pos(s), pos(e) - pos(s), owner_.envelopeSource());
    } catch (...) {
      // The sequential pass reads these entries one by one and reports what fails.
      return e + 1;
    }
    size_t last = e;
    if (!lastEntryIsCached(*cluster, e)) last = e - 1;
    for (size_t first = s; first <= last; first += recordsPerBlock_) {
      dispatchFromCluster(cluster, first, std::min(last + 1, first + recordsPerBlock_));
    }
    return last + 1;
  }

  bool lastEntryIsCached(ClusterSource& cluster, size_t e) {
    const uint64_t end = cluster.endOffset();
    if (end <= pos(e) || end - pos(e) <= 8) return false;
    try {
      return pos(e) + cluster.readEnvelopeLengthAt(pos(e)) <= end;
    } catch (...) {
      return false;
    }
  }

  // One block for the entries [first, end) of the cluster.
  void dispatchFromCluster(const std::shared_ptr<ClusterSource>& cluster, size_t first, size_t end) {
    std::vector<BatchEntry> run(entries_.begin() + ptrdiff_t(first), entries_.begin() + ptrdiff_t(end));
    for (size_t i = first; i < end; ++i) entries_[i].number = 0;
    dispatch([this, cluster, run = std::move(run)] {
      for (const BatchEntry& entry : run) {
        try {
          SourceEnvelopeRef envelope = cluster->sourceEnvelopeAt(entry.position);
          decodeAndProcess(envelope, entry.number);
        } catch (...) {
          failure_.recordCurrent(entry.position, entry.number);
        }
      }
    });
  }

  // Reads the envelopes not read with a cluster on the calling thread and hands them to
  // the workers a run at a time; a read that fails ends the pass after the run read so far
  // was handed over.
  void sequentialPass() {
    std::vector<ReadEnvelope> run;
    uint64_t dispatched = 0;
    for (auto& entry : entries_) {
      if (failure_.recorded()) break;
      if (entry.number == 0) continue;
      const uint64_t position = entry.position;
      const uint32_t number = entry.number;
      SourceEnvelopeRef envelope;
      try {
        envelope = owner_.envelopeSource()->sourceEnvelopeAt(position);
      } catch (...) {
        failure_.recordCurrent(position, number);
        break;
      }
      entry.number = 0;
      run.push_back(ReadEnvelope{std::move(envelope), position, number});
      ++dispatched;
      const bool batchDue = eachBatch_ && dispatched >= kSequentialBatchFirst &&
                            (dispatched - kSequentialBatchFirst) % kSequentialBatchEvery == 0;
      if (run.size() >= recordsPerBlock_ || batchDue) dispatchRun(run);
      if (batchDue) eachBatch_();
    }
    dispatchRun(run);
  }

  struct ReadEnvelope {
    SourceEnvelopeRef envelope;
    uint64_t position;
    uint32_t number;
  };

  // One block for the envelopes of the run; leaves the run empty.
  void dispatchRun(std::vector<ReadEnvelope>& run) {
    if (run.empty()) return;
    dispatch([this, run = std::move(run)] {
      for (const ReadEnvelope& read : run) {
        try {
          decodeAndProcess(read.envelope, read.number);
        } catch (...) {
          failure_.recordCurrent(read.position, read.number);
        }
      }
    });
    run.clear();
  }

  void decodeAndProcess(const SourceEnvelopeRef& envelope, uint32_t number) {
    auto record = ContentPackage::decodePackageFromEnvelope(*envelope, owner_.shared_from_this());
    // A stale index must not hand back another record silently: both passes check.
    PackageSource::checkPackage(*record, number, expectedType_);
    process_(record, envelope);
  }

  PackageSource& owner_;
  std::vector<PackageSource::BatchEntry>& entries_;
  const uint8_t expectedType_;
  const PackageSource::ProcessBlock& process_;
  const PackageSource::EachBatchBlock& eachBatch_;
  FirstFailure failure_;
  const bool inline_;
  size_t recordsPerBlock_ = 1;
  DispatchGroup pending_;
  std::optional<DispatchElastic> workers_;
};

}  // namespace

void PackageSource::blastPackageList(std::vector<BatchEntry>& list, uint8_t expectedType, const ProcessBlock& process,
                                     const EachBatchBlock& eachBatch) {
  requireLocations(locations_);
  std::vector<BatchEntry> entries;
  entries.reserve(list.size());
  for (auto& entry : list) {
    if (entry.number == 0) continue;
    writeIfPending(pendingWrites_, entry.number);
    entry.position = locations_->positionOfPackage(entry.number);
    if (entry.position == 0) {
      throw KLException(KLException::Data, "unassigned package number")
          .setPackageNumber(entry.number)
          .setFlag(".IndexBad");
    }
    entries.push_back(entry);
  }
  if (entries.empty()) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BatchEntry& a, const BatchEntry& b) { return a.position < b.position; });
  BatchRead(*this, entries, expectedType, process, eachBatch).run();
}

}  // namespace kavrell
