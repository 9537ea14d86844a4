// ClusterSource: an envelope source over one cached range of another source. Batch
// reading finds a range that holds several wanted records, reads it in one call aligned
// to whole blocks, and decodes the records from this copy. Reads inside the copy are
// served from it (envelopes point into it and keep the cluster source alive); anything
// outside, and every re-read after a failure, goes to the backing source.
//
// Ownership and threads: held by shared_ptr (std::make_shared). Read-only after it is
// made, so several worker threads may read envelopes from it at once; the backing source
// must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "repository/io/CircularBufferBlaster.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

class ClusterSource : public EnvelopeSource, public EnvelopeDataResource {
 public:
  // Caches [position, position + length) widened to whole blocks of the larger of the
  // page size and the backing source's native block size, cut at its end position.
  // The backing source's exception when the range cannot be read.
  ClusterSource(uint64_t position, uint64_t length, EnvelopeSourceRef backing);

  // (offset, size) of the copy.
  std::pair<uint64_t, uint64_t> cachedRange() const { return {offset_, size_}; }
  uint64_t endOffset() const { return offset_ + size_; }

  void readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                    const KLException* retry) override;
  SourceEnvelopeRef envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                          const KLException* retry) override;
  uint32_t readChecksumAt(uint64_t position, const KLException* retry) override;

  uint32_t fillStatusAt(uint64_t position, uint64_t length) override { return source_->fillStatusAt(position, length); }
  void beginRereading() override { source_->beginRereading(); }
  void endRereading() override { source_->endRereading(); }
  std::string name() const override { return source_->name(); }
  // The backing source's limit is the one in force.
  uint64_t maxContentLength() const override { return source_->maxContentLength(); }
  uint64_t endPosition() override { return source_->endPosition(); }
  uint64_t nativeBlockSize() override { return source_->nativeBlockSize(); }
  std::mutex* sourceLock() override { return source_->sourceLock(); }
  std::shared_ptr<ByteStreamCoder> byteStreamDecoder() const override { return source_->byteStreamDecoder(); }
  EnvelopeSourceRef backingSource() override { return source_->backingSource(); }
  EnvelopeDataRef dataResourceReferences() const override;

 protected:
  // An envelope that ends inside the copy does not run past the end: those bytes were
  // read from the backing source. Beyond the copy the backing source's end decides.
  bool runsPastEnd(uint64_t end) override { return end > endOffset() && EnvelopeSource::runsPastEnd(end); }

 private:
  bool cached(uint64_t position, uint64_t length) const {
    return position >= offset_ && position + length < offset_ + size_;
  }

  EnvelopeSourceRef source_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  std::shared_ptr<CircularBufferMemory> data_;
};

}  // namespace kavrell
