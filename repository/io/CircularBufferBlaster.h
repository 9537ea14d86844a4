// CircularBufferBlaster: reads one file at a time, from position 0 to a given length,
// into a ring of large page-aligned segments, on a reader thread of its own that keeps
// ahead of the consumer. CircularBufferSegment is one segment of the ring with its
// hand-over state:
//   0 free    the reader thread may fill it
//   1 filled  ready for the consumer (length, unallocated, remainingInFile, exception)
//   2 in use  held by the consumer and by envelopes pointing into it (holder count)
// The consumer takes the segments in ring order (firstSegment, then next) with
// readAndRetain, uses the bytes and gives each back with releaseDataResource; the last
// holder frees it for refilling.
//
// In front of the first segment lies the wrap margin: a consumer that reaches the end of
// the last segment with an incomplete piece copies that tail into the margin, right
// before the first segment's bytes, so tail and first segment read as one range.
//
// The ring leaves the page cache as it found it: the pages of the file that were not
// cached before the ring read them are dropped once read into a segment; pages cached
// before (a file read a moment ago) stay.
//
// Failures never stop the scan: a segment that could not be read carries the failure
// (after a block-by-block re-read that recovers transient failures) and the reader
// thread goes on with the next one. A read that ends early (the file shrank) ends with
// a shortened segment whose remainingInFile is 0; with readPastEOFThrowsException that
// segment carries an "IO" ".EOF" exception whose "Position" is where the data ended.
//
// Ownership and threads: the blaster owns its reader thread, which ends with terminate()
// or the destructor. Segments are shared: an envelope holding one keeps its bytes
// allocated even after the blaster is gone. One consumer thread at a time drives reads
// (readFile, abortRead, terminate, readAndRetain); retain and release of a segment may
// come from any thread. The file given to readFile must stay open until the read is done
// or aborted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/DispatchConditionLock.h"
#include "repository/io/Envelope.h"

