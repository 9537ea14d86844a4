// Envelope objects: what sinks write, what sources read, and the data resources that
// keep the bytes of read envelopes valid.
//
// Writing side: a SinkEnvelope is a buffer that one ContentWriter fills; the sink then
// writes it. SinkMallocEnvelope owns its buffer; SourceEnvelopeClone shares the bytes of
// an envelope that was read, to write them elsewhere unchanged.
// Reading side: a SourceEnvelope holds verified content and the source it came from;
// SourceMallocEnvelope owns its buffer, SourceSharedBufferEnvelope points into a buffer
// shared with other envelopes (a read-ahead ring segment, a data object) and holds that
// buffer's data resources while it lives. FillEnvelope describes a fill that was read.
//
// Data resources: an EnvelopeDataRef is a shared_ptr to an EnvelopeDataResource, an
// object whose life keeps some envelope bytes valid. Counting holders (the segments of
// the read-ahead ring) also override retainDataResource/releaseDataResource so they know
// when no envelope points into them any more; EnvelopeDataArray groups several
// references and forwards retain/release to each. Classes that hand out references to
// their bytes answer dataResourceReferences().
//
// Ownership and threads: envelopes are held by shared_ptr (make them with
// std::make_shared); one thread uses an envelope at a time, but it may be handed
// between threads. The bytes of a read envelope stay valid while its data-resource
// references are held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "repository/io/EnvelopeFormat.h"

namespace kavrell {

class ByteStreamCoder;
class ContentWriter;
class ContentReader;
class EnvelopeSource;

// ---- Data resources ----

class EnvelopeDataResource {
 public:
  virtual ~EnvelopeDataResource() = default;
  // Optional counting; the plain resource only lives as long as it is referenced.
  virtual void retainDataResource() {}
  virtual void releaseDataResource() {}
};
using EnvelopeDataRef = std::shared_ptr<EnvelopeDataResource>;

// Several references held as one; retain and release reach every element.
class EnvelopeDataArray : public EnvelopeDataResource {
 public:
  explicit EnvelopeDataArray(std::vector<EnvelopeDataRef> elements) : elements_(std::move(elements)) {}
  const std::vector<EnvelopeDataRef>& elements() const { return elements_; }
  void retainDataResource() override;
  void releaseDataResource() override;

 private:
  std::vector<EnvelopeDataRef> elements_;
};

// A heap buffer of bytes that lives as long as it is referenced (not zero-filled).
class EnvelopeDataBuffer : public EnvelopeDataResource {
 public:
  explicit EnvelopeDataBuffer(size_t length);
  uint8_t* bytes() { return bytes_.get(); }
  size_t length() const { return length_; }

