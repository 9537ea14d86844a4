// EnvelopeSink: the abstract writer of envelopes (the wire format is EnvelopeFormat.h).
// It frames a data envelope (header, content, padding, Adler-32) through the
// overridable writeRawData; subclasses (FileSink, the stack engine's stream sink) supply
// the storage, fill envelopes, the size limits and the free-space watch.
//
// Ownership and threads: held by shared_ptr. Writes to one sink are serialised by its
// callers; the sink takes no lock around writes. The checksum of a data envelope is
// computed on a global queue while its header and content are written. The fields
// (limits, encoder, margin) may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "repository/io/Envelope.h"

namespace kavrell {

class PackageSink;
class EnvelopeSink;
class PendingEnvelopeChecksum;

// Consulted while a large fill is zeroed: answering true has the rest quick-filled
// (left as it was, with the quick-fill checksum as trailer).
class EnvelopeSinkFillDelegate {
 public:
  virtual ~EnvelopeSinkFillDelegate() = default;
  // remaining: the part of the fill still to be zeroed, as a fraction (0..1) of its
  // physical length.
  virtual bool suggestQuickFillForSink(EnvelopeSink& sink, double remaining) = 0;
};

class EnvelopeSink : public std::enable_shared_from_this<EnvelopeSink> {
 public:
  EnvelopeSink() = default;
  EnvelopeSink(const EnvelopeSink&) = delete;
  EnvelopeSink& operator=(const EnvelopeSink&) = delete;
  virtual ~EnvelopeSink() = default;

  // A sink envelope able to take that many content bytes; the base answers null.
  virtual SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size);
  // Writes a data envelope at a position. Raises "IO" "package write beyond hard limit"
  // (nothing written) when it would reach the hard limit. The envelope's bytes must stay
  // unchanged until the call returns.
  virtual void writeEnvelope(const ContentEnvelope& envelope, uint64_t position);
  // Writes a fill envelope of the physical length (a multiple of 8, at least 8);
  // answers true when the body is zeros, false when it was quick-filled. The base
  // writes nothing and answers true.
  virtual bool writeFillAt(uint64_t position, uint64_t length, bool suggestQuickFill,
                           EnvelopeSinkFillDelegate* delegate);
  // Writes bytes at a position; `throwing` is the reason of the exception raised when
  // the write fails. The base does nothing.
  virtual void writeRawData(const void* data, uint64_t length, uint64_t position, const std::string& throwing);

  virtual int64_t softSizeLimit();
  virtual int64_t hardSizeLimit();
  virtual void startFreeSpaceChecking() {}
  virtual void stopFreeSpaceChecking() {}

  uint64_t maxContentLength() const { return maxContentLength_.load(); }
  void setMaxContentLength(uint64_t length) { maxContentLength_.store(length); }
  std::shared_ptr<ByteStreamCoder> byteStreamEncoder() const;
  void setByteStreamEncoder(std::shared_ptr<ByteStreamCoder> encoder);
  std::shared_ptr<PackageSink> packageSink() const;
  void setPackageSink(const std::shared_ptr<PackageSink>& sink);
  int64_t additionalFreeSpaceMargin() const { return additionalFreeSpaceMargin_.load(); }
  void setAdditionalFreeSpaceMargin(int64_t margin) { additionalFreeSpaceMargin_.store(margin); }

  // The sink as named in exception details.
  virtual std::string description() const;
  std::string className() const { return EnvelopeClassName(typeid(*this)); }

 private:
  void writeFramedEnvelope(const ContentEnvelope& envelope, uint64_t position, PendingEnvelopeChecksum& checksum);

  std::atomic<uint64_t> maxContentLength_{kDefaultMaxContentLength};
  std::atomic<int64_t> additionalFreeSpaceMargin_{0};
  mutable std::mutex fieldLock_;  // encoder and package sink
  std::shared_ptr<ByteStreamCoder> byteStreamEncoder_;
  std::weak_ptr<PackageSink> packageSink_;
};
using EnvelopeSinkRef = std::shared_ptr<EnvelopeSink>;

}  // namespace kavrell
