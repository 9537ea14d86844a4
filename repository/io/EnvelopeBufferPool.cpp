#include "repository/io/EnvelopeBufferPool.h"

#include <algorithm>

namespace kavrell {

// A buffer whose bytes go back to its pool, if the pool still lives, when it dies.
class EnvelopeBufferPool::PooledBuffer : public EnvelopeDataBuffer {
 public:
  PooledBuffer(std::unique_ptr<uint8_t[]> bytes, size_t length, size_t capacity,
               std::weak_ptr<EnvelopeBufferPool> pool)
      : EnvelopeDataBuffer(std::move(bytes), length), capacity_(capacity), pool_(std::move(pool)) {}
  ~PooledBuffer() override {
    if (auto pool = pool_.lock()) pool->giveBack(takeBytes(), capacity_);
  }

 private:
  size_t capacity_;
  std::weak_ptr<EnvelopeBufferPool> pool_;
};

std::shared_ptr<EnvelopeBufferPool> EnvelopeBufferPool::make() { return std::make_shared<EnvelopeBufferPool>(); }

size_t EnvelopeBufferPool::capacityFor(size_t length) {
  return (length + kSizeGranule - 1) / kSizeGranule * kSizeGranule;
}

std::shared_ptr<EnvelopeDataBuffer> EnvelopeBufferPool::buffer(size_t length) {
  const size_t capacity = capacityFor(length);
  if (capacity < kSmallestPooled || capacity > kLargestPooled) return std::make_shared<EnvelopeDataBuffer>(length);
  std::unique_ptr<uint8_t[]> bytes = takeSpare(capacity);
  if (!bytes) bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  return std::make_shared<PooledBuffer>(std::move(bytes), length, capacity, weak_from_this());
}

size_t EnvelopeBufferPool::keptCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return spares_.size();
}

std::unique_ptr<uint8_t[]> EnvelopeBufferPool::takeSpare(size_t capacity) {
  std::lock_guard<std::mutex> guard(lock_);
  // The newest spare of the class first: its bytes are the likeliest still in cache.
  auto found = std::find_if(spares_.rbegin(), spares_.rend(),
                            [capacity](const Spare& spare) { return spare.capacity == capacity; });
  if (found == spares_.rend()) return nullptr;
  std::unique_ptr<uint8_t[]> bytes = std::move(found->bytes);
  spares_.erase(std::next(found).base());
  return bytes;
}

void EnvelopeBufferPool::giveBack(std::unique_ptr<uint8_t[]> bytes, size_t capacity) {
  if (!bytes) return;
  std::unique_ptr<uint8_t[]> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  if (spares_.size() >= kKeptBuffers) {
    // The oldest spare makes room: a size class no longer asked for does not stay.
    dropped = std::move(spares_.front().bytes);
    spares_.erase(spares_.begin());
  }
  spares_.push_back(Spare{std::move(bytes), capacity});
}

}  // namespace kavrell
