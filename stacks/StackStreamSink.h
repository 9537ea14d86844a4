// StackStreamSink: the envelope sink that writes into container file streams, strictly
// in call order (positions are not used: a stream is written once from start to end).
// Small writes are combined in a buffer of two memory pages; every write and every end
// of a stream runs as a job on the serial queue "stream.write", so the writer does not
// wait for storage. At most two streams are unfinished at a time (the one being
// written and one ending in the queue); setting a third waits. At most 16 MiB wait in
// the queue (a larger write alone): a write beyond that waits, so a device slower than
// the writer holds the writer back instead of filling memory.
//
// Stream failures are recorded by the streams; the sink keeps the first one for its
// whole life and raises it from every later close and sync. Fill envelopes are refused:
// part files hold data envelopes only. Segments are coded with the stack profile
// (minimum 48 bytes, shift 7, level 9) by StackSegmentCoder.
//
// Ownership and threads: held by std::shared_ptr; one thread calls it at a time. It
// holds the current stream strongly; a stream ending in the queue is held by its job.
// Dropping the sink waits for its queued jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Dispatch.h"
#include "repository/io/EnvelopeSink.h"
#include "stacks/StackFileStream.h"

namespace kavrell {

class StackStreamSink : public EnvelopeSink {
 public:
  static constexpr int64_t kHardLimitMargin = 16777216;  // 16 MiB beyond the soft limit
  static constexpr const char* kWriteQueueLabel = "stream.write";
  static constexpr size_t kQueuedBytesLimit = 16777216;  // 16 MiB

  StackStreamSink();
  ~StackStreamSink() override;

  // Ends the current stream (close, which may raise) and writes into this one next.
  void setStream(std::shared_ptr<StackFileStream> stream);
  const std::shared_ptr<StackFileStream>& stream() const { return stream_; }

  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override;
  // The position is ignored: bytes go to the stream in call order.
  void writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing) override;
  // Raises "Bug" "fill envelopes not supported".
  bool writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                   EnvelopeSinkFillDelegate* delegate) override;
  // The set limit, else the part-size limit of the current stream's container (0 when
  // there is neither).
  int64_t softSizeLimit() override;
  void setSoftSizeLimit(int64_t limit) { softSizeLimit_.store(limit); }
  int64_t hardSizeLimit() override { return softSizeLimit() + kHardLimitMargin; }

  // Hands on the buffer and queues the stream's end; raises the first recorded failure.
  void close();
  // Waits until every queued job ran; raises the first recorded failure.
  void sync();

  // The write-combining buffer's capacity (twice the stream's smallest worthwhile write).
  size_t bufferCapacity() const { return buffer_.size(); }
  size_t bufferedBytes() const { return count_; }
  // The bytes handed to the queue and not yet written by it.
  size_t queuedBytes() const;

 private:
  void writeBuffer();
  // Queues the bytes for the current stream; null queues its end.
  void write(const void* bytes, size_t length);
  void raiseStreamException() const;
  void waitForQueueRoom(size_t length);
  void releaseQueued(size_t length);
  void keepStreamException(const KLException& e);

  std::atomic<int64_t> softSizeLimit_{0};
  DispatchQueue writeQueue_;
  DispatchSemaphore inflightStreams_{2};
  mutable std::mutex exceptionLock_;
  std::optional<KLException> streamException_;
  mutable std::mutex queuedLock_;
  std::condition_variable queueRoom_;
  size_t queuedBytes_ = 0;
  PlistData buffer_;
  size_t count_ = 0;
  std::shared_ptr<StackFileStream> stream_;
};


}  // namespace kavrell
