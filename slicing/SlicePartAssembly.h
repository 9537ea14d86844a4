// SlicePartAssembly: turns the records offered for one slice into its part files.
// Records are re-encoded for the stack concurrently and written strictly in the order
// offered, on the serial queue "cascade.parts"; a part is closed before it would reach
// the container's part size limit (a record that alone reaches it gets a part of its
// own). Records offered as deferred are held back and written when their part closes,
// sorted by record type (data, list, file, directory, legacy, session) and ascending
// package number, as the metadata phase wants. After a part is closed its file is
// synced before the slice index in the assembly folder names it; that index is
// rewritten at most every indexInterval (120 s), so a later transfer can resume.
//
// An encrypted archive's records are copied as they are (never decoded), so the
// container holds none of its plaintext; others are re-encoded with the stack profile
// when that changes them.
//
// Failures of transcoding and writing are kept as the transfer's first failure
// (failure()); the caller raises it at its checks (raiseFailure). At most 128 offered
// records are between offer and write at a time, re-encoded on the queue
// "cascade.encode", one thread per processor unless the work says otherwise: more
// threads than processors only add compressors, scratch room and switches. The part
// files are the same for any number of threads.
//
// Ownership and threads: owned by the slice transfer. addPartEnvelope is called by one
// thread at a time (the command's thread or a serial queue it waits for); the other
// calls on the command's thread. The container and the slice must outlive the slice's
// assembly. Dropping the assembly waits for its queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/Dispatch.h"
#include "slicing/SliceWork.h"
#include "stacks/StackStreamSink.h"
#include "stacks/Slice.h"

namespace kavrell {

class BigPackageSet;
class SourceEnvelope;
class SinkEnvelope;

class SlicePartAssembly {
 public:
  static constexpr long kRunawayLimit = 128;
  static constexpr const char* kPartsQueueLabel = "cascade.parts";
  static constexpr const char* kEncodeQueueLabel = "cascade.encode";
  using Clock = std::chrono::steady_clock;

  explicit SlicePartAssembly(SliceWork work);
  ~SlicePartAssembly();
  SlicePartAssembly(const SlicePartAssembly&) = delete;
  SlicePartAssembly& operator=(const SlicePartAssembly&) = delete;

  // Starts assembling the slice in the folder: a new slice (no parts), or a resumed one
  // whose parts are already there (numbering continues after them, their packages are
  // not offered again). A new part sink is made; the index is written at the first
  // part close.
  void beginSlice(Slice::Ref slice, StackContainer::FolderRef assemblyFolder);
  const Slice::Ref& slice() const { return slice_; }
  const StackContainer::FolderRef& assemblyFolder() const { return assemblyFolder_; }

  // Parts started from now on hold metadata / shared data.
  void setPhase(bool meta, bool shared);

  // Offers one record (type 1-6). A package the slice holds already only counts on the
  // progress. Returns once the record is queued. The cancel-or-pause checkpoint is passed
  // first when `checkpoint` is set: only on the command's thread; an offer from another
  // thread leaves the checkpoint to the command's thread.
  void addPartEnvelope(const std::shared_ptr<SourceEnvelope>& envelope, uint32_t number, int type, bool defer,
                       bool checkpoint = true);
  // The packages the slice holds or was offered; the caller may add to it (records it
  // wants passed over). Only the offering side uses it.
  BigPackageSet& partialSlicePackages() { return *partialSlicePackages_; }
  bool holdsPackage(uint32_t number) const;

  // Closes the open part (if any) on the parts queue; waits for it when asked. A
  // failure is kept as the transfer's failure.
  void commitPendingEnvelopes(bool wait);
  // Waits for the parts queue and the part sink's writes; raises the first failure.
  void sync();
  // Waits for the parts queue and the sink without raising (failures stay kept).
  void drain();
  // Writes the slice's index into the assembly folder now (after sync).
  void writeSliceIndex();

  TransferFailure& failure() { return failure_; }
  void raiseFailure() const { failure_.raiseIfSet(); }

  // Counters over the whole command: source bytes, transcoded bytes, bytes written.
  int64_t bytesOriginal() const { return bytesOriginal_; }
  int64_t bytesTranscoded() const { return bytesTranscoded_; }
  int64_t bytesCompleted() const { return bytesCompleted_; }
  void addBytesCompleted(int64_t bytes) { bytesCompleted_ += bytes; }
  // The status that counts offers and shows bytes (the shared phase swaps its own in).
  void setStatus(std::shared_ptr<SliceCommandStatus> status) { work_.status = std::move(status); }

  // How often a growing slice's index is rewritten, and the clock it is judged by.
  void setIndexInterval(Clock::duration interval) { indexInterval_ = interval; }
  void setClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  struct Offer;
  std::shared_ptr<SinkEnvelope> transcode(const std::shared_ptr<SourceEnvelope>& envelope);
  void writeOffer(Offer& offer);
  void readyNextPart();
  void closePart();
  void writeEnvelope(const SinkEnvelope& envelope, uint64_t position);
  static unsigned encodingWidth(unsigned threads);

  SliceWork work_;
  DispatchQueue partsQueue_;
  DispatchQueue encodeQueue_;
  DispatchSemaphore runawayBrake_{kRunawayLimit};
  TransferFailure failure_;
  std::shared_ptr<StackStreamSink> sink_;
  Slice::Ref slice_;
  StackContainer::FolderRef assemblyFolder_;
  std::shared_ptr<BigPackageSet> partialSlicePackages_;
  bool metaPhase_ = false;
  bool sharedPhase_ = false;
  // Changed on the parts queue only while a slice is written.
  std::shared_ptr<SlicePart> slicePart_;
  std::map<uint32_t, std::shared_ptr<SinkEnvelope>> pendingEnvelopes_;
  int64_t partSize_ = 0;
  uint64_t nextPartFileIndex_ = 0;
  StackContainer::FolderRef clusterFolder_;
  std::optional<Clock::time_point> nextProgressMark_;
  std::atomic<int64_t> bytesOriginal_{0};
  std::atomic<int64_t> bytesTranscoded_{0};
  std::atomic<int64_t> bytesCompleted_{0};
  Clock::duration indexInterval_ = std::chrono::seconds(120);
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
};

}  // namespace kavrell
