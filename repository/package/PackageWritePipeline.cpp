#include "repository/package/PackageWritePipeline.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/package/NewDataPackage.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"

namespace kavrell {

namespace {

constexpr unsigned kMostWorkers = 32;

}  // namespace

struct PackageWritePipeline::Pending {
  uint32_t number = 0;
  uint64_t checksum = 0;
  uint64_t cost = 0;
  // The caller's block, copied: the caller may reuse its buffer once the call returns.
  std::vector<uint8_t> bytes;
  std::unique_ptr<NewDataPackage> record;
  // Set for a record the caller encoded (no data record of the pipeline's own).
  std::optional<RecordPlacement> placement;
  RecordedBlock recorded;
  FailedBlock failed;
  // Taken by the one encoder of the record: a worker, or the caller when it needs the
  // record before any worker started it.
  std::atomic<bool> claimed{false};
  // Set by the encoder before `encoded` (under the progress lock).
  SinkEnvelopeRef envelope;
  std::exception_ptr failure;
  bool encoded = false;
};

// The waiters are told by the caller.
bool PackageWritePipeline::encodeOnce(Pending& item, std::mutex& progressLock) {
  if (item.claimed.exchange(true)) return false;
  SinkEnvelopeRef envelope;
  std::exception_ptr failure;
  try {
    envelope = item.record->theEnvelopePlease();
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(progressLock);
  item.envelope = std::move(envelope);
  item.failure = failure;
  item.encoded = true;
  return true;
}

PackageWritePipeline::PackageWritePipeline(PackageSink& sink, uint64_t budget, unsigned workers)
    : sink_(sink), budget_(budget), workers_(workers) {
  if (workers_ == 0) workers_ = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  if (budget_ == kBudgetForWorkers) budget_ = budgetForWorkers(workers_);
}

PackageWritePipeline::~PackageWritePipeline() {
  // Encoders hold the records they took; waiting only keeps no encoding running for a
  // sink that is gone.
  std::unique_lock<std::mutex> lock(progress_->mutex);
  progress_->waiting.clear();
  progress_->changed.wait(lock, [this] { return progress_->running == 0; });
}

DispatchQueue& PackageWritePipeline::workerQueue() {
  if (!workerQueue_) workerQueue_ = DispatchQueue::concurrent("packagesink.encode", workers_);
  return workerQueue_;
}

void PackageWritePipeline::raiseFailure() {
  if (failure_) std::rethrow_exception(failure_);
}

uint32_t PackageWritePipeline::submitData(uint64_t checksum, const uint8_t* bytes, size_t length, uint16_t flags,
                                          RecordedBlock recorded, uint64_t* physicalLength, FailedBlock failed) {
  raiseFailure();
  auto item = std::make_shared<Pending>();
  item->checksum = checksum;
  item->bytes.assign(bytes, bytes + length);
  item->recorded = std::move(recorded);
  item->failed = std::move(failed);
  item->record = std::make_unique<NewDataPackage>(sink_.envelopeSink());
  item->record->setData(item->bytes.data(), length);
  item->record->setAllFlagsTo(uint16_t(item->record->flags() | flags));
  item->number = sink_.packageLocations()->nextPackageNumber();
  item->record->setNumber(item->number);
  auto coder = sink_.envelopeSink()->byteStreamEncoder();
  item->cost = length + item->record->sizeEstimate() + (coder ? coder->encodingBias() : 0) + kRecordOverhead;

  queue_.push_back(item);
  byChecksum_.emplace(checksum, item);
  {
    std::lock_guard<std::mutex> numbers(numbersLock_);
    numbers_.insert(item->number);
  }
  bytesInFlight_ += item->cost;
  // A reference as soon as the number is handed out, as for a record written at once.
  if (auto references = sink_.packageReferences()) references->addPackage(item->number);

  handToEncoders(item);

  const uint32_t number = item->number;
  if (physicalLength) {
    waitEncoded(*item);
    if (item->failure) writeAll();
    *physicalLength = item->envelope->physicalLength();
  }
  writeEncoded();
  while (bytesInFlight_ > budget_ && !queue_.empty()) writeHead(true);
  return number;
}

void PackageWritePipeline::handToEncoders(const std::shared_ptr<Pending>& item) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(progress_->mutex);
    progress_->waiting.push_back(item);
    wake = progress_->encoders < workers_ &&
           progress_->waiting.size() >= kWaitingPerEncoder * (progress_->encoders + 1);
    if (wake) ++progress_->encoders;
  }
  if (wake) workerQueue().async([progress = progress_] { encodeWaiting(*progress); });
}

void PackageWritePipeline::wakeIdleEncoders() {
  {
    std::lock_guard<std::mutex> lock(progress_->mutex);
    if (progress_->waiting.empty() || progress_->encoders != 0) return;
    ++progress_->encoders;
  }
  workerQueue().async([progress = progress_] { encodeWaiting(*progress); });
}

void PackageWritePipeline::encodeWaiting(Progress& progress) {
  std::unique_lock<std::mutex> lock(progress.mutex);
  while (!progress.waiting.empty()) {
    std::shared_ptr<Pending> item = progress.waiting.front().lock();
    progress.waiting.pop_front();
    if (!item || item->claimed) continue;
    ++progress.running;
    lock.unlock();
    encodeOnce(*item, progress.mutex);
    item.reset();  // the last holder frees the record outside the lock
    lock.lock();
    --progress.running;
    progress.changed.notify_all();
  }
  --progress.encoders;
}

