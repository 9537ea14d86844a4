// WBPagedFileContent: a file content that keeps one buffer of whole pages of its file in
// memory and sends every read, re-read and write through one of three buffer
// operations. The base operations do plain I/O; subclasses (checksummed and
// error-correcting contents) return their own operations from the accessors, so every
// byte that reaches or leaves the file passes through a page-aligned buffer.
//
// Transfers that start on a buffer boundary and span whole buffers go straight to the
// operation on the caller's memory; the unaligned head and the tail are buffered. A
// direct read never returns bytes older than a dirty buffer it covers (the buffer is
// written first), and a direct write that covers the buffer drops it only once the
// write has succeeded.
//
// Ownership and threads: held by std::shared_ptr. With threadSafe() (the default) every
// transfer, flushBuffer() and discardBuffer() runs under one recursive lock, so several
// threads may use the positioned calls; the sequential calls (readIntoBuffer,
// writeData) share the descriptor's position and must not be mixed across threads. An
// operation returned by an accessor belongs to its content and is valid while the
// content lives. The destructor writes a dirty buffer and closes the file (logging a
// failure); a subclass that overrides close() closes in its own destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "foundation/WBFileContent.h"
#include "foundation/WBFileRange.h"

namespace kavrell {

class WBPagedFileContent : public WBFileContent {
 public:
  // (file position, length, buffer, reason text, range map or null) -> bytes transferred:
  // fewer than asked for a read that reaches the end of the file, negative for a failure
  // (errno set). Failures may also be raised as KLException.
  using BufferOperation =
      std::function<int64_t(uint64_t position, size_t length, void* buffer, const std::string& reason,
                            WBFileRangeMap* map)>;

  static constexpr uint64_t kDefaultPageSize = 4096;

  explicit WBPagedFileContent(WBPathRef path);
  WBPagedFileContent(WBPathRef path, uint64_t pageSize, uint64_t pageCount);
  ~WBPagedFileContent() override;

  static std::shared_ptr<WBPagedFileContent> make(WBPathRef path, uint64_t pageSize = kDefaultPageSize,
                                                  uint64_t pageCount = 1);

  // An unopened content of the same class with the same page size and count.
  WBFileContentRef cloneAtPath(WBPathRef path) const override;

  // ---- Settings (only while closed; "Bug" otherwise) ----
  uint64_t pageSize() const { return pageSize_; }
  // 4096 × 2^n only; anything else raises "Bug" "invalid page size".
  void setPageSize(uint64_t size);
  uint64_t pageCount() const { return pageCount_; }
  // 0 is taken as 1.
  void setPageCount(uint64_t count);
  uint64_t bufferSize() const { return bufferSize_; }
  // log2 of the page size.
  int page2Exp() const { return page2Exp_; }
  bool threadSafe() const;
  // Off waits for a transfer in progress to end.
  void setThreadSafe(bool on);

  // ---- Buffer control ----
  // Writes a dirty, non-empty buffer through the write operation, then empties it. A
  // failing write leaves the buffer as it was (still dirty) and raises.
  void flushBuffer();
  // Empties the buffer without writing it.
  void discardBuffer();
  // Whether the buffer holds bytes not yet written (for tests and diagnostics).
  bool bufferDirty() const { return dirty_; }

  // ---- Overrides of the plain content ----
  void flush() override;
  void close() override;
  // The file's length, counting bytes buffered past its end.
  uint64_t eof() override;
  void setEof(uint64_t length) override;
  void beginRereading() override;

  size_t readAtPosition(uint64_t position, void* buffer, size_t length) override;
  size_t readAtPosition(uint64_t position, void* buffer, size_t length, const std::string& reason) override;
  size_t readIntoBuffer(void* buffer, size_t length) override;
  size_t readIntoBuffer(void* buffer, size_t length, const std::string& reason) override;
  size_t writeAtPosition(uint64_t position, const void* data, size_t length) override;
  size_t writeAtPosition(uint64_t position, const void* data, size_t length, const std::string& reason) override;
  size_t writeData(const void* data, size_t length) override;
  size_t writeData(const void* data, size_t length, const std::string& reason) override;
  // Re-reads through the re-read operation; the map holds the failures met.
  std::unique_ptr<WBFileRangeMap> rereadAtPosition(uint64_t position, void* buffer, size_t length) override;

