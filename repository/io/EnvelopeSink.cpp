/*
 * Lays out a data envelope as header, content, padding and checksum and hands the bytes to the
 * virtual writeRawData. writeEnvelope refuses positions that reach the hard limit, starts the
 * checksum, checks the content length, then takes one of two paths: a buffer with room for the
 * framing, or separate writes of the parts. The checksum comes last on both, so a large sum can
 * run on a queue meanwhile. The base storage calls write nothing, so a subclass has to override
 * them.
 */
#include "repository/io/EnvelopeSink.h"

#include <cstdio>
#include <cstring>

#include "foundation/KLException.h"
#include "platform/Dispatch.h"

namespace kavrell {

// Contents below this are summed on the writing thread: handing them to a queue costs
// more than the sum itself.
constexpr uint64_t kConcurrentChecksumMinimum = 0x100000;

// The Adler-32 of an envelope's content, summed on a high-priority global queue while
// the header and content are written, or at once for small contents.
class PendingEnvelopeChecksum {
 public:
  // The bytes must stay valid and unchanged while this object lives, because the queued block
  // reads them through a bare pointer. A length of 0xFFFFF is summed here, 0x100000 on the queue.
  PendingEnvelopeChecksum(const uint8_t* bytes, uint64_t length) {
    if (length < kConcurrentChecksumMinimum) {
      value_ = EnvelopeAdler32(bytes, length);
      ready_ = true;
      return;
    }
    // The block shares the state: the waiting thread may wake and destroy this object while
    // signal() is still returning, and the semaphore has to outlive that call.
    auto shared = state_;
    DispatchQueue::global(DispatchPriority::High).async([shared, bytes, length] {
      shared->value = EnvelopeAdler32(bytes, length);
      shared->done.signal();
    });
  }
  ~PendingEnvelopeChecksum() {
    // The block reads the caller's bytes: never return before it finished.
    if (!ready_) state_->done.wait();
  }
  bool ready() const { return ready_; }
  uint32_t value() {
    if (!ready_) {
      // The block signals once, so there is one wait: ready_ keeps a second value() call and the
      // destructor from waiting for a signal that will not come.
      state_->done.wait();
      value_ = state_->value;
      ready_ = true;
    }
    return value_;
  }