void PackageWritePipeline::submitEncoded(const RecordPlacement& placement, SinkEnvelopeRef envelope,
                                         FailedBlock failed) {
  raiseFailure();
  auto item = std::make_shared<Pending>();
  item->number = placement.number;
  item->placement = placement;
  item->envelope = std::move(envelope);
  item->cost = item->envelope->physicalLength() + kRecordOverhead;
  item->failed = std::move(failed);
  item->claimed = true;
  item->encoded = true;
  queue_.push_back(item);
  {
    std::lock_guard<std::mutex> numbers(numbersLock_);
    numbers_.insert(item->number);
  }
  bytesInFlight_ += item->cost;
  // The few data records ahead that woke no encoder would hold this one, and every
  // record queued after it, until the action's end.
  wakeIdleEncoders();
  writeEncoded();
  while (bytesInFlight_ > budget_ && !queue_.empty()) writeHead(true);
}

uint32_t PackageWritePipeline::findPending(uint64_t checksum, const uint8_t* bytes, size_t length) {
  auto [first, last] = byChecksum_.equal_range(checksum);
  uint32_t found = 0;
  // The lowest number, as a lookup through the data hash would meet them.
  for (auto it = first; it != last; ++it) {
    const Pending& item = *it->second;
    if (item.bytes.size() != length || (length != 0 && std::memcmp(item.bytes.data(), bytes, length) != 0)) continue;
    if (found == 0 || item.number < found) found = item.number;
  }
  return found;
}

// A record no worker has started yet is encoded right here: the caller needs it now,
// and would otherwise only wait for a worker to come round to it.
void PackageWritePipeline::waitEncoded(Pending& item) {
  if (encodeOnce(item, progress_->mutex)) {
    // No encoder needs to look at the records the caller took at the front.
    std::lock_guard<std::mutex> lock(progress_->mutex);
    auto& waiting = progress_->waiting;
    while (!waiting.empty()) {
      auto front = waiting.front().lock();
      if (front && !front->claimed) break;
      waiting.pop_front();
    }
    return;
  }
  std::unique_lock<std::mutex> lock(progress_->mutex);
  progress_->changed.wait(lock, [&item] { return item.encoded; });
}

bool PackageWritePipeline::writeHead(bool wait) {
  std::shared_ptr<Pending> item = queue_.front();
  bool encoded = false;
  {
    std::lock_guard<std::mutex> lock(progress_->mutex);
    encoded = item->encoded;
  }
  if (!encoded) {
    if (!wait) return false;
    waitEncoded(*item);
  }
  writing_ = true;
  try {
    if (item->failure) std::rethrow_exception(item->failure);
    const uint64_t length = item->placement ? sink_.placePackage(*item->placement, *item->envelope)
                                            : sink_.placePackage(*item->record, *item->envelope);
    if (item->recorded) item->recorded(item->number, length);
  } catch (...) {
    writing_ = false;
    fail(*item, std::current_exception());
  }
  writing_ = false;
  queue_.pop_front();
  forget(item);
  return true;
}

void PackageWritePipeline::forget(const std::shared_ptr<Pending>& item) {
  bytesInFlight_ -= item->cost;
  auto [first, last] = byChecksum_.equal_range(item->checksum);
  for (auto it = first; it != last; ++it) {
    if (it->second == item) {
      byChecksum_.erase(it);
      break;
    }
  }
  std::lock_guard<std::mutex> numbers(numbersLock_);
  numbers_.erase(item->number);
}

void PackageWritePipeline::writeEncoded() {
  raiseFailure();
  if (writing_) return;
  while (!queue_.empty() && writeHead(false)) {
  }
}

void PackageWritePipeline::writeAll() {
  raiseFailure();
  // A write of the head that reaches the sink again (a fill, say) finds the order kept.
  if (writing_) return;
  while (!queue_.empty()) writeHead(true);
}

void PackageWritePipeline::fail(const Pending& item, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KLException& e) {
    KLException named(e);
    if (!named.details().count("PkgNumber")) named.setPackageNumber(item.number);
    failure_ = std::make_exception_ptr(item.failed ? item.failed(named) : named);
  } catch (...) {
    failure_ = failure;
  }
  dropAll();
  std::rethrow_exception(failure_);
}

void PackageWritePipeline::dropAll() {
  queue_.clear();
  byChecksum_.clear();
  bytesInFlight_ = 0;
  {
    std::lock_guard<std::mutex> numbers(numbersLock_);
    numbers_.clear();
  }
  std::unique_lock<std::mutex> lock(progress_->mutex);
  progress_->waiting.clear();
  progress_->changed.wait(lock, [this] { return progress_->running == 0; });
}

void PackageWritePipeline::discard() {
  dropAll();
  failure_ = nullptr;
}

void PackageWritePipeline::writePendingPackage(uint32_t number) {
  auto inFlight = [this, number] {
    std::lock_guard<std::mutex> numbers(numbersLock_);
    return numbers_.count(number) != 0;
  };
  if (!inFlight()) return;
  std::lock_guard<std::recursive_mutex> order(orderLock_);
  raiseFailure();
  if (writing_) return;
  while (!queue_.empty() && inFlight()) writeHead(true);
}

}  // namespace kavrell
