/*
 * Writes the records of a slice into numbered part files. Records are encoded side by side on one
 * queue, while a serial parts queue writes them in the order they were offered. Begin with
 * beginSlice(), then offer records, close the last part with commitPendingEnvelopes(), and finish
 * with writeSliceIndex(). Errors on the queues are kept in failure_ and surface at sync(), not at
 * the call that offered the record.
 */
#include "slicing/SlicePartAssembly.h"

#include <algorithm>
#include <thread>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/package/ReencodePackageJob.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/SlicePart.h"

namespace kavrell {

// Shared by the two jobs of one record. The parts job waits on ready, which starts at 0;
// transcoded stays null if encoding failed or was canceled.
struct SlicePartAssembly::Offer {
  std::shared_ptr<SourceEnvelope> source;
  uint32_t number = 0;
  int type = 0;
  bool defer = false;
  DispatchSemaphore ready{0};
  std::shared_ptr<SinkEnvelope> transcoded;
};

unsigned SlicePartAssembly::encodingWidth(unsigned threads) {
  if (threads != 0) return threads;
  // hardware_concurrency() may return 0 when the count is unknown, and the queue needs a width of
  // at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

SlicePartAssembly::SlicePartAssembly(SliceWork work)
    : work_(std::move(work)), partsQueue_(DispatchQueue::serial(kPartsQueueLabel)),
      encodeQueue_(DispatchQueue::concurrent(kEncodeQueueLabel, encodingWidth(work_.encodingThreads))) {}

SlicePartAssembly::~SlicePartAssembly() {
  try {
    // Queued jobs use this object, so they must end before it goes. A parts job waits for its
    // encode job, so draining this one queue covers both.
    partsQueue_.sync([] {});
  } catch (...) {
  }
}

void SlicePartAssembly::beginSlice(Slice::Ref slice, StackContainer::FolderRef assemblyFolder) {
  // Lets the jobs of the previous slice finish before the state they use is replaced.
  partsQueue_.sync([] {});
  slice_ = std::move(slice);
  assemblyFolder_ = std::move(assemblyFolder);
  sink_ = std::make_shared<StackStreamSink>();
  partialSlicePackages_ = BigPackageSet::make();
  // Records already in the slice count as held, so resuming a partly written slice skips them.
  slice_->enumerateAllPackageSets([this](int, const std::shared_ptr<BigPackageSet>& set) {
    partialSlicePackages_->unionSet(set.get());
  });
  slicePart_.reset();
  pendingEnvelopes_.clear();
  partSize_ = 0;
  // Numbering goes on after the existing parts: with 3 parts the next file has index 3, and the
  // folder of part 2 is taken up again.
  nextPartFileIndex_ = slice_->parts().size();
  clusterFolder_.reset();
  if (nextPartFileIndex_ > 0) {
    clusterFolder_ = assemblyFolder_->promiseSubfolderWithName(
        StackContainer::clusterFolderNameForPartNumber(nextPartFileIndex_ - 1));
  }
  // Without a mark the first part to close writes an index at once.
  nextProgressMark_.reset();
}

// Takes effect when the next part opens; a part already open keeps its flags.
void SlicePartAssembly::setPhase(bool meta, bool shared) {
  metaPhase_ = meta;
  sharedPhase_ = shared;
}

bool SlicePartAssembly::holdsPackage(uint32_t number) const {
  return partialSlicePackages_ && partialSlicePackages_->containsPackage(number);
}

void SlicePartAssembly::addPartEnvelope(const std::shared_ptr<SourceEnvelope>& envelope, uint32_t number, int type,
                                        bool defer, bool checkpoint) {
  if (work_.status) work_.status->incrementProgress();
  if (checkpoint) work_.cancelOrPauseCheckpoint();
  if (holdsPackage(number)) return;
  // Marked when offered, not when written, so a second offer of the same number is dropped while
  // the first is still being encoded.
  partialSlicePackages_->addPackage(number);
  // Holds the caller back when too many offers are under way; the parts job gives the place back
  // when it ends, even after a failure.
  runawayBrake_.wait();
  auto offer = std::make_shared<Offer>();
  offer->source = envelope;
  offer->number = number;
  offer->type = type;
  offer->defer = defer;
  encodeQueue_.async([this, offer] {
    try {
      if (work_.canceled()) throw KLException(KLException::Cancel, "canceled");
      offer->transcoded = transcode(offer->source);
    } catch (...) {
      failure_.keepCurrent();
    }
    // Must be reached after a failure too, or the parts queue would wait for this record forever.
    offer->ready.signal();
  });
  partsQueue_.async([this, offer] {
    offer->ready.wait();
    try {
      if (offer->transcoded) writeOffer(*offer);
    } catch (...) {
      failure_.keepCurrent();
    }
    runawayBrake_.signal();
  });
}

// Re-encodes with the stack profile when that changes the record; an encrypted
// archive's records are copied untouched, so no plaintext ever reaches the container.
std::shared_ptr<SinkEnvelope> SlicePartAssembly::transcode(const std::shared_ptr<SourceEnvelope>& envelope) {
  const auto& source = envelope->source();
  std::shared_ptr<ByteStreamCoder> decoder = source ? source->byteStreamDecoder() : nullptr;
  const bool encrypted = decoder && decoder->requiresEncryptedSegments();
  if (!encrypted && contentCanBeReencodedWithCoder(*envelope, sink_->byteStreamEncoder(), nullptr)) {
    NewClonedPackage clone(*envelope, sink_);
    return clone.theEnvelopePlease();
  }
  return std::make_shared<SourceEnvelopeClone>(envelope);
}

void SlicePartAssembly::writeOffer(Offer& offer) {
  const auto length = int64_t(offer.transcoded->physicalLength());
  bytesOriginal_ += int64_t(offer.source->physicalLength());
  bytesTranscoded_ += length;
  // Reaching the limit counts as too much: with a limit of 100, a part of 90 is closed before a
  // record of 10. A record larger than the limit still gets written, in a part of its own.
  if (partSize_ + length >= work_.container->stackPartSizeLimit()) closePart();
  readyNextPart();
  slicePart_->addPackage(offer.number, uint64_t(length), offer.type);
  if (offer.defer) {
    // Held in memory until closePart(), though its length already counts toward the part size.
    pendingEnvelopes_[offer.number] = offer.transcoded;
  } else {
    writeEnvelope(*offer.transcoded, uint64_t(partSize_));
  }
  partSize_ += length;
}

void SlicePartAssembly::writeEnvelope(const SinkEnvelope& envelope, uint64_t position) {
  sink_->writeEnvelope(envelope, position);
  bytesCompleted_ += int64_t(envelope.physicalLength());
  if (work_.status) work_.status->setByteCount(bytesCompleted_);
}

void SlicePartAssembly::readyNextPart() {
  // The part is opened lazily by its first record, so no empty part file is made.
  if (slicePart_) return;
  slicePart_ = std::make_shared<SlicePart>();
  slicePart_->setMeta(metaPhase_);
  slicePart_->setShared(sharedPhase_);
  pendingEnvelopes_.clear();
  const std::string clusterName = StackContainer::clusterFolderNameForPartNumber(nextPartFileIndex_);
  if (!clusterFolder_ || clusterFolder_->name() != clusterName) {
    clusterFolder_ = assemblyFolder_->folderNamed(clusterName);
    if (!clusterFolder_) clusterFolder_ = assemblyFolder_->createSubfolderWithName(clusterName);
  }
  auto file = clusterFolder_->promiseSubfileWithName(StackContainer::clusterFileNameForPartNumber(nextPartFileIndex_));
  if (metaPhase_) file->addHint(StackContainerFile::kMetadataPart);
  sink_->setStream(file->startWriting());
  ++nextPartFileIndex_;
}

void SlicePartAssembly::closePart() {
  if (!slicePart_) return;
  if (work_.status) work_.status->setRatioCompressed(bytesTranscoded_, bytesOriginal_);
  uint64_t position = 0;
  // Deferred records are written in the order of the part's package sets, not in the order they
  // were offered.
  slicePart_->enumeratePackageSets([&](int, const std::shared_ptr<BigPackageSet>& set) {
    for (uint32_t number : set->allPackages()) {
      auto pending = pendingEnvelopes_.find(number);
      if (pending == pendingEnvelopes_.end()) continue;
      writeEnvelope(*pending->second, position);
      position += pending->second->physicalLength();
    }
  });
  sink_->close();
  slice_->addPart(slicePart_);
  const Clock::time_point now = clock_();
  // Limits how often the index is rewritten. Parts closed in between are in the slice in memory,
  // and the next index names them.
  if (!nextProgressMark_ || *nextProgressMark_ <= now) {
    // The part file must be on the device before an index names it.
    sink_->sync();
    work_.container->writeSliceObjects(slice_->asObjects(), assemblyFolder_);
    nextProgressMark_ = now + indexInterval_;
  }
  partSize_ = 0;
  pendingEnvelopes_.clear();
  slicePart_.reset();
}

// Runs on the parts queue, so records offered earlier are in the part before it closes. A failure
// is kept for sync() even when waiting.
void SlicePartAssembly::commitPendingEnvelopes(bool wait) {
  auto close = [this] {
    try {
      closePart();
    } catch (...) {
      failure_.keepCurrent();
    }
  };
  if (wait) {
    partsQueue_.sync(close);
  } else {
    partsQueue_.async(close);
  }
}

void SlicePartAssembly::sync() {
  partsQueue_.sync([] {});
  // Raised after the queue is empty, when no job can add a failure, and before the sink is synced.
  raiseFailure();
  if (sink_) sink_->sync();
}

// Like sync(), but keeps a failure of the sink instead of throwing it.
void SlicePartAssembly::drain() {
  partsQueue_.sync([] {});
  try {
    if (sink_) sink_->sync();
  } catch (...) {
    failure_.keepCurrent();
  }
}

void SlicePartAssembly::writeSliceIndex() {
  // Throws on an earlier failure, so no index is written after one. A part still open is not yet
  // in the slice and would be missing from the index.
  sync();
  work_.container->writeSliceObjects(slice_->asObjects(), assemblyFolder_);
}

}  // namespace kavrell
