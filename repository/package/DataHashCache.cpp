// DataHash: the in-memory cache of new entries, its background write into the table,
// and the adjunct file that keeps the cache between sessions.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "repository/package/DataHash.h"

namespace kavrell {

namespace {

// Whether every byte of the file is zero (read on the way to an error only).
bool allZero(WBFileContent& file, uint64_t length) {
  // Reads in 64 KiB pieces and advances by what was actually read, so a short read is fine. A read
  // of zero bytes before the expected end gives false, which also keeps the loop from spinning.
  std::vector<uint8_t> buffer(65536);
  for (uint64_t position = 0; position < length;) {
    const size_t want = size_t(std::min<uint64_t>(buffer.size(), length - position));
    const size_t got = file.readAtPosition(position, buffer.data(), want, "unable to read adjunct hash file");
    if (got == 0) return false;
    for (size_t i = 0; i < got; ++i)
      if (buffer[i] != 0) return false;
    position += got;
  }
  return true;
}


// Caps, in entries, the size derived from the memory budget. A large adjunct file can still push
// the cache beyond it, see cacheSizeFor.
constexpr uint32_t kMaximumCacheSize = 16777216;
constexpr uint32_t kLockedWriteLimit = 8192;  // fewer sorted entries: one batch under the lock
// Entries written between two releases of cacheLock_ during a long write, so that other threads
// get turns at the cache.
constexpr uint32_t kWriteBatch = 32;
// The cache index starts at this many slots and doubles as entries arrive, up to twice
// the planned cache size: an archive that adds few blocks never pays for (nor zeroes)
// the index of a cache sized for the whole memory budget.
constexpr uint64_t kInitialCacheIndexSlots = 4096;
// Likewise the cache's entries: room for those kept from earlier sessions and this many
// new ones at first, growing with the entries up to the planned size.
constexpr uint64_t kInitialCacheEntries = 4096;

// Largest power of two not above n, with 0 giving 1: 100 becomes 64.
uint64_t floorPow2(uint64_t n) { return n <= 1 ? 1 : std::bit_floor(n); }

}  // namespace

// ---- Sizing ----

uint32_t DataHash::cacheSizeFor(int64_t memoryMegabytes, uint64_t adjunctEstimate, bool* enlarged) {
  // Whole steps of 24 MB count 98304 entries apiece, and the sum is rounded down to a power of
  // two: 1024 MB is 42 steps or 4128768 entries, hence 2097152. A negative amount, or less than 24
  // MB, gives 1.
  uint64_t size = floorPow2(uint64_t(std::max<int64_t>(memoryMegabytes, 0) / 24) * 98304);
  size = std::min<uint64_t>(size, kMaximumCacheSize);
  // The adjunct's entries are loaded into the cache, so it should hold them and half as many
  // again. An estimate of 3000000 wants 4500000; against a size of 2097152 that picks 2 * 4194304
  // = 8388608. The cap of 2^31 keeps the result within uint32_t.
  uint64_t wanted = adjunctEstimate + adjunctEstimate / 2;
  if (enlarged) *enlarged = false;
  if (wanted > size) {
    size = std::min<uint64_t>(2 * floorPow2(wanted), uint64_t(1) << 31);
    if (enlarged) *enlarged = true;
  }
  return uint32_t(size);
}

void DataHash::createCache() {
  bool enlarged = false;
  uint64_t estimate = adjunctFileCountEstimate();
  // A set limit overrides both the memory budget and the estimate. The minimum of 2 leaves room
  // for the placeholder and one entry.
  if (cacheSizeLimit_ != 0) {
    cacheSize_ = std::max<uint32_t>(cacheSizeLimit_, 2);
  } else {
    cacheSize_ = cacheSizeFor(AddressableMemorySizeInMegabytes(), estimate, &enlarged);
    if (enlarged) {
      Logr::log(kLogCurious, "Additional memory was allocated for adjunct hash records; this may reduce performance");
    }
  }
  cache_.clear();
  cache_.reserve(size_t(std::min<uint64_t>(cacheSize_, estimate + kInitialCacheEntries)) + 1);
  // Index 0 of cache_ is a placeholder, because 0 in cacheHash_ marks an empty slot. cacheCount_
  // includes it, so an empty cache has a count of 1 and real entries run from 1 to cacheCount_ -
  // 1.
  cache_.push_back({});
  cacheCount_ = 1;
  // cacheIndexSizeFor reads cacheSize_, so this must come after the sizing above.
  cacheHash_.assign(cacheIndexSizeFor(0), 0);
}

size_t DataHash::cacheIndexSizeFor(uint64_t entries) const {
  // Sizes are powers of two because the probing code masks with size - 1. With a cacheSize_ of
  // 2097152 the plan is 4194304 slots, while 5000 entries ask for 20000 and get 32768. The plan is
  // no hard limit: the loop below goes past it when there are more entries than cacheSize_
  // foresaw.
  const uint64_t planned = std::bit_ceil(std::max<uint64_t>(uint64_t(cacheSize_) * 2, 2));
  uint64_t size = std::min(planned, std::bit_ceil(std::max(kInitialCacheIndexSlots, entries * 4)));
  // Never more than half full, so that every probe ends at an empty slot.
  while (size < entries * 2 + 2) size *= 2;
  return size_t(size);
}

// ---- Entries ----

void DataHash::insertEntryIndexIntoHash(uint32_t index, uint64_t checksum) {
  // Linear probing from the home slot stops only at an empty one, so the index must have room
  // before this is called. Entries with equal checksums take separate slots along the same run.
  uint32_t mask = uint32_t(cacheHash_.size() - 1);
  uint32_t slot = hashfile::slotHash(checksum) & mask;
  while (cacheHash_[slot] != 0) slot = (slot + 1) & mask;
  cacheHash_[slot] = index;
}

void DataHash::addCacheEntry(const Entry& entry) {
  // Keep the index at most half full, so probing always ends at an empty slot.
  if (uint64_t(cacheCount_ + 1) * 2 > cacheHash_.size()) {
    // The rebuild covers the new entry too, which is why the count goes up first and no separate
    // insert follows. With 4096 slots a count of 2048 gets here, since 2049 * 2 > 4096, and a
    // large enough plan lets the index grow to 16384.
    cache_.push_back(entry);
    ++cacheCount_;
    rehashCache();
  } else {
    cache_.push_back(entry);
    insertEntryIndexIntoHash(cacheCount_, entry.checksum);
    ++cacheCount_;
  }
  addNegative(entry.checksum);
  // This mark makes writeAdjunctEntries rewrite the adjunct file. Loading from that file bypasses
  // this method, so an unchanged cache stays unmarked.
  setDirty(true);
}

// A resumable lookup: the first call needs cursor at the key's slotHash, and calling again with
// the same cursor gives the next entry with that key. After a null the cursor already stands
// beyond the empty slot, so it must not be used to continue. The pointer leads into cache_ and
// goes stale when entries are added, sorted or compacted.
const DataHash::Entry* DataHash::findCacheEntryMatching(uint64_t key, uint32_t& cursor) {
  if (cacheHash_.empty()) return nullptr;
  uint32_t mask = uint32_t(cacheHash_.size() - 1);
  for (size_t n = 0; n < cacheHash_.size(); ++n) {
    uint32_t slot = cursor & mask;
    cursor = (slot + 1) & mask;
    uint32_t index = cacheHash_[slot];
    if (index == 0) return nullptr;
    if (index < cacheCount_ && cache_[index].checksum == key) return &cache_[index];
  }
  return nullptr;
}

// Rebuilds the index from cache_ alone, for use after growth, sorting, compaction or loading. Old
// slots are zeroed first, as stale indices would lead probes to the wrong entries.
void DataHash::rehashCache() {
  size_t wanted = cacheIndexSizeFor(cacheCount_);
  if (cacheHash_.size() != wanted) {
    cacheHash_.assign(size_t(wanted), 0);
  } else {
    std::fill(cacheHash_.begin(), cacheHash_.end(), 0);
  }
  for (uint32_t i = 1; i < cacheCount_; ++i) insertEntryIndexIntoHash(i, cache_[i].checksum);
}

void DataHash::clearCache() {
  // Brings a grown index back to its starting size and asks for the memory to be released. A cache
  // with just the placeholder has no slots set, so the fill is skipped then.
  size_t initial = cacheIndexSizeFor(0);
  if (cacheHash_.size() != initial) {
    cacheHash_.assign(initial, 0);
    cacheHash_.shrink_to_fit();
  } else if (cacheCount_ > 1) {
    std::fill(cacheHash_.begin(), cacheHash_.end(), 0);
  }
  cache_.resize(1);
  cacheCount_ = 1;
  setDirty(false);
}

DataHash::Entry DataHash::readCacheEntryAtIndex(uint32_t index) const {
  // Callers count from 0 without the placeholder: with a cacheCount_ of 3, indices 0 and 1 return
  // cache_[1] and cache_[2], and 2 throws. Widening keeps the largest uint32_t from wrapping to 0
  // and passing the check.
  if (uint64_t(index) + 1 >= cacheCount_) {
    throw KLException(KLException::Bug, "cache entry out of range").setLongLongDetail(int64_t(index), "Index");
  }
  return cache_[index + 1];
}

bool DataHash::cacheFullCheck() {
  if (cacheSize_ == 0) return false;
  bool full = cacheCount_ >= cacheSize_;
  // Writing can begin at seven eighths of the size, 3584 of 4096, to drain the cache before it
  // fills. While the scribble copy is not ready, the start is put off until the cache is full.
  if (cacheCount_ >= cacheSize_ - cacheSize_ / 8 && writable() && !cacheWriteInProgress()) {
    if (scribbleController()->writeReady() || full) {
      startCacheWrite();
    } else {
      // Let the table's scribble copy start now, so it is ready when the cache fills.
      scribbleController()->setLazy(false);
    }
  }
  // True means a full cache with a write still going on; a full cache that cannot be written
  // reports false.
  return full && cacheWriteInProgress();
}

// ---- Background write ----

bool DataHash::cacheWriteInProgress() {
  std::lock_guard<std::mutex> lock(writeCacheMutex_);
  // A writer asked to stop counts as in progress too, since it works on the cache until it turns
  // idle.
  return writeCacheState_ != kWriteIdle;
}

void DataHash::startCacheWrite() {
  // Held throughout, so two callers cannot both pass the idle check, and the new thread stays
  // blocked on this lock until the caller lets go of it.
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  {
    std::lock_guard<std::mutex> lock(writeCacheMutex_);
    if (writeCacheState_ != kWriteIdle || cacheCount_ <= 1) return;
  }
  expansionCheck();
  // A finished thread remains joinable, and assigning over a joinable std::thread ends the
  // process.
  joinCacheWriter();
  {
    std::lock_guard<std::mutex> lock(writeCacheMutex_);
    writeCacheState_ = kWriteRunning;
  }
  std::lock_guard<std::mutex> join(writerJoinMutex_);
  cacheWriter_ = std::thread([this] { writeCacheToFile(); });
}

void DataHash::sortCacheByHomeSlot(uint32_t from, uint32_t to) {
  // Puts entries in the order of their home slots under hashIndexMask_, so that addFileEntry works
  // through neighbouring slots instead of jumping about.
  uint32_t mask = hashIndexMask_;
  std::sort(cache_.begin() + from, cache_.begin() + to, [mask](const Entry& a, const Entry& b) {
    return (hashfile::slotHash(a.checksum) & mask) < (hashfile::slotHash(b.checksum) & mask);
  });
}

void DataHash::writeCacheToFile() {
  bool stopped = false;
  cacheLock_.lock();
  try {
    // e is the first unwritten entry and end closes the sorted run. Entries added while the lock
    // is open land beyond end and form the next run. With 20000 entries the first run goes out in
    // batches of 32; if 300 arrive meanwhile, they make a run below 8192, written without letting
    // go of the lock.
    uint32_t e = 1;
    uint32_t end = 1;
    bool keepLock = true;
    for (;;) {
      if (e == end) {
        // From this check to clearCache the lock is not released, so no other thread can add an
        // entry that would be erased unwritten.
        if (e >= cacheCount_) break;
        sortCacheByHomeSlot(e, cacheCount_);
        end = cacheCount_;
        keepLock = end - e < kLockedWriteLimit;
        // Sorting moved entries: the index must follow before anyone looks again.
        rehashCache();
      }
      uint32_t batchEnd = keepLock ? end : std::min(end, e + kWriteBatch);
      {
        // Both locks, in their order, for every batch: a lookup that holds the
        // transaction lock never waits for a file lock this thread holds.
        std::lock_guard<std::recursive_mutex> lock(fileLock_);
        for (uint32_t i = e; i < batchEnd; ++i) addFileEntry(cache_[i]);
      }
      e = batchEnd;
      // Written entries are still in cache_ and its index during this gap, so lookups find them as
      // before.
      if (!keepLock) {
        cacheLock_.unlock();
        cacheLock_.lock();
      }
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(writeCacheMutex_);
        stopping = writeCacheState_ == kWriteStopping;
      }
      // A stop is honoured while more than 8192 entries remain. With fewer, the writer finishes
      // and leaves an empty cache.
      if (stopping && cacheCount_ - e > kLockedWriteLimit) {
        compactCacheAfterStop(e);
        stopped = true;
        break;
      }
    }
    if (!stopped) clearCache();
  } catch (...) {
    // An exception leaving a std::thread would end the process, so it is kept for
    // sleepUntilCacheWriteFinished to rethrow. The cache is not cleared on this path.
    std::lock_guard<std::mutex> lock(writeCacheMutex_);
    writerFailure_ = std::current_exception();
  }
  cacheLock_.unlock();
  {
    std::lock_guard<std::mutex> lock(writeCacheMutex_);
    // Idle must come after the failure is stored, because waiters then read it, and after
    // cacheLock_ is released, because startCacheWrite joins this thread while holding that lock.
    writeCacheState_ = kWriteIdle;
  }
  writeCacheCondition_.notify_all();
}

