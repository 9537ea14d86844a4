// BufferBlasterSource: an envelope source over a big file (the archive's data file) that
// serves one forward scan from a read-ahead ring (CircularBufferBlaster: 6 segments of
// 512 KiB unless the maker asks for more, a 96 KiB wrap margin) filled from a second
// descriptor on the same file; the ring leaves the page cache as it found it. Envelopes
// point into the ring instead of being copied; they hold the segments they lie in, so a
// segment is refilled only after its last envelope is gone. An envelope that runs from
// the last segment into the first is made contiguous by copying its head (at most 96 KiB)
// into the margin.
//
// Only positions at or after the scan's working position come from the ring; anything
// else (reads that cross an 8-byte boundary, earlier positions, envelopes that do not fit,
// every re-read after a failure, and the bytes of a segment that could not be read) is
// read from the file directly, so a damaged stretch gets the block-by-block re-read of
// FileSource and the scan goes on after it.
//
// Ownership and threads: held by shared_ptr (make it with blasterSourceFromEnvelopeSource).
// One consumer thread scans; envelopes may be released on any thread. The ring is made by
// primePump and ends with the source; the underlying source must stay open meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "repository/io/CircularBufferBlaster.h"
#include "repository/io/FileSource.h"

namespace kavrell {

class BufferBlasterSource : public FileSource {
 public:
  static constexpr unsigned kSegmentCount = 6;
  static constexpr size_t kSegmentSize = 0x80000;
  static constexpr size_t kWrapMargin = 0x18000;
  static constexpr uint64_t kSmallestFile = 0xC00000;  // smaller files are read directly

  // A ring source for a FileSource whose file is at least 12 MiB long; null for a smaller
  // file, another kind of source, or a file that cannot be opened a second time. A longer
  // ring (never shorter than kSegmentCount) keeps more of the file in flight between the
  // scan and whoever frees its envelopes, at the cost of its memory.
  static std::shared_ptr<BufferBlasterSource> blasterSourceFromEnvelopeSource(const EnvelopeSourceRef& source,
                                                                               unsigned segmentCount = kSegmentCount);
  // Over a second, already open content of the underlying source's file.
  BufferBlasterSource(FileSourceRef underlaying, WBFileContentRef ownFile, unsigned segmentCount = kSegmentCount);
  ~BufferBlasterSource() override;

  void primePump() override;
  void stopPump() override;
  void setRereadSuspectData(bool on) override;
  bool verifyFill() const { return verifyFill_; }
  void setVerifyFill(bool on) { verifyFill_ = on; }
  uint64_t eofAtStart() const { return eof_; }

  EnvelopeSourceRef backingSource() override { return underlayingSource_; }
  std::shared_ptr<ByteStreamCoder> byteStreamDecoder() const override;

  void readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                    const KLException* retry) override;
  SourceEnvelopeRef envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                          const KLException* retry) override;
  uint32_t readChecksumAt(uint64_t position, const KLException* retry) override;
  uint32_t fillStatusAt(uint64_t position, uint64_t length) override;

  // Moves the scan to the next segment, carrying `carry` unconsumed bytes at the end of
  // the working segment; raises the new next segment's failure after the move.
  void advanceBufferWrapping(uint64_t carry);
  // Waits (polling every 0.1 s) until no envelope holds a segment of the ring.
  void waitForReferences();

  // The scan's state, for tests.
  uint64_t workingPosition() const { return workingPosition_; }
  bool ringPrimed() const { return workingSegment_ != nullptr; }

 private:
  void releaseHeldSegments();
  bool segmentFailed() const;

  FileSourceRef underlayingSource_;
  WBFileContentRef ownFile_;
  std::unique_ptr<CircularBufferBlaster> blaster_;
  CircularBufferSegmentRef workingSegment_;
  CircularBufferSegmentRef nextSegment_;
  const uint8_t* workingDataPtr_ = nullptr;
  uint64_t workingPosition_ = 0;
  int64_t bytesInWorkingSegment_ = 0;
  int64_t bytesImmediatelyAvailable_ = 0;
  uint64_t eof_ = 0;
  unsigned segmentCount_;
  bool verifyFill_ = false;
};
using BufferBlasterSourceRef = std::shared_ptr<BufferBlasterSource>;

}  // namespace kavrell
