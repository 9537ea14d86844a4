/*
 * Serves a front-to-back scan of a file from a ring of memory segments, handing out envelopes that
 * point into the ring. The factory gives the source its own descriptor and primePump starts the
 * scan; from then on a window of two retained segments, working and next, moves forward only,
 * through advanceBufferWrapping. Position, data pointer and byte counts of that window are shared
 * by the read methods and must change together. What the window cannot serve (a position behind
 * it, a retry, a failed segment, a scan not started) goes to FileSource, which reads the file
 * directly.
 */
#include "repository/io/BufferBlasterSource.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/ByteOrder.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

// A second descriptor on the source's file, with only its access mode (no locks).
WBFileContentRef openSecondFile(const WBFileContent& sourceFile) {
  WBFileContentRef own = sourceFile.copy();
  uint64_t mode = sourceFile.reopenFlags() & O_ACCMODE;
  try {
    own->open(mode);
    return own;
  } catch (const KLException& first) {
    // Giving up the first descriptor can help only if the source holds one.
    if (!sourceFile.isOpen()) {
      Logr::log(kLogDebug, nullptr, first);
      return nullptr;
    }
  }
  // The file may refuse a second open while the first is held: give it up for a moment.
  auto& source = const_cast<WBFileContent&>(sourceFile);
  // Taken before the close, so the source gets back its full flags and not just the access mode.
  uint64_t flags = source.reopenFlags();
  source.close();
  try {
    own->open(mode);
  } catch (const KLException& again) {
    Logr::log(kLogDebug, nullptr, again);
    own.reset();
  }
  // Runs whether or not the second open worked: the source was open on entry and must be open
  // again on return.
  source.open(flags);
  return own;
}

}  // namespace

// Gives null unless the source is a FileSource, not already a blaster source, on an open file of
// at least kSmallestFile bytes that also opens a second time.
std::shared_ptr<BufferBlasterSource> BufferBlasterSource::blasterSourceFromEnvelopeSource(
    const EnvelopeSourceRef& source, unsigned segmentCount) {
  auto fileSource = std::dynamic_pointer_cast<FileSource>(source);
  if (!fileSource || std::dynamic_pointer_cast<BufferBlasterSource>(source)) return nullptr;
  const WBFileContentRef& file = fileSource->file();
  if (!file || !file->isOpen() || file->eof() < kSmallestFile) return nullptr;
  WBFileContentRef own = openSecondFile(*file);
  if (!own) return nullptr;
  return std::make_shared<BufferBlasterSource>(fileSource, std::move(own), segmentCount);
}

// The base is handed ownFile before the member initializer moves it away, so both refer to the
// same file. A segmentCount below kSegmentCount is raised to it.
BufferBlasterSource::BufferBlasterSource(FileSourceRef underlaying, WBFileContentRef ownFile, unsigned segmentCount)
    : FileSource(ownFile),
      underlayingSource_(std::move(underlaying)),
      ownFile_(std::move(ownFile)),
      segmentCount_(std::max(segmentCount, kSegmentCount)) {
  setMaxContentLength(underlayingSource_->maxContentLength());
  FileSource::setRereadSuspectData(underlayingSource_->rereadSuspectData());
  adoptPageChecksumHandling(*underlayingSource_);
  eof_ = ownFile_->eof();
}

BufferBlasterSource::~BufferBlasterSource() {
  // Envelopes hold this source, so none is left; the ring thread ends with the blaster.
  releaseHeldSegments();
  // Our own holds are gone by now, so the wait ends once other holders have let go; only then is
  // the ring stopped.
  if (blaster_) {
    waitForReferences();
    stopPump();
  }
}

std::shared_ptr<ByteStreamCoder> BufferBlasterSource::byteStreamDecoder() const {
  return underlayingSource_->byteStreamDecoder();
}

// Without a blaster the base keeps the setting, and primePump passes it on when it creates one.
void BufferBlasterSource::setRereadSuspectData(bool on) {
  FileSource::setRereadSuspectData(on);
  if (blaster_) blaster_->setBlastSuspectData(on);
}

// ---- The scan ----