void DataHash::compactCacheAfterStop(uint32_t written) {
  auto byChecksum = [](const Entry& a, const Entry& b) { return a.checksum < b.checksum; };
  std::sort(cache_.begin() + 1, cache_.begin() + written, byChecksum);
  std::sort(cache_.begin() + written, cache_.begin() + cacheCount_, byChecksum);
  // Written entries stay when an unwritten one shares their checksum: a cache hit
  // answers from the cache alone, so it must still offer them.
  std::vector<Entry> kept;
  kept.push_back({});
  // Both parts are sorted, so one forward pass pairs them. Written checksums 5, 7, 9 against
  // unwritten 7, 8 keep the written 7 and add 7 and 8, for a cacheCount_ of 4 with the
  // placeholder.
  uint32_t r = written;
  for (uint32_t w = 1; w < written; ++w) {
    while (r < cacheCount_ && cache_[r].checksum < cache_[w].checksum) ++r;
    // r stays put on a match, so further written entries with the same checksum are kept as well.
    if (r < cacheCount_ && cache_[r].checksum == cache_[w].checksum) kept.push_back(cache_[w]);
  }
  kept.insert(kept.end(), cache_.begin() + written, cache_.begin() + cacheCount_);
  cache_ = std::move(kept);
  cacheCount_ = uint32_t(cache_.size());
  rehashCache();
}

