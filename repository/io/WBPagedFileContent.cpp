/*
 * Serves reads, re-reads and writes of a file from one aligned memory buffer. The transfer calls
 * end in processPosition, which walks the range and, for each stretch, copies to or from the
 * buffer, hands whole buffers of the caller's memory to the operation, or calls loadBuffer and
 * tries again. The shared state is origin_ (file position of the buffer), inBuffer_ (valid bytes
 * from there), dirty_ and bufferMap_ (failures met by a re-read fill). Changed bytes reach the
 * file in flushBuffer, which has to run before origin_ moves, because it writes at origin_.
 */
#include "repository/io/WBPagedFileContent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavrell {

namespace {

constexpr const char* kProcessAPI = "processPosition:data:length:throwingException:writing:bufferOperation:rangeMap:";

// Doubles 4096 until it reaches the size, then compares: 6000 stops at 8192 and is refused, and 0
// never enters the loop and differs from 4096. The bound of 2^62 keeps the shift from running over
// to 0, which would loop forever for huge sizes.
bool isValidPageSize(uint64_t size) {
  uint64_t fit = WBPagedFileContent::kDefaultPageSize;
  while (fit < size && fit < (uint64_t(1) << 62)) fit <<= 1;
  return fit == size;
}

// __builtin_ctzll is undefined for 0, hence the separate case. 8192 gives 13.
int trailingZeroBits(uint64_t value) { return value == 0 ? 0 : __builtin_ctzll(value); }

}  // namespace

// ---- Lock ----

WBPagedFileContent::TransferLock::TransferLock(const WBPagedFileContent& content)
    : mutex_(content.threadSafe_.load(std::memory_order_acquire) ? &content.bufferLock_ : nullptr) {
  if (mutex_) mutex_->lock();
}

// Goes by the pointer chosen at construction, not by threadSafe_, so a lock taken is released even
// if the setting changed within the scope.
WBPagedFileContent::TransferLock::~TransferLock() {
  if (mutex_) mutex_->unlock();
}

// The memory comes from std::aligned_alloc, which pairs with free and not with delete.
void WBPagedFileContent::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

// ---- Creation ----

WBPagedFileContent::WBPagedFileContent(WBPathRef path) : WBPagedFileContent(std::move(path), kDefaultPageSize, 1) {}

WBPagedFileContent::WBPagedFileContent(WBPathRef path, uint64_t pageSize, uint64_t pageCount)
    : WBFileContent(std::move(path)) {
  // Set before setPageSize, which already multiplies the page count into bufferSize_.
  pageCount_ = pageCount == 0 ? 1 : pageCount;
  setPageSize(pageSize);
  initBufferConstants();
  setThreadSafe(true);
}

WBPagedFileContent::~WBPagedFileContent() {
  if (!isOpen()) return;
  try {
    closePaged();
  } catch (const KLException& e) {
    // A destructor is noexcept by default: an exception leaving it would end the process, so the
    // failure is only logged.
    Logr::log(kLogDebug, nullptr, e);
  }
}

std::shared_ptr<WBPagedFileContent> WBPagedFileContent::make(WBPathRef path, uint64_t pageSize, uint64_t pageCount) {
  return std::make_shared<WBPagedFileContent>(std::move(path), pageSize, pageCount);
}

// Carries over the page size and count only. The thread-safe setting is not copied: the clone
// starts with it on.
WBFileContentRef WBPagedFileContent::cloneAtPath(WBPathRef path) const {
  return make(std::move(path), pageSize_, pageCount_);
}

// Has to follow each change of page size or count, since bufferSize_ and page2Exp_ are derived
// from them: 4 pages of 8192 give 32768 and 13. It empties the buffer without looking at dirty_,
// which is why the setters refuse to run while the file is open.
void WBPagedFileContent::initBufferConstants() {
  origin_ = 0;
  inBuffer_ = 0;
  bufferSize_ = pageCount_ * pageSize_;
  page2Exp_ = trailingZeroBits(pageSize_);
}

// ---- Settings ----

void WBPagedFileContent::refuseWhileOpen(const char* reason) const {
  if (isOpen()) throw KLException(KLException::Bug, reason).setStrPath(path());
}