void BufferBlasterSource::primePump() {
  // The ring is made once and used again by later scans.
  if (!blaster_) {
    blaster_ = std::make_unique<CircularBufferBlaster>(segmentCount_, kSegmentSize, kWrapMargin);
    blaster_->setBlastSuspectData(rereadSuspectData());
  }
  // Holds left from an earlier scan must go before the ring is filled anew from the start of the
  // file.
  releaseHeldSegments();
  blaster_->readFile(ownFile_, eof_);
  workingSegment_ = blaster_->firstSegment();
  workingSegment_->readAndRetain();
  workingPosition_ = 0;
  workingDataPtr_ = workingSegment_->segment();
  bytesInWorkingSegment_ = int64_t(workingSegment_->length());
  bytesImmediatelyAvailable_ = bytesInWorkingSegment_;
  // A file that fits in one segment has no next one; nextSegment_ then stays null and the window
  // is the working segment alone.
  if (workingSegment_->remainingInFile() != 0) {
    nextSegment_ = workingSegment_->next();
    nextSegment_->readAndRetain();
    bytesImmediatelyAvailable_ += int64_t(nextSegment_->length());
  }
  // The scan is set up either way; a failure is raised so the caller knows, and reads of
  // the failed stretch are served by direct re-reads.
  if (workingSegment_->exception()) throw *workingSegment_->exception();
  if (nextSegment_ && nextSegment_->exception()) throw *nextSegment_->exception();
}

// With workingSegment_ cleared, reads go directly to the file until primePump runs again.
void BufferBlasterSource::stopPump() {
  workingSegment_.reset();
  nextSegment_.reset();
  if (blaster_) blaster_->abortRead();
}

void BufferBlasterSource::releaseHeldSegments() {
  if (workingSegment_) workingSegment_->releaseDataResource();
  if (nextSegment_) nextSegment_->releaseDataResource();
  workingSegment_.reset();
  nextSegment_.reset();
}

