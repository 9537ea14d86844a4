// DataHash: life cycle, lookups, the mapped table and its growth, and the negative map.
// The cache and its background write are in DataHashCache.cpp, the pending files in
// DataHashPending.cpp, the removal of packages in DataHashRemoval.cpp.
#include "repository/package/DataHash.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

using hashfile::kSlotSize;

DataHash::Ref DataHash::makeInRepository(const std::shared_ptr<RepositoryPackage>& repository) {
  return make(hashfile::kHashFileName, repository->packageDirectoryPath(), repository);
}

DataHash::Ref DataHash::make(const std::string& name, WBPathRef directory,
                             const std::weak_ptr<RepositoryPackage>& repository) {
  // The object has to be owned by a shared_ptr, since prepareWithMode and the lookups hand self()
  // to transactions, and that rests on shared_from_this().
  return std::make_shared<DataHash>(name, std::move(directory), repository);
}

DataHash::DataHash(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(name, std::move(directory), repository) {}

// The writer thread must be joined here, because destroying a joinable std::thread ends the
// process. Exceptions are swallowed since a destructor must not let them out.
DataHash::~DataHash() {
  try {
    cancelCacheWrite();
    joinCacheWriter();
  } catch (...) {
  }
}

// ---- Life cycle ----

void DataHash::prepareWithMode(uint64_t mode) {
  // The low three bits are compared as one number, so mode 0x39 starts empty (0x39 & 7 is 1) while
  // 0x3A does not.
  const bool startsEmpty = (mode & 7) == 1;
  if (startsEmpty) {
    // The old adjunct stays until the new table is promoted, which removes it (the new
    // table writes its own or none): an open that dies first leaves the old hash whole.
    adjunctScribbleController()->sanitize();
    negativeScribbleController()->deleteAll();
    deleteUnhashedPackageIndex();
  }
  // From here on a nonzero cacheSize_ is the sign that a cache is in use; commit and the steps
  // below test that, not the mode bit.
  if (mode & kModeKeepCache) createCache();
  scribbleController()->setLazy(true);
  RepositoryFileController::prepareWithMode(mode);
  if (cacheSize_ != 0 && !startsEmpty) {
    loadAdjunctEntries();
    std::lock_guard<std::recursive_mutex> lock(cacheLock_);
    // Entries loaded from the adjunct file may already fill much of the cache, so writing starts
    // at three eighths: with cacheSize_ 1000, once cacheCount_ reaches 375. The 64-bit casts keep
    // the multiplications from wrapping.
    if (uint64_t(cacheCount_) * 8 >= uint64_t(cacheSize_) * 3 && writable()) startCacheWrite();
  }
  hashMightGrow_ = (mode & kModeMayGrow) != 0;
  // One shared transaction object answers the misses. It has to be set before the first lookup, as
  // both start methods throw while it is null.
  if (open()) {
    negativeTransaction_ = std::make_shared<NegativeHashTransaction>(self());
  } else {
    negativeTransaction_ = std::make_shared<HashlessTransaction>(self());
  }
}

void DataHash::willBeginReadingContent() {
  RepositoryFileController::willBeginReadingContent();
  // Both locks in their order: loading the negative map takes the cache lock, and a
  // lookup holding it may be waiting for the file lock.
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  mapTable();
  loadNegativeHashMap();
}

void DataHash::willBeginUpdatingContent() {
  RepositoryFileController::willBeginUpdatingContent();
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  table_ = nullptr;  // the old content was closed with its mapping
  if (scribbleController()->noCopy()) {
    // A file written from scratch: whatever the old header said, the new one has no table.
    hashSize_ = 0;
    hashCount_ = 0;
  }
  // zeroFill maps the table itself, so mapTable is needed just for a table that already exists.
  if (hashSize_ == 0) {
    zeroFill(hashfile::kMinimumTableSize);
  } else {
    mapTable();
  }
  anticipateGrowth();
  loadNegativeHashMap();
}

void DataHash::willShutdownFinish(bool finishing) {
  RepositoryFileController::willShutdownFinish(finishing);
  hashMightGrow_ = false;
  if (finishing) closePendingFile(true);
}

void DataHash::willCommit() { RepositoryFileController::willCommit(); }

// The order matters: cached entries go into the table or the adjunct file first, then the mapped
// pages are synced, and the base class commits last.
void DataHash::commit() {
  if (cacheSize_ != 0) {
    {
      std::lock_guard<std::recursive_mutex> lock(cacheLock_);
      auto delegate = processDelegate();
      bool canceled = delegate && delegate->canceled();
      auto scribble = scribbleController();
      // A cache of more than 1048576 is written into the table if the scribble file is ready for
      // writing anyway, or if its cost is below 16 per cached entry and nobody canceled. With
      // cacheCount_ at 2000000 the cost must be under 32000000. Otherwise the entries are left for
      // the adjunct file.
      if (cacheCount_ > 1048576 && writable() &&
          (scribble->writeReady() || (scribble->cost() < int64_t(16) * cacheCount_ && !canceled))) {
        startCacheWrite();
      }
    }
    // The wait comes after the cache lock is released, since the writer works on the cache that
    // this lock guards and could not finish otherwise.
    sleepUntilCacheWriteFinished();
    writeAdjunctEntries();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(fileLock_);
    // The table reaches the disk before the header that describes it.
    if (table_ && content() && content()->isWritable() && content()->mapped()) {
      // The sync covers the whole mapping from its base, not from table_, because msync needs a
      // page-aligned address and the table begins after the header.
      if (::msync(content()->mapped(), size_t(content()->mappedSize()), MS_SYNC) != 0) {
        throw KLException::ioErrnoWithReason("could not sync mapped file").setStrPath(content()->path()).setAPI("msync");
      }
    }
  }
  RepositoryFileController::commit();
}

// The writer is stopped and joined before the table is unmapped, as it stores entries through that
// mapping. The join is done without the file lock, so a writer waiting for that lock can still
// end.
void DataHash::close() {
  cancelCacheWrite();
  joinCacheWriter();
  closePendingFile(false);
  {
    std::lock_guard<std::recursive_mutex> lock(fileLock_);
    unmapTable();
  }
  RepositoryFileController::close();
}

void DataHash::beginUpdating() {
  // The cache lock first: the update ends by loading the negative map, which takes it.
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  RepositoryFileController::beginUpdating();
}

void DataHash::disassembleHeader(ByteStreamReader& reader) {
  RepositoryFileController::disassembleHeader(reader);
  uint32_t size = reader.readUInt32();
  uint32_t count = reader.readUInt32();
  (void)reader.readUInt32();
  // A count equal to the size is refused because linear probing needs at least one empty slot to
  // end a run. Zero size with zero count is valid and means that there is no table yet.
  if (!hashfile::isValidTableSize(size) || (size != 0 && count >= size) || (size == 0 && count != 0)) {
    throw indexBad("hash table size invalid", nullptr)
        .setLongLongDetail(int64_t(size), "Size")
        .setLongLongDetail(int64_t(count), "Count");
  }
  // The fields change after the check has passed, so a bad header leaves the previous values in
  // place.
  hashSize_ = size;
  hashCount_ = count;
  hashIndexMask_ = size ? size - 1 : 0;
}

void DataHash::assembleHeader(ByteStreamWriter& writer) {
  RepositoryFileController::assembleHeader(writer);
  writer.writeUInt32(hashSize_);
  writer.writeUInt32(hashCount_);
  // This zero fills the third word that disassembleHeader reads and drops; both sides must keep it
  // or the header layout shifts.
  writer.writeUInt32(0);
}

KLException DataHash::indexBad(const std::string& reason, const WBFileContent* file) const {
  KLException e = dataException(reason);
  e.setFlag(".IndexBad");
  e.setStrPath(file ? file->path() : scribbleController()->primaryPath()->path());
  return e;
}

// ---- The mapped table ----

void DataHash::mapTable() {
  // Clearing the pointer first means that an early return or an exception below leaves null, which
  // the lookup and insertion code treats as no table.
  table_ = nullptr;
  if (hashSize_ == 0 || !content() || !content()->isOpen()) return;
  uint64_t start = uint64_t(positionOfContent());
  uint64_t end = start + uint64_t(hashSize_) * kSlotSize;
  uint64_t length = content()->eof();
  // The length must match exactly, not just suffice: 1024 slots of 12 bytes need 12288 bytes after
  // the header, and one byte more or less is an error.
  if (length != end) {
    throw indexBad("hash table size does not match file length", content().get())
        .setLongLongDetail(int64_t(length), "EOF")
        .setLongLongDetail(int64_t(end), "Expected");
  }
  auto* base = static_cast<uint8_t*>(content()->map());
  if (!base || content()->mappedSize() < end) {
    throw indexBad("hash table not mapped whole", content().get()).setLongLongDetail(int64_t(end), "Expected");
  }
  table_ = base + start;
}

void DataHash::unmapTable() {
  table_ = nullptr;
  if (content() && content()->mapped()) content()->unmap();
}

// The checkpoint of zero makes the next addFileEntry run expansionCheck, since any count is at
// least zero. The mask wraps correctly only for a power of two, and slots must not be zero. The
// entry count is left to the caller.
void DataHash::resizeHash(uint32_t slots) {
  hashSize_ = slots;
  hashIndexMask_ = slots - 1;
  hashResizeCheckpoint_ = 0;
}

void DataHash::zeroFill(uint32_t slots) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  // The mapping is dropped before the file's length changes and is made again at the end for the
  // new size.
  unmapTable();
  const WBFileContentRef& file = content();
  uint64_t start = uint64_t(positionOfContent());
  uint64_t length = uint64_t(slots) * kSlotSize;
  uint64_t eof = file->eof();
  if (file->shouldPreallocate() && start + length > eof) file->preallocateSpace(start + length - eof);
  if (file->writeZerosAtPosition(start, length) != length) {
    throw KLException(KLException::IO, "unable to clear hash table").setStrPath(file->path()).setLength(length);
  }
  // This also cuts off a longer old file, because mapTable rejects any length other than the exact
  // one.
  if (file->eof() != start + length) file->setEof(start + length);
  // The new size must be set before mapTable, which computes the expected length from hashSize_.
  resizeHash(slots);
  mapTable();
}