void WBPagedFileContent::setPageSize(uint64_t size) {
  refuseWhileOpen("page size modified while open");
  // Checked before anything is assigned, so a refused size leaves the former settings in force.
  if (!isValidPageSize(size)) {
    throw KLException(KLException::Bug, "invalid page size")
        .setDecimalDetail(static_cast<long>(size), "Length")
        .setExpected(PlistValue(std::string("4K*2^n")));
  }
  pageSize_ = size;
  initBufferConstants();
}

void WBPagedFileContent::setPageCount(uint64_t count) {
  refuseWhileOpen("page count modified while open");
  pageCount_ = count == 0 ? 1 : count;
  initBufferConstants();
}

bool WBPagedFileContent::threadSafe() const { return threadSafe_.load(std::memory_order_acquire); }

void WBPagedFileContent::setThreadSafe(bool on) {
  if (on) {
    threadSafe_.store(true, std::memory_order_release);
    return;
  }
  // Taking the lock first lets a transfer in progress end before the lock goes.
  std::lock_guard<std::recursive_mutex> wait(bufferLock_);
  threadSafe_.store(false, std::memory_order_release);
}

// ---- Buffer control ----

void WBPagedFileContent::ensureBuffer() {
  // The memory outlives flushes and is reused by later fills; closePaged frees it.
  if (buffer_) return;
  // aligned_alloc wants a size that is a multiple of the alignment. A valid page size is 4096
  // times a power of two, so whole pages meet that.
  void* memory = std::aligned_alloc(kDefaultPageSize, static_cast<size_t>(bufferSize_));
  if (!memory) KLThrowAssert("ensureBuffer", "WBPagedFileContent", __FILE__, __LINE__, "%s is nil", "buffer");
  buffer_.reset(static_cast<uint8_t*>(memory));
}

void WBPagedFileContent::raiseOperationFailure(const std::string& reason, uint64_t position, uint64_t length) const {
  throw KLException::ioErrnoWithReason(reason)
      .setStrPath(path())
      .setFilePosition(position)
      .setLength(length)
      .setAPI(kProcessAPI);
}

// The dirty state is given up only at the end, after a full write, so a caller can try again after
// an exception. A clean buffer is emptied too: the next transfer has to fill it anew.
void WBPagedFileContent::flushBuffer() {
  TransferLock lock(*this);
  if (dirty_ && inBuffer_ > 0) {
    checkWritable();
    // Cleared so that a failing operation that sets no errno is not reported with the code of some
    // earlier call.
    errno = 0;
    // Writes inBuffer_ bytes and not bufferSize_, so the padding never lengthens the file. With
    // origin_ 4096 and 914 bytes held, the file ends at 5010 and not at 8192.
    int64_t written = writeOperation()(origin_, static_cast<size_t>(inBuffer_), buffer_.get(), "problem writing buffer",
                                       nullptr);
    if (written < 0) raiseOperationFailure("problem writing buffer", origin_, inBuffer_);
    // A short write leaves part of the buffer unwritten: it stays dirty.
    if (static_cast<uint64_t>(written) < inBuffer_) {
      throw KLException(KLException::IO, "problem writing buffer")
          .setPOSIXErr(ENOSPC)
          .setStrPath(path())
          .setFilePosition(origin_ + static_cast<uint64_t>(written))
          .setLength(inBuffer_ - static_cast<uint64_t>(written))
          .setAPI(kProcessAPI);
    }
  }
  discardBuffer();
}

void WBPagedFileContent::discardBuffer() {
  TransferLock lock(*this);
  dirty_ = false;
  inBuffer_ = 0;
  bufferMap_.reset();
}

// Looks only at where the buffer starts. That is enough because the caller passes a position on a
// buffer boundary and a length of whole buffers, so a buffer starting inside also ends inside.
bool WBPagedFileContent::bufferInside(uint64_t position, uint64_t length) const {
  return inBuffer_ > 0 && origin_ >= position && origin_ < position + length;
}

bool WBPagedFileContent::bufferHasFailures() const { return bufferMap_ && !bufferMap_->exceptions().empty(); }

// ---- Overrides ----

void WBPagedFileContent::flush() {
  flushBuffer();
  WBFileContent::flush();
}

