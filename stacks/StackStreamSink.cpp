/*
 * Turns write calls into jobs on one serial queue, so bytes reach a stream in the order of the
 * calls. Small pieces gather in a buffer, large ones pass it by, and both are copied into a job
 * once the queue has room. A stream must be set before the first write and closed after the last,
 * because only the job that ends a stream takes its failure over into the sink.
 */
#include "stacks/StackStreamSink.h"

#include <cstring>

#include "stacks/StackSegmentCoder.h"
#include "stacks/StackContainer.h"
#include "stacks/StackContainerFile.h"

namespace kavrell {
namespace {

// Stack files are written once and kept long: their segments get the strongest coding.
const CompressionProfile kStackProfile{48, 7, 9};

}  // namespace

StackStreamSink::StackStreamSink() : writeQueue_(DispatchQueue::serial(kWriteQueueLabel)) {
  setByteStreamEncoder(std::make_shared<StackSegmentCoder>(&kStackProfile));
}

StackStreamSink::~StackStreamSink() {
  try {
    // Queued jobs use this sink through a plain pointer, so they must finish before its members
    // go. Bytes still in the buffer are not handed on here; that takes an earlier close.
    writeQueue_.sync([] {});
  } catch (...) {
    // The jobs record their failures in the streams; nothing is raised from here.
  }
}

void StackStreamSink::setStream(std::shared_ptr<StackFileStream> stream) {
  if (!stream) throw KLException(KLException::Bug, "no stream to write").setMessage("setStream", description());
  close();
  stream_ = std::move(stream);
  // Takes one of two slots, which a stream's end job gives back. With A and B unfinished, setting
  // C waits here until A has ended.
  inflightStreams_.wait();
  const size_t capacity = 2 * stream_->meagerWriteSize();
  if (capacity != buffer_.size()) buffer_.assign(capacity, 0);
}

SinkEnvelopeRef StackStreamSink::sinkEnvelopeOfSize(uint64_t size) { return std::make_shared<SinkMallocEnvelope>(size); }

void StackStreamSink::writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing) {
  (void)position;
  if (!stream_) throw KLException(KLException::Bug, throwing).setMessage("writeRawData", description());
  if (length < buffer_.size()) {
    // With a capacity of 8192 and 5000 bytes buffered, a write of 4000 first hands on the 5000 and
    // then starts the buffer anew.
    if (count_ + length > buffer_.size()) writeBuffer();
    std::memcpy(buffer_.data() + count_, data, size_t(length));
    count_ += size_t(length);
    return;
  }
  // The buffered bytes came earlier, so they must be queued before these.
  writeBuffer();
  write(data, size_t(length));
}

bool StackStreamSink::writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                                 EnvelopeSinkFillDelegate* delegate) {
  (void)position;
  (void)length;
  (void)suggestQuickFill;
  (void)delegate;
  throw KLException(KLException::Bug, "fill envelopes not supported").setMessage("writeFillAt", description());
}

int64_t StackStreamSink::softSizeLimit() {
  int64_t limit = softSizeLimit_.load();
  if (limit != 0) return limit;
  if (!stream_ || !stream_->file()) return 0;
  auto container = stream_->file()->container();
  return container ? container->stackPartSizeLimit() : 0;
}

void StackStreamSink::close() {
  if (stream_) {
    writeBuffer();
    write(nullptr, 0);
    stream_.reset();
  }
  // The end just queued may not have run yet, so a failure of this stream may show only at a later
  // sync or close.
  raiseStreamException();
}

void StackStreamSink::sync() {
  writeQueue_.sync([] {});
  raiseStreamException();
}

void StackStreamSink::writeBuffer() {
  if (count_ == 0) return;
  write(buffer_.data(), count_);
  count_ = 0;
}

void StackStreamSink::write(const void* bytes, size_t length) {
  // The job needs its own reference, as close drops stream_ right after queuing the end.
  std::shared_ptr<StackFileStream> stream = stream_;
  if (!bytes) {
    writeQueue_.async([this, stream] {
      stream->write(nullptr);
      if (auto failure = stream->exception()) keepStreamException(*failure);
      inflightStreams_.signal();
    });
    return;
  }
  if (length == 0) return;
  waitForQueueRoom(length);
  auto data = std::make_shared<const PlistData>(static_cast<const uint8_t*>(bytes),
                                                static_cast<const uint8_t*>(bytes) + length);
  writeQueue_.async([this, stream, data] {
    // Gives the room back even when the stream raises; otherwise a waiting writer might never
    // wake.
    struct Release {
      StackStreamSink& sink;
      size_t length;
      ~Release() { sink.releaseQueued(length); }
    } release{*this, data->size()};
    stream->write(data);
  });
}

size_t StackStreamSink::queuedBytes() const {
  std::lock_guard<std::mutex> lock(queuedLock_);
  return queuedBytes_;
}

void StackStreamSink::waitForQueueRoom(size_t length) {
  std::unique_lock<std::mutex> lock(queuedLock_);
  // An empty queue admits any length, or a write above the limit would wait forever. With 10 MiB
  // queued, 6 MiB more fits but 7 MiB waits.
  queueRoom_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + length <= kQueuedBytesLimit; });
  queuedBytes_ += length;
}

void StackStreamSink::releaseQueued(size_t length) {
  {
    std::lock_guard<std::mutex> lock(queuedLock_);
    queuedBytes_ -= length;
  }
  queueRoom_.notify_all();
}

void StackStreamSink::keepStreamException(const KLException& e) {
  std::lock_guard<std::mutex> lock(exceptionLock_);
  if (!streamException_) streamException_ = e;
}

void StackStreamSink::raiseStreamException() const {
  std::lock_guard<std::mutex> lock(exceptionLock_);
  if (streamException_) throw *streamException_;
}

}  // namespace kavrell
