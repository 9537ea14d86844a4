/*
 * Loads one block-aligned stretch of the backing source in the constructor and answers reads from
 * that copy. The three read methods share one test: a retry, or a range that cached() turns down,
 * is passed on unchanged, and otherwise position - offset_ indexes the copy. Offsets given by
 * callers are thus positions in the backing source.
 */
#include "repository/io/ClusterSource.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/WBFileRange.h"

namespace kavrell {

namespace {

// Doubles from 1 until value is reached: 6000 gives 8192, 4096 stays 4096, and 0 gives 1.
uint64_t powerOfTwoAtLeast(uint64_t value) {
  uint64_t power = 1;
  while (power < value) power <<= 1;
  return power;
}

}  // namespace

ClusterSource::ClusterSource(uint64_t position, uint64_t length, EnvelopeSourceRef backing)
    : source_(std::move(backing)) {
  uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  uint64_t block = powerOfTwoAtLeast(std::max(page, source_->nativeBlockSize()));
  // With 4096-byte blocks, position 5000 and length 3000 widen to [4096, 8192). A source ending at
  // 8000 cuts size_ to 3904; an end position of 0 leaves the range uncut.
  WBFileRange range = WBPageFitEncompassRange(int64_t(position), int64_t(length), int64_t(block));
  uint64_t end = uint64_t(range.end());
  uint64_t sourceEnd = source_->endPosition();
  if (sourceEnd != 0) end = std::min(end, sourceEnd);
  offset_ = uint64_t(range.position);
  size_ = end > offset_ ? end - offset_ : 0;
  if (size_ == 0) return;
  data_ = std::make_shared<CircularBufferMemory>(size_t(size_));
  source_->readSourceAt(offset_, size_, data_->bytes(), "cannot read envelope content cache", nullptr);
}

// Needs a shared_ptr owner, because shared_from_this() supplies the reference.
EnvelopeDataRef ClusterSource::dataResourceReferences() const {
  return std::const_pointer_cast<ClusterSource>(
      std::static_pointer_cast<const ClusterSource>(shared_from_this()));
}

// A re-read goes to the backing source: the copy would give the same bytes again.
void ClusterSource::readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                                 const KLException* retry) {
  if (retry || !cached(position, length)) {
    source_->readSourceAt(position, length, buffer, throwing, retry);
    return;
  }
  std::memcpy(buffer, data_->bytes() + (position - offset_), length);
}

SourceEnvelopeRef ClusterSource::envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                                       const KLException* retry) {
  // The test uses physicalLength, not length, since the checksum is taken from the trailer at the
  // physical end.
  if (retry || !cached(position, physicalLength)) {
    return source_->envelopeFromContentAt(position, length, physicalLength, retry);
  }
  const uint8_t* content = data_->bytes() + (position - offset_);
  uint32_t checksum = loadBigEndian32(content + physicalLength - kEnvelopeTrailerLength);
  return std::make_shared<SourceSharedBufferEnvelope>(shared_from_this(), content, length, checksum,
                                                      dataResourceReferences());
}

uint32_t ClusterSource::readChecksumAt(uint64_t position, const KLException* retry) {
  if (retry || !cached(position, 4)) return source_->readChecksumAt(position, retry);
  return loadBigEndian32(data_->bytes() + (position - offset_));
}

}  // namespace kavrell