void WBPagedFileContent::closePaged() {
  TransferLock lock(*this);
  // If this throws, the lines below do not run: the file stays open and the buffer keeps its
  // bytes, so close can be called again.
  if (isOpen()) flushBuffer();
  buffer_.reset();
  discardBuffer();
  WBFileContent::close();
}

void WBPagedFileContent::close() { closePaged(); }

uint64_t WBPagedFileContent::eof() {
  TransferLock lock(*this);
  uint64_t end = WBFileContent::eof();
  // Bytes written past the end may still be in memory only. After 10 bytes at 5000 in an empty
  // file, origin_ 4096 plus 914 gives 5010 while the file itself is still empty.
  if (inBuffer_ > 0 && origin_ + inBuffer_ > end) end = origin_ + inBuffer_;
  return end;
}

void WBPagedFileContent::setEof(uint64_t length) {
  TransferLock lock(*this);
  // Flushing also empties the buffer. Kept bytes from beyond the new length would make eof()
  // answer too much and could be written back after the cut.
  flushBuffer();
  checkWritable();
  WBFileContent::setEof(length);
}

void WBPagedFileContent::beginRereading() {
  // Flushed first: a bracket whose start fails is not left open.
  flushBuffer();
  WBFileContent::beginRereading();
}

// ---- Transfers ----

size_t WBPagedFileContent::readAtPosition(uint64_t position, void* buffer, size_t length) {
  return readAtPosition(position, buffer, length, "problem reading file");
}

size_t WBPagedFileContent::readAtPosition(uint64_t position, void* buffer, size_t length, const std::string& reason) {
  return processPosition(position, buffer, length, reason, false, readOperation(), nullptr);
}

size_t WBPagedFileContent::readIntoBuffer(void* buffer, size_t length) {
  return readIntoBuffer(buffer, length, "problem reading file");
}

size_t WBPagedFileContent::readIntoBuffer(void* buffer, size_t length, const std::string& reason) {
  uint64_t at = position();
  size_t done = readAtPosition(at, buffer, length, reason);
  // Moves by the bytes really read, so a short read leaves the position at the end of the file. If
  // the read throws, the position stays where it was.
  setPosition(at + done);
  return done;
}

size_t WBPagedFileContent::writeAtPosition(uint64_t position, const void* data, size_t length) {
  return writeAtPosition(position, data, length, "problem writing file");
}

size_t WBPagedFileContent::writeAtPosition(uint64_t position, const void* data, size_t length,
                                           const std::string& reason) {
  // The engine never writes through the caller's pointer when writing.
  return processPosition(position, const_cast<void*>(data), length, reason, true, writeOperation(), nullptr);
}

size_t WBPagedFileContent::writeData(const void* data, size_t length) {
  return writeData(data, length, "problem writing file");
}

size_t WBPagedFileContent::writeData(const void* data, size_t length, const std::string& reason) {
  uint64_t at = position();
  size_t done = writeAtPosition(at, data, length, reason);
  setPosition(at + done);
  return done;
}

std::unique_ptr<WBFileRangeMap> WBPagedFileContent::rereadAtPosition(uint64_t position, void* buffer, size_t length) {
  auto map = std::make_unique<WBFileRangeMap>(static_cast<int64_t>(position), static_cast<int64_t>(length));
  // Held across both the check and the transfer, so no other thread can refill the buffer in
  // between. processPosition takes it again, which the recursive mutex allows.
  TransferLock lock(*this);
  // A re-read reaches the file: a buffer that a plain read filled (another thread's,
  // since this re-read began) is written if dirty and dropped, never taken as re-read.
  if (inBuffer_ > 0 && !bufferMap_) flushBuffer();
  processPosition(position, buffer, length, "problem rereading file", false, rereadOperation(), map.get());
  return map;
}

// Returns the count of real bytes, without the zeros. Reading 24576 bytes of a 20480-byte file
// returns 20480 and zeroes the last 4096.
size_t WBPagedFileContent::paddedReadAtPosition(uint64_t position, void* buffer, size_t length,
                                                const std::string& reason) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // pread may answer short before the end of the file; only 0 means the end.
  while (done < length) {
    size_t n = WBReadFileOrEOFAtPos(*this, position + done, length - done, bytes + done, reason);
    if (n == 0) break;
    done += n;
  }
  if (done < length) std::memset(bytes + done, 0, length - done);
  return done;
}