// This is just a request, which the writer sees after its current batch. An idle state is left
// alone, since no writer would be there to turn it back and waiters would hang.
void DataHash::cancelCacheWrite() {
  std::lock_guard<std::mutex> lock(writeCacheMutex_);
  if (writeCacheState_ == kWriteRunning) writeCacheState_ = kWriteStopping;
}

// The caller must not hold cacheLock_, which the writer needs to go on. A return does not mean an
// empty cache: a stopped write leaves entries behind.
void DataHash::sleepUntilCacheWriteFinished() {
  {
    std::unique_lock<std::mutex> lock(writeCacheMutex_);
    while (writeCacheState_ != kWriteIdle) {
      // The timeout serves to poll the delegate for cancellation. The mutex is open during that
      // call, so the writer may turn idle meanwhile and the state has to be tested again.
      if (writeCacheCondition_.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) {
        lock.unlock();
        auto delegate = processDelegate();
        bool canceled = delegate && delegate->canceled();
        lock.lock();
        if (canceled && writeCacheState_ == kWriteRunning) writeCacheState_ = kWriteStopping;
      }
    }
  }
  joinCacheWriter();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(writeCacheMutex_);
    // The swap empties writerFailure_, so a failure is reported once.
    std::swap(failure, writerFailure_);
  }
  if (failure) std::rethrow_exception(failure);
}

