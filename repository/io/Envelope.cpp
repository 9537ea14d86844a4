/*
 * Builds the buffers that content is written into or read from, and tracks what must stay alive
 * while those bytes are in use. On the writing side an envelope hands out a writer, reports its
 * progress while attached, and stores the final length when it disconnects. On the reading side,
 * constructors given a checksum compare it with the content and throw on a mismatch. A clone joins
 * the two: it presents a read envelope's bytes as an already filled sink and holds their data
 * resources until it is destroyed.
 */
#include "repository/io/Envelope.h"

#include <cxxabi.h>

#include <cstdlib>

#include "foundation/KLException.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

// ---- Data resources ----

void EnvelopeDataArray::retainDataResource() {
  // Going through the free function skips null elements and recurses into nested arrays.
  for (const auto& element : elements_) RetainEnvelopeData(element);
}

void EnvelopeDataArray::releaseDataResource() {
  for (const auto& element : elements_) ReleaseEnvelopeData(element);
}

EnvelopeDataBuffer::EnvelopeDataBuffer(size_t length)
    : bytes_(std::make_unique_for_overwrite<uint8_t[]>(length == 0 ? 1 : length)), length_(length) {}

// Answers the caller's own reference, not a copy, so a result made from a temporary must be copied
// within the same expression, as SourceEnvelopeClone does.
const EnvelopeDataRef& RetainEnvelopeData(const EnvelopeDataRef& x) {
  if (x) x->retainDataResource();
  return x;
}

const EnvelopeDataRef& ReleaseEnvelopeData(const EnvelopeDataRef& x) {
  if (x) x->releaseDataResource();
  return x;
}

// Combining retains nothing by itself. If a and b are the same resource, the array lists it twice,
// and a retain or release of the array reaches it twice.
EnvelopeDataRef CombineEnvelopeData(const EnvelopeDataRef& a, const EnvelopeDataRef& b) {
  if (!a) return b;
  if (!b) return a;
  return std::make_shared<EnvelopeDataArray>(std::vector<EnvelopeDataRef>{a, b});
}

std::string EnvelopeClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // __cxa_demangle allocates its result with malloc, so it is freed here once name holds a copy;
  // freeing null after a failure does nothing.
  std::free(demangled);
  auto colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// ---- Writing side ----

ContentEnvelope::ContentEnvelope(uint8_t* bytes, uint64_t contentLength) : data_(bytes), length_(contentLength) {
  if (!data_) {
    ownBuffer_ = std::make_shared<EnvelopeDataBuffer>(contentLength);
    data_ = ownBuffer_->bytes();
  }
}

SinkEnvelope::SinkEnvelope(uint8_t* buffer, uint64_t sizeLimit) : ContentEnvelope(buffer, sizeLimit), maxLength_(sizeLimit) {
  // The base constructor took sizeLimit as the content length, but nothing is written yet;
  // maxLength_ keeps the capacity.
  length_ = 0;
}

SinkEnvelope::~SinkEnvelope() = default;

uint64_t SinkEnvelope::contentLength() const {
  // With a limit of 100 and 60 bytes remaining in the writer, the length is 40.
  if (attached_) return maxLength_ - attached_->remaining();
  return length_;
}

std::shared_ptr<ContentWriter> SinkEnvelope::contentWriterWithEncoder(const std::shared_ptr<ByteStreamCoder>& encoder) {
  auto self = std::static_pointer_cast<SinkEnvelope>(shared_from_this());
  auto writer = std::make_shared<ContentWriter>(std::move(self), encoder);
  contentWriter_ = writer;
  // A plain pointer that does not keep the writer alive, so disconnectWriter must run before the
  // writer is destroyed.
  attached_ = writer.get();
  return writer;
}

void SinkEnvelope::disconnectWriter(const ContentWriter& writer) {
  // A writer that was already detached, or replaced by a later one, must not overwrite the length.
  if (attached_ != &writer) return;
  length_ = maxLength_ - writer.remaining();
  attached_ = nullptr;
  contentWriter_.reset();
}

SinkMallocEnvelope::SinkMallocEnvelope(uint64_t lengthLimit)
    : SinkMallocEnvelope(std::make_shared<EnvelopeDataBuffer>(size_t(PhysicalForContentLength(lengthLimit))),
                         lengthLimit) {}

// The content starts after the header's room, and passing that non-null pointer keeps the base
// from allocating a buffer of its own.
SinkMallocEnvelope::SinkMallocEnvelope(std::shared_ptr<EnvelopeDataBuffer> frame, uint64_t lengthLimit)
    : SinkEnvelope(frame->bytes() + kEnvelopeHeaderLength, lengthLimit) {
  if (frame->length() < PhysicalForContentLength(lengthLimit)) {
    throw KLException(KLException::Bug, "envelope buffer shorter than the envelope")
        .setLength(frame->length());
  }
  ownBuffer_ = std::move(frame);
  // Read through ownBuffer_ because the move above left frame empty.
  frame_ = ownBuffer_->bytes();
}

SourceEnvelopeClone::SourceEnvelopeClone(const std::shared_ptr<SourceEnvelope>& sourceEnvelope)
    : SinkEnvelope(sourceEnvelope->bytes(), sourceEnvelope->contentLength()),
      sourceDataResources_(RetainEnvelopeData(sourceEnvelope->dataResourceReferences())) {
  // SinkEnvelope's constructor reset the length to 0, but this content is already complete.
  length_ = sourceEnvelope->contentLength();
}