// ---- Operations ----

int64_t WBPagedFileContent::plainRead(uint64_t position, size_t length, void* buffer, const std::string& reason) {
  return static_cast<int64_t>(paddedReadAtPosition(position, buffer, length, reason));
}

int64_t WBPagedFileContent::plainReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map) {
  if (map) return static_cast<int64_t>(reread_Position(position, buffer, length, *map));
  // reread_Position needs a map to write to. Without one from the caller, what it records is
  // dropped with this local one.
  WBFileRangeMap scratch(static_cast<int64_t>(position), static_cast<int64_t>(length));
  return static_cast<int64_t>(reread_Position(position, buffer, length, scratch));
}

int64_t WBPagedFileContent::plainWrite(uint64_t position, size_t length, const void* data, const std::string& reason) {
  flushStat();
  return static_cast<int64_t>(WBWriteFileAtPos(*this, position, length, data, reason));
}

const WBPagedFileContent::BufferOperation& WBPagedFileContent::readOperation() {
  return operationOnce<WBPagedFileContent>(readOperation_, &WBPagedFileContent::plainRead);
}

const WBPagedFileContent::BufferOperation& WBPagedFileContent::rereadOperation() {
  return operationOnce<WBPagedFileContent>(rereadOperation_, &WBPagedFileContent::plainReread);
}

const WBPagedFileContent::BufferOperation& WBPagedFileContent::writeOperation() {
  return operationOnce<WBPagedFileContent>(writeOperation_, &WBPagedFileContent::plainWrite);
}

// ---- The transfer engine ----

// Copies out of the buffer at the position; true when the buffer ends at the end of the
// file there, so that the transfer is complete.
bool WBPagedFileContent::copyFromBuffer(uint64_t& position, uint8_t*& data, size_t& remaining, size_t& total,
                                        WBFileRangeMap* map) {
  uint64_t offset = position - origin_;
  // A position past the held bytes gives 0 instead of a wrapped difference. With origin_ 4096 and
  // 914 bytes held, a read of 20 at 4996 has offset 900 and gets 14.
  size_t n = inBuffer_ > offset ? static_cast<size_t>(std::min<uint64_t>(remaining, inBuffer_ - offset)) : 0;
  if (n > 0) std::memcpy(data, buffer_.get() + offset, n);
  // A re-read answered from memory does not run the operation again, so the failures noted when
  // the buffer was filled are passed on here.
  if (map && bufferMap_) map->setExceptionsInMap(*bufferMap_);
  total += n;
  remaining -= n;
  position += n;
  data += n;
  return inBuffer_ < bufferSize_;
}

void WBPagedFileContent::copyIntoBuffer(uint64_t& position, uint8_t*& data, size_t& remaining, size_t& total) {
  uint64_t offset = position - origin_;
  // The position must lie inside the buffer's span, or this subtraction would wrap. What does not
  // fit is left in remaining for the next round of the loop.
  size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, bufferSize_ - offset));
  std::memcpy(buffer_.get() + offset, data, n);
  // The maximum keeps a write in the middle from shortening the held range. A write that starts
  // beyond it takes in the gap, which a raw fill has zeroed.
  inBuffer_ = std::max<uint64_t>(inBuffer_, offset + n);
  dirty_ = true;
  total += n;
  remaining -= n;
  position += n;
  data += n;
}