namespace kavrell {

class WBVolumeInfo;
class CircularBufferBlaster;

// The ring's one allocation: the margin, then the segments back to back.
class CircularBufferMemory {
 public:
  explicit CircularBufferMemory(size_t length);
  ~CircularBufferMemory();
  CircularBufferMemory(const CircularBufferMemory&) = delete;
  CircularBufferMemory& operator=(const CircularBufferMemory&) = delete;
  uint8_t* bytes() const { return bytes_; }
  size_t length() const { return length_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

class CircularBufferSegment : public EnvelopeDataResource, public std::enable_shared_from_this<CircularBufferSegment> {
 public:
  enum State : long { kFree = 0, kFilled = 1, kInUse = 2 };

  CircularBufferSegment(std::shared_ptr<CircularBufferMemory> memory, uint8_t* buffer);

  // Waits until the segment is filled, then takes it: one holder, in use.
  void readAndRetain();
  // Frees the segment at once, whoever holds it.
  void forceDone();
  // One holder more / less; the last release frees the segment. A release of a segment
  // that is not in use (freed by forceDone, or refilled since) is ignored, so a late
  // envelope cannot free a segment that belongs to a newer read.
  void retainDataResource() override;
  void releaseDataResource() override;
  EnvelopeDataRef dataResourceReferences() { return shared_from_this(); }

  uint8_t* segment() const { return bytes_; }
  std::shared_ptr<CircularBufferSegment> next() const { return next_.lock(); }
  bool lastSegment() const { return lastSegment_; }
  // Valid while the consumer holds the segment.
  uint64_t length() const { return length_; }
  bool unallocated() const { return unallocated_; }
  uint64_t remainingInFile() const { return remainingInFile_; }
  const std::optional<KLException>& exception() const { return exception_; }
  long state() const { return stateLock_.condition(); }
  long retainCount() const;

 private:
  friend class CircularBufferBlaster;

  std::shared_ptr<CircularBufferMemory> memory_;
  uint8_t* bytes_;
  std::weak_ptr<CircularBufferSegment> next_;
  bool lastSegment_ = false;
  mutable ConditionLock stateLock_{kFree};
  // Set while holding stateLock_ when the segment is taken or forced free; envelopes
  // change it without the lock (see retainDataResource).
  std::atomic<long> retainCount_{0};
  uint64_t length_ = 0;
  bool unallocated_ = false;
  uint64_t remainingInFile_ = 0;
  std::optional<KLException> exception_;
};
using CircularBufferSegmentRef = std::shared_ptr<CircularBufferSegment>;

class CircularBufferBlaster {
 public:
  enum State : long { kIdle = 0, kReading = 1, kAbort = 2 };

  // count segments of `size` bytes after a margin of `margin` bytes; sizes that are not
  // page multiples are logged at "Curious" and used as given. "Memory" "valloc
  // wholeBuffer failed" when the buffer cannot be had. Starts the reader thread.
  CircularBufferBlaster(unsigned count, size_t size, size_t margin);
  ~CircularBufferBlaster();
  CircularBufferBlaster(const CircularBufferBlaster&) = delete;
  CircularBufferBlaster& operator=(const CircularBufferBlaster&) = delete;

  // Aborts any read, waits until the ring is idle, then reads `length` bytes of the
  // file from position 0 into the ring, starting at the first segment.
  void readFile(WBFileContentRef file, uint64_t length, std::shared_ptr<WBVolumeInfo> volume);
  void readFile(WBFileContentRef file, uint64_t length) { readFile(std::move(file), length, nullptr); }
  const CircularBufferSegmentRef& firstSegment() const { return segments_.front(); }
  const std::vector<CircularBufferSegmentRef>& segments() const { return segments_; }
  // Stops the read under way (if any) and frees every segment.
  void abortRead();
  // Ends the reader thread (a read of nothing); the blaster reads no more.
  void terminate();

  uint8_t* wholeBuffer() const { return memory_->bytes(); }
  size_t segmentSize() const { return segmentSize_; }
  size_t wrapMargin() const { return margin_; }
  long blasterState() const { return blasterState_.condition(); }

  bool blastSuspectData() const { return blastSuspectData_; }
  void setBlastSuspectData(bool on) { blastSuspectData_ = on; }
  bool readPastEOFThrowsException() const { return readPastEOFThrowsException_; }
  void setReadPastEOFThrowsException(bool on) { readPastEOFThrowsException_ = on; }
  bool sparseAllocations() const { return sparseAllocations_; }
  void setSparseAllocations(bool on) { sparseAllocations_ = on; }

 private:
  struct Read;

  void blaster();
  void blastFile(Read& read);
  bool fillNextSegment(Read& read, CircularBufferSegment& segment);
  bool fillUnallocatedRun(Read& read, CircularBufferSegment& segment, uint64_t holeLength);
  void collectHoles(Read& read, CircularBufferSegment& segment, uint64_t holeLength);
  bool fillSegment(Read& read, CircularBufferSegment& segment, uint64_t position, uint64_t length);
  void noteUncachedPages(Read& read, uint64_t position, uint64_t length);
  void dropPagesReadInto(Read& read, uint64_t end);
  bool rereadSegment(Read& read, CircularBufferSegment& segment, uint64_t position, uint64_t length,
                     const KLException& failure);
  bool sparseFileWorthMapping(Read& read) const;
  void freeEverySegment();

  std::shared_ptr<CircularBufferMemory> memory_;
  std::vector<CircularBufferSegmentRef> segments_;
  size_t segmentSize_;
  size_t margin_;
  mutable ConditionLock blasterState_{kIdle};
  // The request handed to the reader thread (under blasterState_).
  WBFileContentRef file_;
  std::shared_ptr<WBVolumeInfo> volumeInfo_;
  uint64_t requestedLength_ = 0;
  bool terminated_ = false;
  bool readerBusy_ = false;  // the reader thread has taken the request
  std::atomic<bool> blastSuspectData_{false};
  std::atomic<bool> readPastEOFThrowsException_{false};
  std::atomic<bool> sparseAllocations_{false};
  std::thread thread_;
};

}  // namespace kavrell