  // The raw read of the content: bytes read up to the end of the file, the rest of the
  // destination zeroed. Never checked by subclasses.
  size_t paddedReadAtPosition(uint64_t position, void* buffer, size_t length, const std::string& reason);

  // ---- The three operations (made once, on first use) ----
  virtual const BufferOperation& readOperation();
  virtual const BufferOperation& rereadOperation();
  virtual const BufferOperation& writeOperation();

  // The transfer engine behind every read, re-read and write.
  size_t processPosition(uint64_t position, void* data, size_t length, const std::string& reason, bool writing,
                         const BufferOperation& operation, WBFileRangeMap* map);

 protected:
  // Called after the buffer was filled raw for a partial write, before the caller's
  // bytes go in: a subclass refuses to rewrite (and so re-seal) pages that read wrong.
  virtual void checkBufferFill(uint64_t position, const void* data, size_t count) {
    (void)position;
    (void)data;
    (void)count;
  }
  // Called before anything is written to the file: a subclass refuses writes while its
  // companion files are known to be wrong.
  virtual void checkWritable() {}

  // Closes this level: writes the buffer, frees it, closes the file.
  void closePaged();

  // The operation kept in `slot`, made on first use: it calls `call` on this content with
  // the transfer's position, length and buffer, and its map (re-reads) or reason text.
  template <typename Content, typename Call>
  const BufferOperation& operationOnce(BufferOperation& slot, Call call) {
    // Threads transferring at once may be the first to ask for the same operation.
    std::lock_guard<std::mutex> guard(operationsLock_);
    if (!slot) {
      auto* self = static_cast<Content*>(this);
      slot = [self, call](uint64_t position, size_t length, void* buffer, const std::string& reason,
                          WBFileRangeMap* map) -> int64_t {
        if constexpr (std::is_invocable_v<Call, Content*, uint64_t, size_t, void*, WBFileRangeMap*>) {
          (void)reason;
          return std::invoke(call, self, position, length, buffer, map);
        } else {
          (void)map;
          return std::invoke(call, self, position, length, buffer, reason);
        }
      };
    }
    return slot;
  }

  // Holds the buffer lock for a scope when the content is thread-safe.
  class TransferLock {
   public:
    explicit TransferLock(const WBPagedFileContent& content);
    ~TransferLock();
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

   private:
    std::recursive_mutex* mutex_;
  };

 private:

  void initBufferConstants();
  void refuseWhileOpen(const char* reason) const;
  void ensureBuffer();
  bool bufferInside(uint64_t position, uint64_t length) const;
  bool bufferHasFailures() const;
  [[noreturn]] void raiseOperationFailure(const std::string& reason, uint64_t position, uint64_t length) const;
  int64_t plainRead(uint64_t position, size_t length, void* buffer, const std::string& reason);
  int64_t plainReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map);
  int64_t plainWrite(uint64_t position, size_t length, const void* data, const std::string& reason);
  bool copyFromBuffer(uint64_t& position, uint8_t*& data, size_t& remaining, size_t& total, WBFileRangeMap* map);
  void copyIntoBuffer(uint64_t& position, uint8_t*& data, size_t& remaining, size_t& total);
  void loadBuffer(uint64_t position, const std::string& reason, bool writing, const BufferOperation& operation,
                  WBFileRangeMap* map);

  uint64_t pageSize_ = kDefaultPageSize;
  int page2Exp_ = 12;
  uint64_t pageCount_ = 1;
  uint64_t bufferSize_ = kDefaultPageSize;
  std::unique_ptr<WBFileRangeMap> bufferMap_;
  std::mutex operationsLock_;  // guards making the operations below
  BufferOperation readOperation_;
  BufferOperation rereadOperation_;
  BufferOperation writeOperation_;
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, AlignedFree> buffer_;
  uint64_t origin_ = 0;
  uint64_t inBuffer_ = 0;
  bool dirty_ = false;
  mutable std::recursive_mutex bufferLock_;
  std::atomic<bool> threadSafe_{true};
};

}  // namespace kavrell