 private:
  struct State {
    DispatchSemaphore done{0};
    uint32_t value = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  uint32_t value_ = 0;
  bool ready_ = false;
};

SinkEnvelopeRef EnvelopeSink::sinkEnvelopeOfSize(uint64_t size) {
  (void)size;
  return nullptr;
}

void EnvelopeSink::writeEnvelope(const ContentEnvelope& envelope, uint64_t position) {
  uint64_t contentLength = envelope.contentLength();
  uint64_t physicalLength = envelope.physicalLength();
  int64_t hardLimit = hardSizeLimit();
  // A negative limit is tested before the cast would make it huge, and the last test catches a sum
  // that wrapped past 64 bits. With a limit of 64, 16 bytes at 48 are refused and at 40 accepted.
  if (hardLimit < 0 || position + physicalLength >= uint64_t(hardLimit) || position + physicalLength < position) {
    throw KLException(KLException::IO, "package write beyond hard limit")
        .setMessage("writeEnvelope", description())
        .setFilePosition(position);
  }
  const uint8_t* content = envelope.bytes();
  // If a check or write below throws, unwinding runs the destructor, which waits for the queue
  // before the caller can release the content.
  PendingEnvelopeChecksum checksum(content, contentLength);
  if (contentLength < 1 || contentLength > maxContentLength()) {
    KLThrowAssert("writeEnvelope", "EnvelopeSink", __FILE__, __LINE__, "invalid content size (%lld)",
                  (long long)contentLength);
  }
  // setMaxContentLength takes any value, so the header field's own limit is tested too: a length
  // of 0x1000000 would spill into the type byte.
  if (contentLength > kMaxEnvelopeContentLength) {
    KLThrowAssert("writeEnvelope", "EnvelopeSink", __FILE__, __LINE__,
                  "contentLength (%zu) exceeds variable portion of envelope header", size_t(contentLength));
  }
  if (envelope.frameBytes()) {
    writeFramedEnvelope(envelope, position, checksum);
    return;
  }
  // Five content bytes at position 0 put the header at 0, the content at 4, three zeros at 9 and
  // the checksum at 12, 16 bytes in all.
  uint8_t word[4];
  storeBigEndian32(word, uint32_t(contentLength));
  writeRawData(word, sizeof word, position, "failed to write envelope header");
  writeRawData(content, contentLength, position + kEnvelopeHeaderLength, "failed to write envelope content");
  uint64_t padding = PaddingForContentLength(contentLength);
  uint64_t trailerPosition = position + kEnvelopeHeaderLength + contentLength;
  if (padding != 0) {
    static const uint8_t zeros[8] = {};
    writeRawData(zeros, padding, trailerPosition, "failed to write envelope padding");
    trailerPosition += padding;
  }
  storeBigEndian32(word, checksum.value());
  writeRawData(word, sizeof word, trailerPosition, "failed to write envelope checksum");
}

// The envelope's buffer has room around the content: header, padding and checksum go
// there and the whole envelope is written at once. Only a large content, whose
// checksum is still being summed, has its checksum written after the rest.
void EnvelopeSink::writeFramedEnvelope(const ContentEnvelope& envelope, uint64_t position, PendingEnvelopeChecksum& checksum) {
  // The content already lies at frame + 4; behind it the buffer needs room for up to 7 padding
  // bytes and the 4 checksum bytes.
  uint8_t* frame = envelope.frameBytes();
  uint64_t contentLength = envelope.contentLength();
  uint64_t padding = PaddingForContentLength(contentLength);
  uint64_t trailer = kEnvelopeHeaderLength + contentLength + padding;
  storeBigEndian32(frame, uint32_t(contentLength));
  std::memset(frame + kEnvelopeHeaderLength + contentLength, 0, padding);
  if (checksum.ready()) {
    storeBigEndian32(frame + trailer, checksum.value());
    writeRawData(frame, trailer + kEnvelopeTrailerLength, position, "failed to write envelope content");
    return;
  }
  writeRawData(frame, trailer, position, "failed to write envelope content");
  uint8_t word[4];
  storeBigEndian32(word, checksum.value());
  writeRawData(word, sizeof word, position + trailer, "failed to write envelope checksum");
}

bool EnvelopeSink::writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                               EnvelopeSinkFillDelegate* delegate) {
  (void)position;
  (void)length;
  (void)suggestQuickFill;
  (void)delegate;
  return true;
}

void EnvelopeSink::writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing) {
  (void)data;
  (void)length;
  (void)position;
  (void)throwing;
}

// Derived from the virtual hardSizeLimit, so a subclass's limit carries over: 64 gives 63, the
// default 6 TiB gives 6048 GiB.
int64_t EnvelopeSink::softSizeLimit() {
  int64_t hard = hardSizeLimit();
  return hard - hard / 64;
}

int64_t EnvelopeSink::hardSizeLimit() { return kDefaultHardSizeLimit; }

std::shared_ptr<ByteStreamCoder> EnvelopeSink::byteStreamEncoder() const {
  std::lock_guard<std::mutex> lock(fieldLock_);
  return byteStreamEncoder_;
}

void EnvelopeSink::setByteStreamEncoder(std::shared_ptr<ByteStreamCoder> encoder) {
  std::lock_guard<std::mutex> lock(fieldLock_);
  byteStreamEncoder_ = std::move(encoder);
}

std::shared_ptr<PackageSink> EnvelopeSink::packageSink() const {
  std::lock_guard<std::mutex> lock(fieldLock_);
  return packageSink_.lock();
}

void EnvelopeSink::setPackageSink(const std::shared_ptr<PackageSink>& sink) {
  std::lock_guard<std::mutex> lock(fieldLock_);
  packageSink_ = sink;
}

std::string EnvelopeSink::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "%s@%p", className().c_str(), static_cast<const void*>(this));
  return text;
}

}  // namespace kavrell
