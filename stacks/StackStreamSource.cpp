/*
 * Serves reads by position from a stream that only runs forward. A small file is held in memory
 * whole; otherwise a window slides over the stream, and bytes before its start are gone. Raw reads
 * and envelopes both get their bytes from bytesAt, which picks between the two. In window mode
 * callers must therefore read in roughly ascending order.
 */
#include "stacks/StackStreamSource.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "repository/io/ByteStreamCoder.h"
#include "stacks/StackContainerFile.h"
#include "stacks/StackSegmentCoder.h"

namespace kavrell {

StackStreamSource::StackStreamSource(std::shared_ptr<StackFileStream> stream) : stream_(std::move(stream)) {
  setByteStreamDecoder(StackSegmentCoder::decoder());
  const int64_t size = stream_->file()->size();
  // A negative size also takes the window path, which needs no size in advance.
  if (size >= 0 && uint64_t(size) < kWholeFileBelow) {
    whole_ = std::make_shared<EnvelopeDataVector>(stream_->readRemaining());
  } else {
    window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowSize);  // filled before use
    next_ = stream_->read();
  }
}

std::string StackStreamSource::name() const { return stream_->file()->containerPath(); }

uint64_t StackStreamSource::endPosition() {
  const int64_t size = stream_->file()->size();
  return size < 0 ? 0 : uint64_t(size);
}

KLException StackStreamSource::overrun(uint64_t position, uint64_t length) const {
  return KLException(KLException::IO, "read stream overrun")
      .setFile(PlistValue(stream_->file()->containerPath()))
      .setFlag(".EOF")
      .setFilePosition(position)
      .setLength(length);
}

void StackStreamSource::readyDataAtPosition(uint64_t position, uint64_t length) {
  const uint64_t end = position + length;
  // The sum wraps around when position and length are too large together; without this check such
  // a range could pass as present.
  if (end < position) throw overrun(position, length);
  // The position is compared first, so the unsigned subtraction cannot wrap. With offset_ 1000 and
  // 500 bytes held, 300 bytes at 1200 end at 1500 and just fit.
  if (position >= offset_ && end - offset_ <= bytesInWindow_) return;
  if (position >= offset_) {
    // A reader that skips envelopes may jump further than one window holds.
    do {
      slideWindowTo(position);
      fillWindow();
    } while (position >= offset_ + bytesInWindow_ && next_);
    if (end - offset_ <= bytesInWindow_) return;
  }
  // The bytes are not there: the stream's own failure, when it had one, says why.
  if (!next_) stream_->raiseException();
  throw overrun(position, length);
}

// A position within the slack of the window's start keeps the window where it is.
void StackStreamSource::slideWindowTo(uint64_t position) {
  if (position <= offset_ + kSlideSlack) return;
  if (position < offset_ + bytesInWindow_) {
    // With offset_ 1000, 500 bytes held and position 1400 beyond the slack, the last 100 bytes
    // move to the front and offset_ becomes 1400. Source and target may overlap, hence memmove.
    const uint64_t kept = offset_ + bytesInWindow_ - position;
    std::memmove(window_.get(), window_.get() + (position - offset_), size_t(kept));
    bytesInWindow_ = kept;
    offset_ = position;
  } else {
    // Moves to the end of the held bytes, not to position: the stream cannot skip, so the bytes
    // between must still pass through the window.
    offset_ += bytesInWindow_;
    bytesInWindow_ = 0;
  }
}

// Fills the window as far as it goes, not just to the end of the range asked for.
void StackStreamSource::fillWindow() {
  // The next unused byte of the chunk belongs at offset_ + bytesInWindow_. A chunk that does not
  // fit stays in next_, with consumed_ marking where the next fill goes on; a null chunk ends the
  // filling.
  while (bytesInWindow_ < kWindowSize && next_) {
    const uint64_t available = next_->size() - consumed_;
    const uint64_t taken = std::min(available, kWindowSize - bytesInWindow_);
    if (taken != 0) std::memcpy(window_.get() + bytesInWindow_, next_->data() + consumed_, size_t(taken));
    bytesInWindow_ += taken;
    consumed_ += taken;
    if (consumed_ == next_->size()) {
      // Let go of the used chunk first: the window and one chunk are all a read holds.
      next_.reset();
      next_ = stream_->read();
      consumed_ = 0;
    }
  }
}

// In window mode the pointer holds only until the next call, which may move or overwrite the
// window, so callers copy at once.
const uint8_t* StackStreamSource::bytesAt(uint64_t position, uint64_t length) {
  if (whole_) {
    const PlistData& data = whole_->bytes();
    if (position + length < position || position + length > data.size()) {
      stream_->raiseException();
      throw overrun(position, length);
    }
    return data.data() + position;
  }
  readyDataAtPosition(position, length);
  return window_.get() + (position - offset_);
}

void StackStreamSource::readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                                    const KLException* retry) {
  (void)throwing;
  (void)retry;
  std::memcpy(buffer, bytesAt(position, length), size_t(length));
}

SourceEnvelopeRef StackStreamSource::envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                                          const KLException* retry) {
  (void)retry;
  try {
    // Keeps the checksum position below from wrapping under zero or falling inside the content.
    if (physicalLength < length + kEnvelopeTrailerLength) throw overrun(position, physicalLength);
    const uint8_t* content = bytesAt(position, physicalLength);
    SourceEnvelope::verifyPadding(content, length, "StackStreamSource");
    const uint32_t checksum = loadBigEndian32(content + physicalLength - kEnvelopeTrailerLength);
    if (whole_) {
      // The envelope points into the file's bytes without a copy and is handed whole_ along with
      // them. shared_from_this requires that a shared_ptr holds this source.
      return std::make_shared<SourceSharedBufferEnvelope>(shared_from_this(), content, length, checksum, whole_);
    }
    // The window will slide on, so the envelope gets a copy of its own.
    auto buffer = std::make_shared<EnvelopeDataBuffer>(size_t(physicalLength));
    std::memcpy(buffer->bytes(), content, size_t(physicalLength));
    return std::make_shared<SourceMallocEnvelope>(shared_from_this(), std::move(buffer), length, checksum);
  } catch (KLException& e) {
    // Padding failures pass through here too, so they also name the file and the envelope's
    // position.
    e.setFile(PlistValue(stream_->file()->containerPath())).setFilePosition(position);
    throw;
  }
}

uint32_t StackStreamSource::readChecksumAt(uint64_t position, const KLException* retry) {
  uint8_t word[4];
  readSourceAt(position, sizeof word, word, "cannot read fill envelope checksum", retry);
  return loadBigEndian32(word);
}

}  // namespace kavrell