void WBPagedFileContent::loadBuffer(uint64_t position, const std::string& reason, bool writing,
                                    const BufferOperation& operation, WBFileRangeMap* map) {
  ensureBuffer();
  // Runs while origin_ still names the old place. It also leaves inBuffer_ at 0, so a fill that
  // throws leaves an empty buffer and not a half-filled one.
  flushBuffer();
  // Rounds down to a multiple of the whole buffer, not of a page: position 9000 with a 4096-byte
  // buffer gives 8192.
  origin_ = position - position % bufferSize_;
  if (writing) {
    // The raw bytes the write goes into, zero padded past the end of the file.
    size_t n = paddedReadAtPosition(origin_, buffer_.get(), static_cast<size_t>(bufferSize_), reason);
    checkBufferFill(origin_, buffer_.get(), n);
    inBuffer_ = n;
    return;
  }
  if (map) bufferMap_ = std::make_unique<WBFileRangeMap>(static_cast<int64_t>(origin_), static_cast<int64_t>(bufferSize_));
  errno = 0;
  // Asks for the full buffer even if the caller wants a few bytes, so that nearby reads can be
  // answered from memory.
  int64_t n = operation(origin_, static_cast<size_t>(bufferSize_), buffer_.get(), reason, bufferMap_.get());
  if (n < 0) {
    bufferMap_.reset();
    raiseOperationFailure(reason, origin_, bufferSize_);
  }
  inBuffer_ = static_cast<uint64_t>(n);
}

// Each round handles one stretch: a buffer hit, a direct run of whole buffers, or a fill that the
// next round turns into a hit. The lock is held throughout, so the buffer cannot change between
// rounds.
size_t WBPagedFileContent::processPosition(uint64_t position, void* data, size_t length, const std::string& reason,
                                           bool writing, const BufferOperation& operation, WBFileRangeMap* map) {
  TransferLock lock(*this);
  if (length == 0) return 0;
  if (writing) checkWritable();
  auto* bytes = static_cast<uint8_t*>(data);
  size_t remaining = length;
  size_t total = 0;
  // Marks a fill made by this call. At the end of the file a fill may hold 0 bytes, and without
  // this mark it would not count as a hit and would be repeated forever.
  bool loaded = false;
  for (;;) {
    // A buffer filled by a re-read holds zeros where blocks failed: only another
    // re-read may take bytes from it.
    if (!map && !loaded && bufferHasFailures()) flushBuffer();
    bool hit = (inBuffer_ > 0 || loaded) && position >= origin_ && position < origin_ + bufferSize_;
    if (hit) {
      if (writing) {
        copyIntoBuffer(position, bytes, remaining, total);
      } else if (copyFromBuffer(position, bytes, remaining, total, map)) {
        return total;
      }
      if (remaining == 0) return total;
      continue;
    }
    if (position % bufferSize_ == 0 && remaining >= bufferSize_) {
      // With 8192-byte buffers, 20000 bytes at 8192 give a direct chunk of 16384, and the
      // remaining 3616 go through the buffer.
      uint64_t chunk = remaining - remaining % bufferSize_;
      bool covered = bufferInside(position, chunk);
      // Direct reads see what a dirty buffer holds: it is written first.
      if (!writing && covered && dirty_) flushBuffer();
      // A buffer that ends at the end of the file before a write beyond it would answer
      // that end later: it goes.
      if (writing && !covered && inBuffer_ > 0 && inBuffer_ < bufferSize_ && origin_ < position) flushBuffer();
      errno = 0;
      int64_t n = operation(position, static_cast<size_t>(chunk), bytes, reason, map);
      if (n < 0) raiseOperationFailure(reason, position, chunk);
      // The write replaced what the buffer held; only now may it be dropped.
      if (writing && covered) discardBuffer();
      if (writing && static_cast<uint64_t>(n) < chunk) {
        throw KLException(KLException::IO, reason)
            .setPOSIXErr(ENOSPC)
            .setStrPath(path())
            .setFilePosition(position + static_cast<uint64_t>(n))
            .setLength(chunk - static_cast<uint64_t>(n))
            .setAPI(kProcessAPI);
      }
      total += static_cast<size_t>(n);
      // A short direct read means the end of the file, so there is nothing more to ask for.
      if (!writing && static_cast<uint64_t>(n) < chunk) return total;
      position += static_cast<uint64_t>(n);
      bytes += n;
      remaining -= static_cast<size_t>(n);
      loaded = false;
      if (remaining == 0) return total;
      continue;
    }
    // Reached for an unaligned start or for less than a whole buffer. A write needs the old bytes
    // around it, because the flush later writes from the start of the buffer.
    loadBuffer(position, reason, writing, operation, map);
    loaded = true;
  }
}

}  // namespace kavrell