void DataHash::joinCacheWriter() {
  // The mutex keeps two threads from joining or replacing the same std::thread at once. The id
  // test covers a call on the writer thread, which cannot join itself.
  std::lock_guard<std::mutex> join(writerJoinMutex_);
  if (cacheWriter_.joinable() && cacheWriter_.get_id() != std::this_thread::get_id()) cacheWriter_.join();
}

// ---- Adjunct file ----

ScribbleFileControllerRef DataHash::adjunctScribbleController() {
  return scribbleController()->adjunctController([](ScribbleFileController& child) {
    child.setNoCopy(true);
    child.setReflectScribble(true);
  });
}

uint64_t DataHash::adjunctFileCountEstimate() {
  auto adjunct = adjunctScribbleController();
  if (!adjunct->primaryFileInfo()) return 0;
  auto file = WBFileContent::contentOfPathObject(adjunct->primaryPath());
  // Works from the length alone. For the current format the result is not below the stored count,
  // as the header's bytes and the added 1 can only raise it.
  return file->eof() / hashfile::kAdjunctRecordSize + 1;
}

// createCache must run first, since the readers append behind its placeholder. They fill cache_
// without touching the index, and the single rehashCache at the end makes the entries findable.
void DataHash::loadAdjunctEntries() {
  auto adjunct = adjunctScribbleController();
  if (!adjunct->primaryFileInfo()) return;
  auto file = WBFileContent::contentOfPathObject(adjunct->primaryPath());
  file->openForReading();
  try {
    uint64_t length = file->eof();
    uint8_t head[4];
    if (length < 4 || file->readAtPosition(0, head, 4, "unable to read adjunct hash file") != 4) {
      throw indexBad("adjunct hash file cut short", file.get()).setLongLongDetail(int64_t(length), "EOF");
    }
    uint32_t version = loadBigEndian32(head);
    std::lock_guard<std::recursive_mutex> lock(cacheLock_);
    if (version == hashfile::kAdjunctVersion) {
      readAdjunctVersion2(*file, length);
    } else if (version == hashfile::kAdjunctLegacyVersion) {
      readAdjunctVersion1(*file, length);
    } else if (version < hashfile::kAdjunctLegacyVersion) {
      // No version this system ever wrote: the header itself is gone (a zeroed file, say).
      throw indexBad(adjunct->primaryPath()->name() + (allZero(*file, length) ? " is zeroed" : " has no valid header"),
                     file.get())
          .setDecimalDetail(long(version), "Version")
          .setLongLongDetail(int64_t(length), "EOF");
    } else {
      throw dataException("version of file too recent to read")
          .setExplanation("readfuture")
          .setStrPath(file->path())
          .setDecimalDetail(long(version), "Version")
          .setDecimalDetail(long(hashfile::kAdjunctVersion), "Expected")
          .setFlag(".IndexBad");
    }
    rehashCache();
  } catch (...) {
    file->closeReturningException();
    throw;
  }
  file->close();
}