// Blocks until nobody else holds a segment, looking again every 100 ms. The window's own hold on a
// segment is not counted: a working segment with count 1 is free, with count 2 an envelope or
// other user still has it.
void BufferBlasterSource::waitForReferences() {
  if (!blaster_) return;
  auto held = [this] {
    for (const auto& segment : blaster_->segments()) {
      if (segment == workingSegment_ || segment == nextSegment_) {
        if (segment->retainCount() > 1) return true;
      } else if (segment->retainCount() > 0) {
        return true;
      }
    }
    return false;
  };
  while (held()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Moves the window on by one segment and keeps the last carry bytes of the old one addressable in
// front of the new one. With 1000 bytes at position 0 and a carry of 60, the window then starts at
// 940 and its pointer lies 60 bytes before the new segment. carry must not exceed kWrapMargin.
void BufferBlasterSource::advanceBufferWrapping(uint64_t carry) {
  if (!nextSegment_) {
    throw KLException(KLException::IO, "read past eof")
        .setMessage("advanceBufferWrapping:", className())
        .setFilePosition(workingPosition_ + uint64_t(bytesInWorkingSegment_))
        .setClass(description())
        .setFlag(".DataBad");
  }
  // The segment after the last is the first, at the other end of the ring, so the carried bytes
  // are copied into the margin before it. This must precede the release, after which the old bytes
  // are no longer held.
  if (carry > 0 && workingSegment_->lastSegment()) {
    uint8_t* margin = blaster_->firstSegment()->segment() - carry;
    std::memmove(margin, workingDataPtr_ + bytesInWorkingSegment_ - int64_t(carry), carry);
  }
  workingSegment_->releaseDataResource();
  workingSegment_ = std::move(nextSegment_);
  nextSegment_.reset();
  workingPosition_ += uint64_t(bytesInWorkingSegment_) - carry;
  workingDataPtr_ = workingSegment_->segment() - carry;
  bytesInWorkingSegment_ = int64_t(carry + workingSegment_->length());
  bytesImmediatelyAvailable_ = bytesInWorkingSegment_;
  if (workingSegment_->remainingInFile() != 0) {
    nextSegment_ = workingSegment_->next();
    nextSegment_->readAndRetain();
    bytesImmediatelyAvailable_ += int64_t(nextSegment_->length());
    // Raised after the window is complete, so a caller that catches it can go on reading the good
    // working segment.
    if (nextSegment_->exception()) throw *nextSegment_->exception();
  }
}

bool BufferBlasterSource::segmentFailed() const {
  return workingSegment_ && workingSegment_->exception().has_value();
}

// ---- Serving reads ----

void BufferBlasterSource::readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                                       const KLException* retry) {
  // Only a read within one aligned 8-byte word uses the ring: 2 bytes at position 6 do (6 + 2 =
  // 8), 4 bytes there do not (6 + 4 = 10).
  if (retry || (position % 8) + length > 8 || !workingSegment_ || position < workingPosition_) {
    FileSource::readSourceAt(position, length, buffer, throwing, retry);
    return;
  }
  // Checked before the loop below, which would otherwise drag the window to the end of the file
  // before failing.
  if (position + length > eof_) {
    throw KLException(KLException::IO, "read past eof")
        .setMessage("readSourceAt:length:intoBuffer:throwing:retry:", className())
        .setFilePosition(position)
        .setClass(description())
        .setFlag(".DataBad");
  }
  while (position >= workingPosition_ + uint64_t(bytesInWorkingSegment_)) advanceBufferWrapping(0);
  // The second call carries the failure as its retry, so it takes the direct branch at the top and
  // does not come back here.
  if (segmentFailed()) {
    KLException failure = *workingSegment_->exception();
    readSourceAt(position, length, buffer, throwing, &failure);
    return;
  }
  // The read starts in the working segment but ends beyond it; the file serves it and the window
  // stays.
  if (position + length > workingPosition_ + uint64_t(bytesInWorkingSegment_)) {
    FileSource::readSourceAt(position, length, buffer, throwing, nullptr);
    return;
  }
  std::memcpy(buffer, workingDataPtr_ + (position - workingPosition_), length);
}

SourceEnvelopeRef BufferBlasterSource::envelopeFromContentAt(uint64_t position, uint64_t length,
                                                             uint64_t physicalLength, const KLException* retry) {
  // A re-read must reach the file: the ring would hand back the same bytes.
  if (retry || !workingSegment_ || position < workingPosition_ || segmentFailed()) {
    return FileSource::envelopeFromContentAt(position, length, physicalLength, retry);
  }
  // inWorking counts the bytes from position to the end of the working segment and is zero or
  // negative when position lies beyond it; available counts to the end of the next segment.
  int64_t offset = int64_t(position - workingPosition_);
  int64_t inWorking = bytesInWorkingSegment_ - offset;
  int64_t available = bytesImmediatelyAvailable_ - offset;
  bool last = workingSegment_->lastSegment();
  // An envelope needs contiguous memory. The working segment runs on into the next one except
  // after the last, where the next is back at the start of the ring.
  int64_t room = last ? inWorking : available;
  int64_t needed = int64_t(physicalLength);
  if (needed > room) {
    // Wrapping helps if the envelope ends within the next segment and its first part fits the
    // margin. With 1000 bytes in the window, offset 940 and 200 needed, 60 bytes are carried over.
    if (last && needed <= available && inWorking >= 0 && inWorking <= int64_t(kWrapMargin)) {
      advanceBufferWrapping(uint64_t(inWorking));
      // The carry began exactly at position, so the window now starts there.
      offset = 0;
      inWorking = bytesInWorkingSegment_;
    } else {
      return FileSource::envelopeFromContentAt(position, length, physicalLength, retry);
    }
  }
  bool usesNext = inWorking < needed;
  // Asked again because wrapping may have made a failed next segment the working one.
  if (segmentFailed() || (usesNext && (!nextSegment_ || nextSegment_->exception()))) {
    return FileSource::envelopeFromContentAt(position, length, physicalLength, retry);
  }
  const uint8_t* content = workingDataPtr_ + offset;
  uint32_t checksum = loadBigEndian32(content + physicalLength - kEnvelopeTrailerLength);
  EnvelopeDataRef resources = workingSegment_->dataResourceReferences();
  // Compares the content length, not the physical one: the checksum is already loaded, so a
  // trailer that alone reaches into the next segment needs no hold on it.
  if (inWorking < int64_t(length)) resources = CombineEnvelopeData(resources, nextSegment_->dataResourceReferences());
  return std::make_shared<SourceSharedBufferEnvelope>(shared_from_this(), content, length, checksum, resources);
}

// Looks the checksum up in the window without moving it, and reads the file when the four bytes
// are not whole in one good segment.
uint32_t BufferBlasterSource::readChecksumAt(uint64_t position, const KLException* retry) {
  if (!retry && workingSegment_ && position >= workingPosition_) {
    int64_t offset = int64_t(position - workingPosition_);
    if (offset <= 0x2FFFFF && bytesImmediatelyAvailable_ - offset > 3) {
      int64_t inWorking = bytesInWorkingSegment_ - offset;
      const uint8_t* at = nullptr;
      // With 1 to 3 bytes left in the working segment the word straddles the boundary; at stays
      // null and the file is read.
      if (inWorking >= 4) {
        if (!segmentFailed()) at = workingDataPtr_ + offset;
      } else if (inWorking <= 0 && nextSegment_ && !nextSegment_->exception()) {
        // Beyond the working segment: the next one, which lies elsewhere after the last.
        at = workingSegment_->lastSegment() ? nextSegment_->segment() + (offset - bytesInWorkingSegment_)
                                            : workingDataPtr_ + offset;
      }
      if (at) return loadBigEndian32(at);
    }
  }
  uint8_t word[4];
  // The qualified call passes by this class's readSourceAt, which could move the window.
  FileSource::readSourceAt(position, sizeof word, word,
                           retry ? "cannot reread fill envelope checksum" : "cannot read fill envelope checksum", retry);
  return loadBigEndian32(word);
}

// Tells whether a fill body is all zero, stopping at the first other byte. Within the scan it
// moves the window along as it goes; with no scan, or behind the window, it reads the file in
// pieces of at most 1 MiB, so 2.5 MiB takes three reads. A zero length counts as zero content.
uint32_t BufferBlasterSource::fillStatusAt(uint64_t position, uint64_t length) {
  if (!verifyFill_) return kFillContentNotExamined;
  if (!workingSegment_ || position < workingPosition_) {
    std::vector<uint8_t> body(size_t(std::min<uint64_t>(length, 1 << 20)));
    for (uint64_t done = 0; done < length;) {
      uint64_t piece = std::min<uint64_t>(length - done, body.size());
      FileSource::readSourceAt(position + done, piece, body.data(), "cannot read fill envelope", nullptr);
      for (uint64_t i = 0; i < piece; ++i) {
        if (body[i] != 0) return kFillContentNonZero;
      }
      done += piece;
    }
    return kFillContentZero;
  }
  uint64_t at = position;
  uint64_t end = position + length;
  while (at < end) {
    uint64_t segmentEnd = workingPosition_ + uint64_t(bytesInWorkingSegment_);
    if (at >= segmentEnd) {
      advanceBufferWrapping(0);
      continue;
    }
    uint64_t piece = std::min(end, segmentEnd) - at;
    if (segmentFailed()) {
      // The ring's bytes are not the file's here: read them with the block re-read.
      std::vector<uint8_t> body(piece);
      KLException failure = *workingSegment_->exception();
      FileSource::readSourceAt(at, piece, body.data(), "cannot read fill envelope", &failure);
      for (uint8_t b : body) {
        if (b != 0) return kFillContentNonZero;
      }
    } else {
      const uint8_t* bytes = workingDataPtr_ + (at - workingPosition_);
      for (uint64_t i = 0; i < piece; ++i) {
        if (bytes[i] != 0) return kFillContentNonZero;
      }
    }
    at += piece;
  }
  // A fill that ends exactly at the window's end lets go of the used-up segment at once. At the
  // end of the file there is no next segment, and advancing would throw.
  if (at == workingPosition_ + uint64_t(bytesInWorkingSegment_) && nextSegment_) advanceBufferWrapping(0);
  return kFillContentZero;
}

}  // namespace kavrell