 protected:
  // Over bytes allocated before, at least length long (a buffer used again).
  EnvelopeDataBuffer(std::unique_ptr<uint8_t[]> bytes, size_t length) : bytes_(std::move(bytes)), length_(length) {}
  // The bytes, taken away from the buffer (which must not be used after).
  std::unique_ptr<uint8_t[]> takeBytes() { return std::move(bytes_); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t length_;
};

// A byte vector handed over whole (a decoded data object) kept as a data resource.
class EnvelopeDataVector : public EnvelopeDataResource {
 public:
  explicit EnvelopeDataVector(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Retains x (each element of an array); answers x. Null is allowed.
const EnvelopeDataRef& RetainEnvelopeData(const EnvelopeDataRef& x);
const EnvelopeDataRef& ReleaseEnvelopeData(const EnvelopeDataRef& x);
// a and b as one reference: either alone when the other is null, else an array of two.
EnvelopeDataRef CombineEnvelopeData(const EnvelopeDataRef& a, const EnvelopeDataRef& b);

// The class name of an object without the namespace, for exception details.
std::string EnvelopeClassName(const std::type_info& type);

// ---- Envelopes ----

class Envelope : public std::enable_shared_from_this<Envelope> {
 public:
  Envelope() = default;
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
  virtual ~Envelope() = default;

  virtual bool hasContent() const { return false; }
  virtual uint64_t physicalLength() const { return 0; }
  std::string className() const { return EnvelopeClassName(typeid(*this)); }
};
using EnvelopeRef = std::shared_ptr<Envelope>;

// An envelope that frames content bytes.
class ContentEnvelope : public Envelope {
 public:
  // Over a caller's buffer; with none, a buffer of contentLength bytes is allocated and
  // owned by the envelope.
  ContentEnvelope(uint8_t* bytes, uint64_t contentLength);

  bool hasContent() const override { return true; }
  uint64_t physicalLength() const override { return PhysicalForContentLength(contentLength()); }
  uint8_t* bytes() const { return data_; }
  virtual uint64_t contentLength() const { return length_; }
  // When the buffer has room for the whole envelope around the content (the 4-byte
  // header before it, padding and checksum after it), the start of that room, so that
  // a sink writes the envelope in one call; null otherwise. The content is bytes() ==
  // frameBytes() + 4.
  uint8_t* frameBytes() const { return frame_; }

 protected:
  uint8_t* data_;
  uint64_t length_;
  uint8_t* frame_ = nullptr;
  // Set when the envelope allocated its own bytes.
  std::shared_ptr<EnvelopeDataBuffer> ownBuffer_;
};

// An envelope being written: a buffer of maxLength bytes filled by one ContentWriter.
class SinkEnvelope : public ContentEnvelope {
 public:
  SinkEnvelope(uint8_t* buffer, uint64_t sizeLimit);
  ~SinkEnvelope() override;

  uint64_t maxLength() const { return maxLength_; }
  // While a writer is attached, what it has written so far.
  uint64_t contentLength() const override;
  // A writer over the buffer with the segment encoder (null: none), attached to this
  // envelope. Null for an envelope that cannot be written into.
  virtual std::shared_ptr<ContentWriter> contentWriterWithEncoder(const std::shared_ptr<ByteStreamCoder>& encoder);
  // Stores the length the writer reached and detaches it (the writer's close calls it).
  void disconnectWriter(const ContentWriter& writer);
  std::shared_ptr<ContentWriter> contentWriter() const { return contentWriter_.lock(); }

 protected:
  uint64_t maxLength_;
  std::weak_ptr<ContentWriter> contentWriter_;
  const ContentWriter* attached_ = nullptr;
};
using SinkEnvelopeRef = std::shared_ptr<SinkEnvelope>;

// A sink envelope with a buffer of its own, with room for the envelope's framing
// around the content (frameBytes()).
class SinkMallocEnvelope : public SinkEnvelope {
 public:
  explicit SinkMallocEnvelope(uint64_t lengthLimit);
  // In a buffer the caller took, at least PhysicalForContentLength(lengthLimit) long.
  SinkMallocEnvelope(std::shared_ptr<EnvelopeDataBuffer> frame, uint64_t lengthLimit);
};

class SourceEnvelope;

// A read envelope to be written elsewhere unchanged: shares the source envelope's bytes
// and holds its data resources for its own life.
class SourceEnvelopeClone : public SinkEnvelope {
 public:
  explicit SourceEnvelopeClone(const std::shared_ptr<SourceEnvelope>& sourceEnvelope);
  ~SourceEnvelopeClone() override;
  // A clone cannot be written into: null.
  std::shared_ptr<ContentWriter> contentWriterWithEncoder(const std::shared_ptr<ByteStreamCoder>& encoder) override;
  const EnvelopeDataRef& sourceDataResources() const { return sourceDataResources_; }

 private:
  EnvelopeDataRef sourceDataResources_;
};

// A fill envelope as a reader found it.
class FillEnvelope : public Envelope {
 public:
  FillEnvelope(uint64_t physicalLength, uint32_t headerLength)
      : physicalLength_(physicalLength), headerLength_(headerLength) {}

  uint64_t physicalLength() const override { return physicalLength_; }
  uint32_t headerLength() const { return headerLength_; }
  // The body: the bytes between the header and the trailer.
  uint64_t zeroLength() const { return physicalLength_ - headerLength_ - kEnvelopeTrailerLength; }
  uint32_t checksum() const { return checksum_; }
  void setChecksum(uint32_t checksum) { checksum_ = checksum; }
  uint32_t contentStatus() const { return contentStatus_; }
  void setContentStatus(uint32_t status) { contentStatus_ = status; }

  static uint32_t checksumForPosition(uint64_t position, uint64_t physicalLength) {
    return QuickFillChecksum(position, physicalLength);
  }

 private:
  uint64_t physicalLength_;
  uint32_t headerLength_;
  uint32_t checksum_ = 0;
  uint32_t contentStatus_ = kFillContentNotExamined;
};
using FillEnvelopeRef = std::shared_ptr<FillEnvelope>;

// A data envelope read from a source (the source may be null for bytes that came from
// elsewhere, such as a keyed archive).
class SourceEnvelope : public ContentEnvelope {
 public:
  // Verifies the content against the stored checksum: "Data" "bad envelope checksum".
  SourceEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length, uint32_t checksum);
  // Content already verified.
  SourceEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length);

  const std::shared_ptr<EnvelopeSource>& source() const { return source_; }
  // A new reader over the content with the segment decoder (null: none).
  std::shared_ptr<ContentReader> contentReaderWithDecoder(const std::shared_ptr<ByteStreamCoder>& decoder);
  // What keeps the content valid; the source's references here.
  virtual EnvelopeDataRef dataResourceReferences() const;

  // Raises "Data" "bad envelope checksum" when the content's Adler-32 differs.
  static void verifyChecksum(const uint8_t* data, uint64_t length, uint32_t checksum, const std::string& className);
  // Raises "Data" "bad envelope checksum" when the padding after `length` content bytes
  // at `content` holds a non-zero byte: every byte of a frame is checked.
  static void verifyPadding(const uint8_t* content, uint64_t length, const std::string& className);

 protected:
  // verifyChecksum over this envelope's content.
  void verifyOwnChecksum(uint32_t checksum) const;

  std::shared_ptr<EnvelopeSource> source_;
};
using SourceEnvelopeRef = std::shared_ptr<SourceEnvelope>;

// Content in a heap buffer that the envelope owns; its data resource is that buffer.
class SourceMallocEnvelope : public SourceEnvelope {
 public:
  // Takes the buffer (content first); verifies the checksum.
  SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeDataBuffer> buffer,
                       uint64_t length, uint32_t checksum);
  SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeDataBuffer> buffer,
                       uint64_t length);
  // Content at an offset into the buffer (after the header it was read with).
  SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source, std::shared_ptr<EnvelopeDataBuffer> buffer,
                       size_t offset, uint64_t length, uint32_t checksum);
  EnvelopeDataRef dataResourceReferences() const override { return ownBuffer_; }
};

// Content lying in a buffer shared with other envelopes; retains the given resources
// for its life and releases them when destroyed.
class SourceSharedBufferEnvelope : public SourceEnvelope {
 public:
  SourceSharedBufferEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length,
                             uint32_t checksum, EnvelopeDataRef dataResources);
  SourceSharedBufferEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length,
                             EnvelopeDataRef dataResources);
  ~SourceSharedBufferEnvelope() override;

  const EnvelopeDataRef& extraDataResources() const { return extraDataResources_; }
  // Gives the extra resources back and forgets them.
  void releaseDataResource();
  EnvelopeDataRef dataResourceReferences() const override;

 private:
  EnvelopeDataRef extraDataResources_;
};

}  // namespace kavrell