void DataHash::readAdjunctVersion2(WBFileContent& file, uint64_t length) {
  uint8_t head[hashfile::kAdjunctHeaderSize];
  if (length < sizeof head || file.readAtPosition(0, head, sizeof head, "unable to read adjunct hash file") != sizeof head) {
    throw indexBad("adjunct hash file cut short", &file).setLongLongDetail(int64_t(length), "EOF");
  }
  // The count is widened so that the product below cannot wrap, and it is checked against the
  // length before records are read. Bytes after the last counted record are ignored.
  uint64_t count = loadBigEndian32(head + 6);
  if (sizeof head + count * hashfile::kAdjunctRecordSize > length) {
    throw indexBad("adjunct hash file cut short", &file)
        .setLongLongDetail(int64_t(length), "EOF")
        .setLongLongDetail(int64_t(count), "Count");
  }
  std::vector<uint8_t> buffer(hashfile::kAdjunctBatchRecords * hashfile::kAdjunctRecordSize);
  uint64_t position = sizeof head;
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min<uint64_t>(count - done, hashfile::kAdjunctBatchRecords);
    size_t bytes = size_t(n * hashfile::kAdjunctRecordSize);
    if (file.readAtPosition(position, buffer.data(), bytes, "unable to read adjunct hash file") != bytes) {
      throw indexBad("adjunct hash file cut short", &file).setFilePosition(position);
    }
    for (uint64_t i = 0; i < n; ++i) {
      Entry entry = hashfile::loadEntry(buffer.data() + i * hashfile::kAdjunctRecordSize);
      cache_.push_back(entry);
      ++cacheCount_;
      addNegative(entry.checksum);
    }
    done += n;
    position += bytes;
  }
}

