// EnvelopeBufferPool: envelope buffers kept for use again. A capture writes one data
// record after another, each into a fresh buffer of about the same size; taking that
// buffer from the heap and giving it back for every record costs more than filling it.
// The pool hands out buffers whose bytes come back to it when the buffer's last
// reference drops, and keeps a few of them, so the next record of the same size class
// takes those bytes without a trip to the heap. Buffers outside the pooled sizes come
// from the heap as before.
//
// Ownership and threads: held by shared_ptr (make it with make()); a buffer holds its
// pool weakly, so buffers may outlive the pool, and then free their bytes. Buffers are
// taken and given back on any thread, under the pool's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "repository/io/Envelope.h"

namespace kavrell {

class EnvelopeBufferPool : public std::enable_shared_from_this<EnvelopeBufferPool> {
 public:
  // Pooled sizes are rounded up to this, so records a little shorter share a class.
  static constexpr size_t kSizeGranule = 4096;
  // Smaller buffers are cheap enough on the heap; larger ones are rare.
  static constexpr size_t kSmallestPooled = 16 * 1024;
  static constexpr size_t kLargestPooled = 1024 * 1024;
  // Spare buffers kept at most: enough for the records in flight at once, while the
  // memory held stays small.
  static constexpr size_t kKeptBuffers = 8;

  static std::shared_ptr<EnvelopeBufferPool> make();

  // A buffer of length bytes (not zero-filled).
  std::shared_ptr<EnvelopeDataBuffer> buffer(size_t length);
  // The spare buffers kept now.
  size_t keptCount() const;

  EnvelopeBufferPool() = default;
  EnvelopeBufferPool(const EnvelopeBufferPool&) = delete;
  EnvelopeBufferPool& operator=(const EnvelopeBufferPool&) = delete;

 private:
  class PooledBuffer;
  struct Spare {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  static size_t capacityFor(size_t length);
  std::unique_ptr<uint8_t[]> takeSpare(size_t capacity);
  void giveBack(std::unique_ptr<uint8_t[]> bytes, size_t capacity);

  mutable std::mutex lock_;
  std::vector<Spare> spares_;  // oldest first
};

}  // namespace kavrell
