// CaptureFileReader: the data half of a file's capture. It reads a file's data fork
// through the thread's read-ahead ring and appends it to the file's record as data
// records of at most 32 KiB, each found again through the data hash when the archive
// already holds it; while the capture's search budget allows, it also slides a window
// byte by byte over the data to find stored blocks that reappear at a shifted position.
// Unallocated stretches of sparse files become zero records of at most 16 MiB that
// store only their length. It also stores a symbolic link's target.
//
// The file is opened relative to its folder's descriptor, without following a link and
// without updating its access time where the process may ask that; it must still be the
// regular file the folder's listing showed (same device and inode). Anything else in its
// place (a link, a pipe, another file) is not read: "IO" "file was replaced during
// capture", a failure of that file alone.
//
// Blocks whose records are encoded (compressed or encrypted) are handed to the package
// sink's write pipeline, which encodes them on worker threads while the file is read
// on: their physical bytes and hash entries are counted and made when the pipeline
// writes them, and a failure of such a write surfaces at a later write of the archive,
// as an archive failure naming the file the block came from.
//
// A data-hash match is only ever a candidate: its stored bytes are compared with the
// block before it is taken, also for the block the repetition recognizer predicts
// (that one is merely compared first). A file that changes while it is read (its length,
// or its modification or change time) is read again, up to the retry limit; when the
// retries are used up the torn copy is kept and logged as a Warning naming the file.
//
// Ownership and threads: a reader is made per processor and used on the capture's
// thread; the context, the processor and the archive outlive it. The read-ahead ring
// belongs to the thread (sharedBufferBlaster) and is reused for every file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "repository/package/DataHash.h"

namespace kavrell {

class CaptureContext;
class CaptureRepetitionRecognizer;
class CatalogProcessor;
class CircularBufferBlaster;
class KLException;
class NewFilePackage;
class PackageWritePipeline;
class WBFileInfo;
class WBVolumeInfo;

class CaptureFileReader {
 public:
  // A data record holds at most one block of this many bytes.
  static constexpr uint64_t kBlockLength = 0x8000;
  // A zero record stands for at most this many unallocated bytes.
  static constexpr uint64_t kMostZeroRun = 0x1000000;
  // Read-ahead ring: segments, their size, and the margin in front of them into which
  // the unprocessed tail of the last segment is moved.
  static constexpr unsigned kRingSegments = 3;
  static constexpr uint64_t kRingSegmentSize = 0x100000;
  static constexpr uint64_t kDataBufferMargin = 0x10000;
  // Bytes of a segment kept back while more of the file follows, so that a search
  // window always sees a full block and the 32,767 bytes after it.
  static constexpr uint64_t kKeptBackTail = 0xffff;
  // The search budget is capped here at the start of each file.
  static constexpr int64_t kMostScanBudget = 1000;
  // Budget paid back for a match found more than this far into the window.
  static constexpr uint64_t kFarMatchOffset = 16384;

  // `processor` gives the file's problem lines; `startTransaction` is the data hash's
  // transaction entry point, fetched once by the processor.
  CaptureFileReader(CaptureContext& context, CatalogProcessor& processor, DataHash::TransactionMethod startTransaction);

  // Reads the data fork of `file` (its dataLength bytes, on `volume`) into a new fork of
  // `record`. Failures reading the file are raised as they are; failures of the archive
  // as "Data" "archive I/O error"; others as they are. `retryLimit` is how often a file
  // that changed while it was read is read again. Answers whether the file's data was
  // taken completely (the record then holds references to every block read).
  bool captureFile(const std::shared_ptr<WBFileInfo>& file, NewFilePackage& record,
                   std::shared_ptr<CaptureRepetitionRecognizer> recognizer, uint64_t retryLimit,
                   const std::shared_ptr<WBVolumeInfo>& volume);

  // Stores a symbolic link's target as the one data record of the record's data fork.
  void captureLink(const std::shared_ptr<WBFileInfo>& link, NewFilePackage& record);

  // Stores or finds one block and appends it to the record's fork; true when a new data
  // record was written. `data` null stands for a zero run of `length` unallocated bytes.
  bool captureBlock(NewFilePackage& record, size_t fork, const uint8_t* data, uint64_t length, uint64_t checksum,
                    CaptureRepetitionRecognizer* recognizer);
  // The number of a stored data record holding exactly these bytes, else 0; stores nothing.
  uint32_t findBlock(const uint8_t* data, uint64_t length, uint64_t checksum, CaptureRepetitionRecognizer* recognizer);

  // Restates a failed write of the archive, which may surface long after `item` was
  // stored, as an archive failure naming the item (see handOverBlock).
  static std::function<KLException(const KLException&)> archiveWriteFailure(std::shared_ptr<WBFileInfo> item);

  // The thread's read-ahead ring, made on first use; killBufferBlaster ends it.
  static std::shared_ptr<CircularBufferBlaster> sharedBufferBlaster();
  static void killBufferBlaster();

  // Tests: called on the capture's thread once per pass over a file, after the blocks
  // of its first segment have been stored (a test edits the file there).
  using PassHook = std::function<void(const WBFileInfo& file, unsigned pass)>;
  static void setFirstSegmentHook(PassHook hook);
  // Tests: called on the capture's thread right before a file is opened (pass 0), after
  // its folder was listed and its metadata read (a test swaps the file there).
  static void setOpenHook(PassHook hook);

 private:
  struct Pass;

  // One pass over the file; true when it ended early (the file was shorter).
  bool readPass(Pass& pass);
  std::optional<bool> readSmallFile(Pass& pass);
  void storeUnsearched(Pass& pass, const uint8_t* bytes, uint64_t length);
  void storeZeroRun(Pass& pass, uint64_t length);
  // Consumes blocks of pending bytes at pass.head while more than `keep` remain.
  void consumePending(Pass& pass, uint64_t keep);
  // Searches the window for a stored block at a shifted position; the bytes consumed,
  // 0 when none matched.
  uint64_t searchShifted(Pass& pass, uint64_t blockChecksum);
  // Finds or stores one block (see captureBlock); `written` tells a new record.
  uint32_t storeBlock(const uint8_t* data, uint64_t length, uint64_t checksum, CaptureRepetitionRecognizer* recognizer,
                      bool& written);
  uint32_t handOverBlock(PackageWritePipeline& pipeline, const std::shared_ptr<DataHash>& hash, uint64_t checksum,
                         const uint8_t* data, uint64_t length, uint16_t flags);
  void reportProgress(uint64_t fileBytes);
  void checkpoint();

  CaptureContext& context_;
  CatalogProcessor& processor_;
  DataHash::TransactionMethod startTransaction_;
  // The file (or link) whose data is being stored: named when a write of it fails later.
  std::shared_ptr<WBFileInfo> file_;
};

}  // namespace kavrell