// Releases the reference stored at construction rather than asking the source again, so the
// release reaches the same resource that was retained.
SourceEnvelopeClone::~SourceEnvelopeClone() { ReleaseEnvelopeData(sourceDataResources_); }

std::shared_ptr<ContentWriter> SourceEnvelopeClone::contentWriterWithEncoder(const std::shared_ptr<ByteStreamCoder>&) {
  return nullptr;
}

// ---- Reading side ----

SourceEnvelope::SourceEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length,
                               uint32_t checksum)
    : ContentEnvelope(const_cast<uint8_t*>(data), length), source_(std::move(source)) {
  verifyOwnChecksum(checksum);
}

// Subclasses use this constructor and then call verifyOwnChecksum in their own bodies: during a
// base constructor typeid sees only the base, so a failure would otherwise be reported as
// SourceEnvelope.
SourceEnvelope::SourceEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data, uint64_t length)
    : ContentEnvelope(const_cast<uint8_t*>(data), length), source_(std::move(source)) {}

// In the exception, "Checksum" is the stored value passed in and "Expected" is the one computed
// from the content.
void SourceEnvelope::verifyChecksum(const uint8_t* data, uint64_t length, uint32_t checksum,
                                    const std::string& className) {
  uint32_t computed = EnvelopeAdler32(data, length);
  if (computed == checksum) return;
  throw KLException(KLException::Data, "bad envelope checksum")
      .setLength(length)
      .setHexDetail(checksum, "Checksum")
      .setHexDetail(computed, "Expected")
      .setClass(className)
      .setFlag(".DataBad");
}

void SourceEnvelope::verifyOwnChecksum(uint32_t checksum) const {
  // The class name (a demangling) is only worth making for the failure's details.
  if (EnvelopeAdler32(data_, length_) != checksum) verifyChecksum(data_, length_, checksum, className());
}

// Reads beyond length, so the padding must already be in memory after the content. The message
// matches a checksum failure; the "Padding" detail, holding the first non-zero byte, tells them
// apart.
void SourceEnvelope::verifyPadding(const uint8_t* content, uint64_t length, const std::string& className) {
  uint64_t padding = PaddingForContentLength(length);
  for (uint64_t i = 0; i < padding; ++i) {
    uint8_t byte = content[length + i];
    if (byte == 0) continue;
    throw KLException(KLException::Data, "bad envelope checksum")
        .setLength(length)
        .setHexDetail(byte, "Padding")
        .setClass(className)
        .setFlag(".DataBad");
  }
}

std::shared_ptr<ContentReader> SourceEnvelope::contentReaderWithDecoder(const std::shared_ptr<ByteStreamCoder>& decoder) {
  return std::make_shared<ContentReader>(std::static_pointer_cast<SourceEnvelope>(shared_from_this()), decoder);
}

EnvelopeDataRef SourceEnvelope::dataResourceReferences() const {
  return source_ ? source_->dataResourceReferences() : nullptr;
}

SourceMallocEnvelope::SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source,
                                           std::shared_ptr<EnvelopeDataBuffer> buffer, uint64_t length,
                                           uint32_t checksum)
    : SourceEnvelope(std::move(source), buffer->bytes(), length) {
  // Moved only now because the base initializer still needed buffer for its pointer; the bytes
  // themselves stay where they are.
  ownBuffer_ = std::move(buffer);
  verifyOwnChecksum(checksum);
}

SourceMallocEnvelope::SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source,
                                           std::shared_ptr<EnvelopeDataBuffer> buffer, uint64_t length)
    : SourceEnvelope(std::move(source), buffer->bytes(), length) {
  ownBuffer_ = std::move(buffer);
}

// With offset 4 and length 10 the content is bytes 4 to 13, so the buffer must hold at least 14.
SourceMallocEnvelope::SourceMallocEnvelope(std::shared_ptr<EnvelopeSource> source,
                                           std::shared_ptr<EnvelopeDataBuffer> buffer, size_t offset,
                                           uint64_t length, uint32_t checksum)
    : SourceEnvelope(std::move(source), buffer->bytes() + offset, length) {
  ownBuffer_ = std::move(buffer);
  verifyOwnChecksum(checksum);
}

SourceSharedBufferEnvelope::SourceSharedBufferEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data,
                                                       uint64_t length, uint32_t checksum,
                                                       EnvelopeDataRef dataResources)
    : SourceEnvelope(std::move(source), data, length) {
  // Verified before retaining: if this throws, the destructor does not run, and an earlier retain
  // would never be released.
  verifyOwnChecksum(checksum);
  extraDataResources_ = RetainEnvelopeData(dataResources);
}

SourceSharedBufferEnvelope::SourceSharedBufferEnvelope(std::shared_ptr<EnvelopeSource> source, const uint8_t* data,
                                                       uint64_t length, EnvelopeDataRef dataResources)
    : SourceEnvelope(std::move(source), data, length), extraDataResources_(RetainEnvelopeData(dataResources)) {}

SourceSharedBufferEnvelope::~SourceSharedBufferEnvelope() { releaseDataResource(); }

void SourceSharedBufferEnvelope::releaseDataResource() {
  ReleaseEnvelopeData(extraDataResources_);
  // Forgetting the reference makes a second call harmless, so the destructor can follow an
  // explicit release without releasing twice.
  extraDataResources_.reset();
}

EnvelopeDataRef SourceSharedBufferEnvelope::dataResourceReferences() const {
  return CombineEnvelopeData(SourceEnvelope::dataResourceReferences(), extraDataResources_);
}

}  // namespace kavrell