// Before clamping, the result is a power of two above 8 and at most 16 slots per entry. For 1000
// entries, wanted is 8000, bit_floor gives 4096 and the size is 8192. Zero entries end up at the
// minimum size.
uint32_t DataHash::optimalSizeForEntries(uint64_t entries) {
  uint64_t wanted = entries * 8;
  uint64_t size = 2 * (wanted <= 1 ? 1 : std::bit_floor(wanted));
  size = std::clamp<uint64_t>(size, hashfile::kMinimumTableSize, hashfile::kMaximumTableSize);
  return uint32_t(size);
}

void DataHash::expansionCheck() {
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  // Cached entries count too, because they are due to move into the table. cacheCount_ is the next
  // free index, so the sum is one above the real number.
  uint64_t entries = uint64_t(hashCount_) + cacheCount_;
  // The table grows once it would be more than half full. With 8192 slots, 4096 entries still fit,
  // while 4097 ask for optimalSizeForEntries(4097), which is 65536.
  if (uint64_t(hashSize_) < 2 * entries) {
    expandHash(optimalSizeForEntries(entries));
  }
  hashResizeCheckpoint_ = hashSize_ / 2;
}

void DataHash::expandHash(uint32_t slots) {
  if (hashSize_ >= slots) return;
  std::lock_guard<std::recursive_mutex> cacheOrder(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  beginUpdating();
  // The size is tested again because another thread may have grown the table while this one waited
  // for the locks.
  if (hashSize_ >= slots) return;
  if (auto delegate = processDelegate()) {
    if (auto monitor = delegate->statusMonitor()) monitor->setStatusWithDescription("Resizing varnia index");
  }
  // The entries are gathered first, then the grown table is cleared and every entry
  // inserted again by the new mask. This happens in the writable copy, so a failure or
  // a kill leaves the committed table untouched.
  std::vector<Entry> entries;
  entries.reserve(hashCount_);
  for (uint32_t slot = 0; slot < hashSize_; ++slot) {
    const uint8_t* p = slotAddress(slot);
    if (hashfile::loadSlotPackage(p) != 0) entries.push_back(hashfile::loadEntry(p));
  }
  zeroFill(slots);
  // insertIntoTable counts every entry again, so the count must restart at zero or it would
  // double.
  hashCount_ = 0;
  if (auto map = negativeMap(); map && map->ready()) {
    bool memoryOnly = false;
    uint64_t bits = negativeMapBits(&memoryOnly);
    // A map of unchanged size is kept, as its members stay the same. A new one starts without
    // them: the cache's checksums are added here, and the table's follow through insertIntoTable.
    // Lookups cannot see the half-filled map in use, since they need the cache lock held here.
    if (bits != map->size()) {
      auto grown = NegativeChecksumMap::makeMemoryMap(bits, negativeScribbleController());
      grown->setTinyHash(memoryOnly);
      replaceNegativeMap(grown);
      for (uint32_t i = 1; i < cacheCount_; ++i) addNegative(cache_[i].checksum);
    }
  }
  for (const Entry& entry : entries) insertIntoTable(entry);
  hashResizeCheckpoint_ = hashSize_ / 2;
}

bool DataHash::insertIntoTable(const Entry& entry) {
  if (!table_ || hashSize_ == 0) throw KLException(KLException::Bug, "hash table not open for insertion");
  // One slot is kept empty so that the probe loop below ends: a table of 8 slots takes 7 entries
  // and refuses the eighth.
  if (hashCount_ + 1 >= hashSize_) {
    throw KLException(KLException::Bug, "hash table full").setLongLongDetail(int64_t(hashSize_), "Size");
  }
  uint32_t slot = homeSlot(entry.checksum);
  for (;;) {
    uint8_t* p = slotAddress(slot);
    uint32_t package = hashfile::loadSlotPackage(p);
    if (package == 0) break;
    if (package == entry.package) return false;
    // The mask wraps the probe to the start: with 8 slots, slot 7 is followed by (7 + 1) & 7,
    // which is 0.
    slot = (slot + 1) & hashIndexMask_;
  }
  hashfile::storeEntry(slotAddress(slot), entry);
  ++hashCount_;
  // The checksum must enter the negative map along with the table, or startHashTransaction would
  // report a stored block as a miss.
  addNegative(entry.checksum);
  return true;
}

void DataHash::addFileEntry(const Entry& entry) {
  std::lock_guard<std::recursive_mutex> cacheOrder(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  // The checkpoint spares most insertions the full check. Growth comes before the insertion
  // because expandHash moves entries to other slots.
  if (hashCount_ >= hashResizeCheckpoint_) expansionCheck();
  beginUpdating();
  insertIntoTable(entry);
}

DataHash::Entry DataHash::findFileEntryMatching(uint64_t key, uint32_t& cursor) {
  if (!table_ || hashSize_ == 0) return {};
  // Bounded by the table size, so a damaged table without an empty slot cannot loop.
  for (uint32_t n = 0; n < hashSize_; ++n) {
    uint32_t slot = cursor & hashIndexMask_;
    // The cursor moves on before the slot is judged, so calling again with the same cursor finds
    // the next entry with this key instead of the same one.
    cursor = (slot + 1) & hashIndexMask_;
    const uint8_t* p = slotAddress(slot);
    Entry entry = hashfile::loadEntry(p);
    // An empty slot ends the run, since insertion takes the first free slot from the home slot on.
    // A returned package of zero thus means that there is no further match.
    if (entry.package == 0) return {};
    if (entry.checksum == key) return entry;
  }
  return {};
}

void DataHash::anticipateGrowth() {
  if (!hashMightGrow_) return;
  // The comparison guards an unsigned subtraction that would wrap to a huge number when the cache
  // is full.
  uint64_t room = cacheSize_ > cacheCount_ ? cacheSize_ - cacheCount_ : 0;
  anticipateGrowthSize(room);
}

void DataHash::anticipateGrowthSize(uint64_t entries) {
  if (!writable() || !content()) return;
  std::shared_ptr<WBVolumeInfo> volume = content()->volumeInfo();
  if (!volume) return;
  volume->reloadSizes();
  uint64_t blocks = volume->freeBytes() / 32768;
  blocks += blocks / 5;
  // The forecast is capped by the smaller of free space and cache room. With no entries yet, ample
  // space and room for 1000, expected is 1000; a table of 1024 slots is smaller than 2000, so
  // 12000 bytes are reserved.
  uint64_t expected = uint64_t(hashCount_) + std::min(blocks, entries);
  if (2 * expected > hashSize_) reserveAdditionalFreeSpace(expected * kSlotSize);
}

void DataHash::reserveAdditionalFreeSpace(uint64_t bytes) {
  reservedFreeSpace_ = int64_t(bytes);
  if (marginHandler_) marginHandler_(reservedFreeSpace_);
}

// This scans the slots rather than trusting hashCount_. Cancel or pause is checked at slot 0 and
// then every 1024 slots, with the file lock held.
uint64_t DataHash::countEntries() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  uint64_t count = 0;
  auto delegate = processDelegate();
  for (uint32_t slot = 0; slot < hashSize_ && table_; ++slot) {
    if ((slot & 1023) == 0 && delegate) delegate->cancelOrPauseCheckpoint();
    if (hashfile::loadSlotPackage(slotAddress(slot)) != 0) ++count;
  }
  return count;
}

DataHash::Entry DataHash::readFileEntryAtIndex(uint32_t slot) const {
  if (!table_ || slot >= hashSize_) {
    throw KLException(KLException::Bug, "hash slot out of range").setLongLongDetail(int64_t(slot), "Index");
  }
  // An empty slot is returned as an entry with package zero, not as an error. No lock is taken
  // here, so the caller must keep the table from changing.
  return hashfile::loadEntry(slotAddress(slot));
}

// ---- Lookups ----

DataHash::TransactionMethod DataHash::startTransactionMethod() const {
  // The background cache writer may be replacing the open file; the same lock order as
  // everywhere else.
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  // The locks are released on return, so the choice reflects this moment; the chosen method takes
  // the cache lock afresh.
  return open() ? &DataHash::startHashTransaction : &DataHash::startNullTransaction;
}

DataHash::TransactionRef DataHash::startNullTransaction(uint64_t checksum) {
  (void)checksum;
  if (!negativeTransaction_) throw KLException(KLException::Bug, "data hash searched before it was prepared");
  // The lock stays held when this returns and is released when the transaction ends, so a caller
  // that drops the transaction without ending it blocks other threads.
  cacheLock_.lock();
  negativeTransaction_->begin();
  return negativeTransaction_;
}

// The search goes from cheap to costly: negative map, cache, then table. A miss or a cache hit
// returns with just the cache lock taken here, while a table search returns with the file lock
// held as well.
DataHash::TransactionRef DataHash::startHashTransaction(uint64_t checksum) {
  if (!negativeTransaction_) throw KLException(KLException::Bug, "data hash searched before it was prepared");
  cacheLock_.lock();
  try {
    NegativeChecksumMap::Ref map = negativeMap();
    // A checksum that is not a member is surely absent. A member may be a false positive, so the
    // search goes on.
    if (map && map->ready() && !map->isMember(checksum)) {
      negativeTransaction_->begin();
      return negativeTransaction_;
    }
    if (cacheCount_ > 1) {
      // The unmasked hash is used because the cache index has a size of its own; homeSlot would
      // apply the table's mask.
      uint32_t cursor = hashfile::slotHash(checksum);
      if (const Entry* found = findCacheEntryMatching(checksum, cursor)) {
        auto t = std::make_shared<CacheHashTransaction>(self(), checksum, *found, cursor);
        t->begin();
        return t;
      }
    }
    fileLock_.lock();
    if (hashCount_ > 0 && table_) {
      uint32_t cursor = homeSlot(checksum);
      Entry first;
      try {
        first = findFileEntryMatching(checksum, cursor);
      } catch (...) {
        fileLock_.unlock();
        throw;
      }
      // This transaction is returned even when first is empty, so a miss in the table also keeps
      // both locks until it is ended.
      auto t = std::make_shared<FileHashTransaction>(self(), checksum, first, cursor);
      t->begin();
      return t;
    }
    fileLock_.unlock();
    negativeTransaction_->begin();
    return negativeTransaction_;
  } catch (...) {
    // No transaction reaches the caller after an exception, so nobody else could release this
    // lock.
    cacheLock_.unlock();
    throw;
  }
}

// ---- Negative map ----

ScribbleFileControllerRef DataHash::negativeScribbleController() {
  return scribbleController()->childController(hashfile::kNegativeSuffix);
}

uint64_t DataHash::optimalNegativeMapSize() const { return uint64_t(16) * hashSize_; }

uint64_t DataHash::negativeMapBits(bool* memoryOnly) const {
  const uint64_t constrained = NegativeChecksumMap::constrainedSize(optimalNegativeMapSize());
  const uint64_t tableBytes = uint64_t(positionOfContent()) + uint64_t(hashSize_) * kSlotSize;
  // A map of the constrained size that is large compared with the table is never saved:
  // it would be rebuilt and zeroed at every open. Such a map gets the bits the table
  // asks for instead, which keeps the rebuild and its memory in proportion to the table.
  const bool tiny = constrained / 4 >= tableBytes;
  if (memoryOnly) *memoryOnly = tiny;
  // In the tiny case 8192 slots give 131072 bits, whereas 512 slots would give 8192 and are raised
  // to the floor of 16384.
  return tiny ? std::max(optimalNegativeMapSize(), kSmallestNegativeMapBits) : constrained;
}

void DataHash::addNegative(uint64_t checksum) {
  // The raw pointer holds no reference, so the cache lock must be held to keep the map from being
  // replaced meanwhile.
  NegativeChecksumMap* map = negativeMap_.get();
  if (map && map->ready()) map->add(checksum);
}

void DataHash::replaceNegativeMap(const NegativeChecksumMap::Ref& map) {
  NegativeChecksumMap::Ref old = negativeMap();
  if (old && old != map) {
    auto controller = old->scribbleController();
    // The controller is detached before the old map is released and then passed to the new map,
    // unless that already has one.
    old->setScribbleController(nullptr);
    old->releaseMap();
    if (map && controller && !map->scribbleController()) map->setScribbleController(controller);
  }
  std::atomic_store(&negativeMap_, map);
}

void DataHash::loadNegativeHashMap() {
  NegativeChecksumMap::Ref current = negativeMap();
  if (current && current->ready()) return;
  if ((preparationMode() & kModeLoadNegativeMap) == 0) return;
  std::lock_guard<std::recursive_mutex> order(cacheLock_);
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  bool memoryOnly = false;
  const uint64_t bits = negativeMapBits(&memoryOnly);
  auto map = memoryOnly ? NegativeChecksumMap::makeMemoryMap(bits, negativeScribbleController())
                        : NegativeChecksumMap::makeWithOptimalSize(optimalNegativeMapSize(), negativeScribbleController());
  // A map that comes back mapped is used with its saved contents; otherwise its members are
  // collected from the table and the cache.
  if (!map->mapped()) {
    // The table's entries and the cache's (loaded from the adjunct file next) go in now.
    map->expectMembers(uint64_t(hashCount_) + cacheCount_ + (cacheSize_ != 0 ? adjunctFileCountEstimate() : 0));
    for (uint32_t slot = 0; table_ && slot < hashSize_; ++slot) {
      const uint8_t* p = slotAddress(slot);
      if (hashfile::loadSlotPackage(p) != 0) map->add(hashfile::loadSlotChecksum(p));
    }
    for (uint32_t i = 1; i < cacheCount_; ++i) map->add(cache_[i].checksum);
    uint64_t tableBytes = uint64_t(positionOfContent()) + uint64_t(hashSize_) * kSlotSize;
    map->setTinyHash(memoryOnly || map->size() / 4 >= tableBytes);
  }
  // The map is published after it has been filled, so a reader of negativeMap() does not take a
  // missing member for an absent checksum.
  std::atomic_store(&negativeMap_, map);
}

}  // namespace kavrell