void DataHash::readAdjunctVersion1(WBFileContent& file, uint64_t length) {
  // This format is read without a count: the number of records follows from the length, so a
  // remainder means damage.
  uint64_t body = length - hashfile::kAdjunctLegacyHeaderSize;
  if (body % hashfile::kAdjunctLegacyRecordSize != 0) {
    throw indexBad("adjunct hash file cut inside a record", &file).setLongLongDetail(int64_t(length), "EOF");
  }
  std::vector<uint8_t> buffer(hashfile::kAdjunctLegacyBlockBytes);
  uint64_t position = hashfile::kAdjunctLegacyHeaderSize;
  while (position < length) {
    size_t bytes = size_t(std::min<uint64_t>(length - position, buffer.size()));
    if (file.readAtPosition(position, buffer.data(), bytes, "unable to read adjunct hash file") != bytes) {
      throw indexBad("adjunct hash file cut short", &file).setFilePosition(position);
    }
    for (size_t i = 0; i + hashfile::kAdjunctLegacyRecordSize <= bytes; i += hashfile::kAdjunctLegacyRecordSize) {
      Entry entry = hashfile::loadEntry(buffer.data() + i);
      cache_.push_back(entry);
      ++cacheCount_;
      addNegative(entry.checksum);
    }
    position += bytes;
  }
}

void DataHash::writeAdjunctEntries() {
  if (!writable()) return;
  auto adjunct = adjunctScribbleController();
  adjunct->setReflectScribble(true);
  // Held for the whole write, so the count in the header matches the records after it.
  std::lock_guard<std::recursive_mutex> lock(cacheLock_);
  if (cacheCount_ < 2) return;  // no adjunct: the old one disappears at promotion
  if (!dirty()) {
    // The loaded cache is unchanged: the existing adjunct file stays as it is.
    adjunct->setReflectScribble(false);
    return;
  }
  const WBFileContentRef& file = adjunct->writableContent();
  if (!file->isOpen()) file->createAndOpen(O_RDWR | O_TRUNC, 0664);
  uint8_t head[hashfile::kAdjunctHeaderSize] = {};
  storeBigEndian32(head, hashfile::kAdjunctVersion);
  // The placeholder is not stored, so the count is one less than cacheCount_ and the record loop
  // starts at 1. readAdjunctVersion2 expects the count at this same offset.
  storeBigEndian32(head + 6, cacheCount_ - 1);
  const char* reason = "unable to write adjunct hash file";
  if (file->writeAtPosition(0, head, sizeof head, reason) != sizeof head) {
    throw KLException(KLException::IO, reason).setStrPath(file->path());
  }
  std::vector<uint8_t> buffer(hashfile::kAdjunctBatchRecords * hashfile::kAdjunctRecordSize);
  uint64_t position = sizeof head;
  for (uint32_t i = 1; i < cacheCount_;) {
    uint32_t n = std::min<uint32_t>(cacheCount_ - i, uint32_t(hashfile::kAdjunctBatchRecords));
    for (uint32_t k = 0; k < n; ++k) hashfile::storeEntry(buffer.data() + k * hashfile::kAdjunctRecordSize, cache_[i + k]);
    size_t bytes = size_t(n) * hashfile::kAdjunctRecordSize;
    if (file->writeAtPosition(position, buffer.data(), bytes, reason) != bytes) {
      throw KLException(KLException::IO, reason).setStrPath(file->path()).setFilePosition(position);
    }
    position += bytes;
    i += n;
  }
  // Cuts off a longer tail when the content was already open and so was not truncated above.
  file->setEof(position);
  file->flush();
  file->close();
}

}  // namespace kavrell
