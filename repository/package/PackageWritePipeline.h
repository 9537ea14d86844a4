// PackageWritePipeline: new data records whose envelopes are encoded (compressed,
// encrypted, framed) on worker threads and written in number order, so the data file and
// its indexes come out as a write of one record after the other would leave them.
//
// The caller's thread takes each record's number from the package index at once and
// hands the block (copied) to the encoders, loops on the worker queue
// "packagesink.encode" that take the waiting records oldest first until none is left.
// An encoder is only woken once several records wait for each one running: a wake-up
// per block would cost the caller more than many an encoding. Placement, the
// write and the recording of a record (package index, references, and the caller's
// `recorded` step, the data-hash entry) happen on a caller's thread, in number order:
// whenever a record is handed over, the finished heads of the queue are written; beyond
// the byte budget the caller waits for the oldest record and writes it. A record the
// caller needs (to write it, or for its length) that no worker has started yet is
// encoded by the caller itself rather than waited for. A record the caller encoded
// itself (an item record, say) may be queued too, to be written in turn after those
// in flight (submitEncoded). A record still
// in flight is found by its checksum and bytes (findPending), so a block equal to it is
// never stored twice. A read of a number not yet written first writes up to it
// (PendingPackageWrites).
//
// A failure of an encoding or a write is raised, naming the record, at the next call
// (handing over, writing pending records, a read that needs them) and at every call
// after it until discard(): the numbers handed out after the failed one name records
// that will never be written, so nothing may be committed after it. The caller's
// `failed` step may restate it first (say, naming what the record was written for),
// since it may surface long after that caller moved on.
//
// The caller learns the physical length of a record in its `recorded` step: a caller
// that counts the bytes it wrote never waits for an encoding.
//
// Ownership and threads: owned by its package sink, which outlives it. Every caller-side
// call is made with orderLock() held (recursive; the sink's writes take it too);
// writePendingPackage may come from any thread and takes it itself. Workers touch only
// their own record.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/Dispatch.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

class KLException;

class PackageWritePipeline : public PendingPackageWrites {
 public:
  // Bytes in flight (copies of the blocks and their envelopes) before a caller waits: by
  // default enough to keep every encoder fed, kBudgetPerWorker for each and at most
  // kLargestBudget. More only holds memory: every record in flight beyond what the
  // encoders take is a copy waiting in a queue (and in the allocator's per-thread heaps).
  static constexpr uint64_t kBudgetPerWorker = uint64_t(512) << 10;
  static constexpr uint64_t kLargestBudget = uint64_t(16) << 20;
  static constexpr uint64_t kBudgetForWorkers = ~uint64_t(0);
  // What a record in flight holds besides its bytes (its pending entry, envelope objects,
  // failure step and index entries), counted against the budget: thousands of small
  // records written in turn (a large folder's file records) would otherwise fit in it
  // while holding many times their bytes.
  static constexpr uint64_t kRecordOverhead = 1024;
  // Records waiting per running encoder before one more is woken.
  static constexpr size_t kWaitingPerEncoder = 8;
  // Runs after the record was written and entered in the package index, with the
  // physical length of its envelope.
  using RecordedBlock = std::function<void(uint32_t number, uint64_t physicalLength)>;
  // Runs when the record's encoding or write failed: may restate the failure (named
  // with the record's number) before it is raised.
  using FailedBlock = std::function<KLException(const KLException& failure)>;

  // workers 0: one per processor.
  explicit PackageWritePipeline(PackageSink& sink, uint64_t budget = kBudgetForWorkers, unsigned workers = 0);
  ~PackageWritePipeline() override;
  PackageWritePipeline(const PackageWritePipeline&) = delete;
  PackageWritePipeline& operator=(const PackageWritePipeline&) = delete;

  std::recursive_mutex& orderLock() { return orderLock_; }

  // Hands a new data record over and answers its number. `flags` are added to the
  // record's own; `physicalLength`, when given, receives the envelope's length (the
  // call then waits for this record's encoding: callers that can take the length in
  // `recorded` pass none).
  uint32_t submitData(uint64_t checksum, const uint8_t* bytes, size_t length, uint16_t flags,
                      RecordedBlock recorded, uint64_t* physicalLength = nullptr, FailedBlock failed = nullptr);
  // Queues a record the caller numbered and encoded, to be written after the records in
  // flight, placed as `placement` says. `failed` as for submitData.
  void submitEncoded(const RecordPlacement& placement, SinkEnvelopeRef envelope, FailedBlock failed = nullptr);
  // Whether a record queued now would wait for others (else it may as well be written).
  bool holdsRecordsBefore() const { return !queue_.empty() && !writing_; }
  // The number of a record in flight holding exactly these bytes, else 0.
  uint32_t findPending(uint64_t checksum, const uint8_t* bytes, size_t length);
  // Writes the records at the head whose encoding has finished; never waits.
  void writeEncoded();
  // Writes every record in flight, waiting for their encoding.
  void writeAll();
  // Raises the failure that stopped the pipeline, if any.
  void raiseFailure();
  // Drops the records in flight unwritten and forgets a failure (the action is given up).
  void discard();
  bool empty() const { return queue_.empty(); }

  void writePendingPackage(uint32_t number) override;

  // A budget of 0 holds nothing back: the records are encoded and written one after the
  // other on the caller's thread, as without the pipeline.
  uint64_t budget() const { return budget_; }
  static uint64_t budgetForWorkers(unsigned workers) {
    return std::min(kLargestBudget, std::max<uint64_t>(workers, 1) * kBudgetPerWorker);
  }
  void setBudget(uint64_t budget) { budget_ = budget; }

 private:
  struct Pending;
  // Shared with the workers, which may finish after the pipeline is gone.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    // Records no encoder took yet, oldest first; those the caller encoded meanwhile
    // are skipped.
    std::deque<std::weak_ptr<Pending>> waiting;
    size_t encoders = 0;  // encoder loops started and not ended
    size_t running = 0;   // records an encoder is encoding
  };

  DispatchQueue& workerQueue();
  // Hands the record to the encoders, waking one when enough records wait.
  void handToEncoders(const std::shared_ptr<Pending>& item);
  // Wakes an encoder when records wait and none runs.
  void wakeIdleEncoders();
  // An encoder loop: encodes the waiting records until none is left.
  static void encodeWaiting(Progress& progress);
  // Writes the head; false (nothing done) when it is not encoded and wait is false.
  bool writeHead(bool wait);
  // Encodes the record unless another encoder took it; true when this call did.
  static bool encodeOnce(Pending& item, std::mutex& progressLock);
  void waitEncoded(Pending& item);
  [[noreturn]] void fail(const Pending& item, std::exception_ptr failure);
  void dropAll();
  void forget(const std::shared_ptr<Pending>& item);

  PackageSink& sink_;
  uint64_t budget_;
  unsigned workers_;
  DispatchQueue workerQueue_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();

  std::recursive_mutex orderLock_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::unordered_multimap<uint64_t, std::shared_ptr<Pending>> byChecksum_;
  uint64_t bytesInFlight_ = 0;
  bool writing_ = false;
  std::exception_ptr failure_;

  // The numbers in flight, for readers on other threads.
  std::mutex numbersLock_;
  std::unordered_set<uint32_t> numbers_;
};

}  // namespace kavrell
