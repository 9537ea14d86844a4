/*
 * Keeps fixed-size records in ascending key order in a list of blocks, found by binary search over
 * the blocks and then inside one. A search leaves a marker, and insertion and removal work at that
 * marker, so callers search and change under one hold of fastLock_. Enumerators walk the blocks
 * with a marker of their own and are counted in enumeratorLock_, which keeps repacking out while
 * they hold record pointers. Splits and removals leave blocks partly empty and after a number of
 * them queue a repack. SortedIndexObjects adds a table of objects whose slot numbers are stored in
 * the records.
 */
#include "repository/sets/SortedIndex.h"

#include <algorithm>
#include <typeinfo>

#include "foundation/ByteOrder.h"
#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

// ---- Record input and output over memory ----

const uint8_t* MemoryRecordInput::take(size_t n) {
  // Comparing with the bytes left avoids the sum position_ + n, which could overflow. With 3 bytes
  // left, a request for 4 throws and position_ stays where it was.
  if (n > length_ - position_) {
    throw KLException(KLException::Data, "reader end of stream")
        .setLongLongDetail(int64_t(length_ - position_), "Remaining")
        .setLongLongDetail(int64_t(n), "Requested")
        .setFilePosition(position_)
        .setFlag(".DataBad");
  }
  const uint8_t* p = bytes_ + position_;
  position_ += n;
  return p;
}

uint32_t MemoryRecordInput::read32() { return loadBigEndian32(take(4)); }
uint64_t MemoryRecordInput::read64() { return loadBigEndian64(take(8)); }

void VectorRecordOutput::write32(uint32_t value) {
  uint8_t b[4];
  storeBigEndian32(b, value);
  bytes_.insert(bytes_.end(), b, b + 4);
}

void VectorRecordOutput::write64(uint64_t value) {
  uint8_t b[8];
  storeBigEndian64(b, value);
  bytes_.insert(bytes_.end(), b, b + 8);
}

namespace {

// Lets index decoders read a stream with the same code as memory. It keeps a reference, so the
// reader must outlive it.
class ByteStreamRecordInput final : public IndexRecordInput {
 public:
  explicit ByteStreamRecordInput(ByteStreamReader& reader) : reader_(reader) {}
  uint32_t read32() override { return reader_.readUInt32(); }
  uint64_t read64() override { return reader_.readUInt64(); }
  uint64_t remaining() const override { return reader_.remaining(); }

 private:
  ByteStreamReader& reader_;
};

// The writing counterpart, under the same rule: the writer must outlive it.
class ByteStreamRecordOutput final : public IndexRecordOutput {
 public:
  explicit ByteStreamRecordOutput(ByteStreamWriter& writer) : writer_(writer) {}
  void write32(uint32_t value) override { writer_.writeUInt32(value); }
  void write64(uint64_t value) override { writer_.writeUInt64(value); }

 private:
  ByteStreamWriter& writer_;
};

}  // namespace

std::unique_ptr<IndexRecordInput> recordInputOver(ByteStreamReader& reader) {
  return std::make_unique<ByteStreamRecordInput>(reader);
}

std::unique_ptr<IndexRecordOutput> recordOutputOver(ByteStreamWriter& writer) {
  return std::make_unique<ByteStreamRecordOutput>(writer);
}

// ---- The repack queue ----

namespace {

// One dispatcher serves all indexes. It is created at the first use, which C++ makes thread-safe
// for a function-local static.
DispatchElastic& repackDispatcher() {
  // Never destroyed: a repack scheduled for later may run while the process exits.
  static DispatchElastic& dispatcher = *new DispatchElastic(DispatchQueue::serial("SortedIndex.repack"));
  return dispatcher;
}

// The smallest capacity of a block made by growth, and the floor when repacking shrinks one. As
// appended blocks grow fourfold, a limit of 64 records per block gives capacities of 4, 16 and 64.
constexpr uint32_t kFirstBlockCapacity = 4;
// So many splits, or removals that find a block half full, pass before an ordinary repack is
// requested, which spreads its cost over many changes.
constexpr int kRepackCountLimit = 64;

}  // namespace

// ---- Construction ----

SortedIndex::SortedIndex() = default;
SortedIndex::~SortedIndex() = default;

std::shared_ptr<SortedIndex> SortedIndex::copyIndex() const {
  auto copy = std::make_shared<SortedIndex>();
  copy->copyRecordsFrom(*this);
  return copy;
}

// Only the source is locked, so this index must not yet be in use by other threads. recordSize_ is
// taken over before the blocks because createIndexBlock sizes their storage with it. Capacities
// are kept, so the copy has the same layout and free space.
void SortedIndex::copyRecordsFrom(const SortedIndex& source) {
  std::scoped_lock lock(source.fastLock_);
  recordSize_ = source.recordSize_;
  recordsPerBlock_ = source.recordsPerBlock_;
  repackRatio_ = source.repackRatio_;
  blocks_.clear();
  for (const auto& block : source.blocks_) {
    auto copy = createIndexBlock(block->capacity);
    copy->count = block->count;
    std::memcpy(copy->records(), block->records(), size_t(block->count) * recordSize_);
    blocks_.push_back(std::move(copy));
  }
  recordCount_ = source.recordCount_;
  // The cached pointer must name a block of this index, not of the source. A fastAppendIndex_ of 0
  // makes the next search for a key above 0 read the last key afresh.
  lastBlock_ = blocks_.empty() ? nullptr : blocks_.back().get();
  hotBlock_ = nullptr;
  fastAppendIndex_ = 0;
}

// ---- Simple questions ----

bool SortedIndex::hasContent() const {
  std::scoped_lock lock(fastLock_);
  return recordCount_ != 0;
}

int64_t SortedIndex::recordCount() const {
  std::scoped_lock lock(fastLock_);
  return recordCount_;
}

uint32_t SortedIndex::firstIndex() const {
  std::scoped_lock lock(fastLock_);
  // A listed block holds at least one record whenever the lock is free, since an emptied block is
  // erased at once, so the first record can be read without a count test.
  if (blocks_.empty()) return 0;
  return keyOf(blocks_.front()->records());
}

uint32_t SortedIndex::lastIndex() const {
  std::scoped_lock lock(fastLock_);
  return lockedLastIndex();
}

// The caller holds fastLock_. The result 0 alone does not tell an empty index from one whose last
// key is 0.
uint32_t SortedIndex::lockedLastIndex() const {
  if (lastBlock_ == nullptr || lastBlock_->count == 0) return 0;
  return keyOf(recordAt(lastBlock_, lastBlock_->count - 1));
}

size_t SortedIndex::blockCount() const { return blocks_.size(); }

SortedIndexBlock* SortedIndex::indexBlockAtIndex(size_t position) const {
  return position < blocks_.size() ? blocks_[position].get() : nullptr;
}

// ---- Blocks ----

std::unique_ptr<SortedIndexBlock> SortedIndex::createIndexBlock(uint32_t capacity) const {
  auto block = std::make_unique<SortedIndexBlock>();
  block->capacity = capacity;
  block->storage = std::make_unique<uint8_t[]>(size_t(capacity) * recordSize_);
  return block;
}

SortedIndexBlock* SortedIndex::insertNewBlockAtIndex(size_t position, uint32_t lastCapacity) {
  // The new capacity is four times the given size, computed in 64 bits so that it cannot wrap,
  // then limited to recordsPerBlock_ and raised to at least 4.
  uint32_t capacity = uint32_t(std::min<uint64_t>(4ull * lastCapacity, recordsPerBlock_));
  capacity = std::max(capacity, kFirstBlockCapacity);
  auto block = createIndexBlock(capacity);
  SortedIndexBlock* raw = block.get();
  blocks_.insert(blocks_.begin() + ptrdiff_t(position), std::move(block));
  // An insertion in the middle shifts later positions, so hotBlockIndex_ may be stale, and
  // clearing hotBlock_ stops searches from using it. The block objects stay put, because the list
  // holds pointers to them.
  lastBlock_ = blocks_.back().get();
  hotBlock_ = nullptr;
  return raw;
}

SortedIndexBlock* SortedIndex::appendNewBlock(uint32_t capacity) {
  return insertNewBlockAtIndex(blocks_.size(), capacity);
}

void SortedIndex::resizeBlockAtIndex(size_t position, uint32_t capacity) {
  SortedIndexBlock* block = blocks_[position].get();
  // A capacity below the held count is ignored, so resizing cannot lose records.
  if (block->capacity == capacity || capacity < block->count) return;
  auto storage = std::make_unique<uint8_t[]>(size_t(capacity) * recordSize_);
  std::memcpy(storage.get(), block->records(), size_t(block->count) * recordSize_);
  // The block object stays where it is, so hotBlock and lastBlock still name it.
  block->storage = std::move(storage);
  block->capacity = capacity;
}

void SortedIndex::recycleBlock(size_t position) {
  // This frees the block. A marker into it must be aimed anew by the caller, as
  // removeRecordAtMarker does.
  blocks_.erase(blocks_.begin() + ptrdiff_t(position));
  lastBlock_ = blocks_.empty() ? nullptr : blocks_.back().get();
  hotBlock_ = nullptr;
}

// ---- Search ----

bool SortedIndex::searchForIndex(uint32_t key, SortedIndexMarker& marker) {
  // Finds the key, or else aims the marker at the first record with a larger key, where a new
  // record belongs; if there is none, pastEnd is set. With keys 10, 20 and 30, a search for 20
  // returns true, 25 returns false with the marker on 30, and 35 returns false past the end. The
  // caller holds fastLock_.
  marker.record = nullptr;
  // Keys above the last one are settled without a search, which makes ascending inserts cheap. The
  // cached value may lag behind the true last key, so it is refreshed and compared again before
  // the answer is given.
  if (fastAppendIndex_ < key) {
    fastAppendIndex_ = lockedLastIndex();
    if (fastAppendIndex_ < key) {
      marker.pastEnd = true;
      marker.block = nullptr;
      marker.blockIndex = uint32_t(blocks_.size());
      return false;
    }
  }
  // Tries the block of an earlier hit first, which helps when lookups stay close together. Its
  // bounds are read from its records each time, so changes inside the block do no harm.
  if (hotBlock_ != nullptr && hotBlock_->count > 0 && keyOf(hotBlock_->records()) <= key &&
      key <= keyOf(recordAt(hotBlock_, hotBlock_->count - 1))) {
    marker.block = hotBlock_;
    marker.blockIndex = hotBlockIndex_;
    return searchInBlock(hotBlock_, key, marker);
  }
  const int64_t n = int64_t(blocks_.size());
  if (n == 0) {
    marker.blockIndex = 0;
    marker.block = nullptr;
    marker.pastEnd = true;
    return false;
  }
  // Blocks up to lo end below the key, and blocks from hi on start above it. If the two meet, the
  // key lies in a gap and the first record of block hi is the next larger one. For blocks 10 to 20
  // and 30 to 40, key 25 ends with hi = 1 and the marker on 30.
  int64_t lo = -1, hi = n;
  while (hi - lo >= 2) {
    int64_t mid = lo + (hi - lo) / 2;
    SortedIndexBlock* block = blocks_[size_t(mid)].get();
    marker.blockIndex = uint32_t(mid);
    marker.block = block;
    if (keyOf(block->records()) > key) {
      hi = mid;
    } else if (keyOf(recordAt(block, block->count - 1)) >= key) {
      hotBlock_ = block;
      hotBlockIndex_ = uint32_t(mid);
      return searchInBlock(block, key, marker);
    } else {
      lo = mid;
    }
  }
  marker.blockIndex = uint32_t(hi);
  marker.pastEnd = (hi == n);
  if (hi < n) {
    marker.block = blocks_[size_t(hi)].get();
    marker.recordIndex = 0;
    marker.record = marker.block->records();
  } else {
    marker.block = nullptr;
  }
  return false;
}

// The caller has made sure that the key lies between the first and last keys of the block, so even
// a miss ends on a held record and never at count.
bool SortedIndex::searchInBlock(SortedIndexBlock* block, uint32_t key, SortedIndexMarker& marker) {
  marker.pastEnd = false;
  int64_t lo = -1;
  // The hint is the position of an earlier hit. It is tested against count because a split or
  // removal may have shortened the block, and its key is read again, so a stale hint can cost time
  // but not give a wrong answer.
  if (block->hint < block->count) {
    uint32_t hinted = keyOf(recordAt(block, block->hint));
    if (hinted == key) {
      marker.recordIndex = block->hint;
      marker.record = recordAt(block, block->hint);
      return true;
    }
    if (hinted < key) lo = int64_t(block->hint) - 1;
  }
  int64_t hi = block->count;
  while (hi - lo >= 2) {
    int64_t mid = lo + (hi - lo) / 2;
    marker.recordIndex = uint32_t(mid);
    uint32_t k = keyOf(recordAt(block, uint32_t(mid)));
    if (k > key) {
      hi = mid;
    } else if (k == key) {
      marker.record = recordAt(block, uint32_t(mid));
      block->hint = uint32_t(mid);
      return true;
    } else {
      lo = mid;
    }
  }
  marker.recordIndex = uint32_t(hi);
  marker.record = recordAt(block, uint32_t(hi));
  return false;
}

// ---- Insertion ----

void SortedIndex::countSplit() {
  if (++splitCounter_ >= kRepackCountLimit) {
    splitCounter_ = 0;
    queueRepackWithLevel(kRepackOrdinary);
  }
}

void SortedIndex::splitBlockForMarker(SortedIndexMarker& marker) {
  // Moves the upper half to a new block behind this one and keeps the marker on the same insertion
  // point. Of 64 records, 32 stay and 32 move; a marker at 40 becomes position 8 of the new block,
  // and one at 32 becomes its position 0.
  SortedIndexBlock* block = marker.block;
  const uint32_t count = block->count;
  const uint32_t keep = count / 2;
  const uint32_t moved = count - keep;
  SortedIndexBlock* next = insertNewBlockAtIndex(marker.blockIndex + 1, count);
  // The new block needs room for the moved records and for the one about to be inserted, which may
  // land in it.
  if (next->capacity < moved + 1) resizeBlockAtIndex(marker.blockIndex + 1, moved + 1);
  std::memcpy(next->records(), recordAt(block, keep), size_t(moved) * recordSize_);
  next->count = moved;
  block->count = keep;
  if (marker.recordIndex >= keep) {
    marker.blockIndex += 1;
    marker.recordIndex -= keep;
    marker.block = next;
  }
  marker.record = recordAt(marker.block, marker.recordIndex);
  countSplit();
}

// Does not check order or duplicates: the marker must come from a search for this key, with no
// changes since except removals made through the same marker. Afterwards it names the new record.
void SortedIndex::insertRecord(const void* record, SortedIndexMarker& marker) {
  recordCount_ += 1;
  if (marker.pastEnd || marker.block == nullptr) {
    SortedIndexBlock* block = lastBlock_;
    if (block == nullptr) {
      block = appendNewBlock(1);  // capacity 4
    } else if (block->count >= block->capacity) {
      // A full last block is followed by a new one instead of being split, so ascending input
      // leaves full blocks behind rather than half-full ones.
      block = appendNewBlock(block->count);
    }
    std::memcpy(recordAt(block, block->count), record, recordSize_);
    marker.block = block;
    marker.blockIndex = uint32_t(blocks_.size() - 1);
    marker.recordIndex = block->count;
    marker.record = recordAt(block, block->count);
    marker.pastEnd = false;
    block->count += 1;
    fastAppendIndex_ = keyOf(static_cast<const uint8_t*>(record));
    return;
  }
  // The split can move the insertion point into the new block, so the block is read from the
  // marker only afterwards.
  if (marker.block->count >= marker.block->capacity) splitBlockForMarker(marker);
  SortedIndexBlock* block = marker.block;
  uint8_t* at = recordAt(block, marker.recordIndex);
  std::memmove(at + recordSize_, at, size_t(block->count - marker.recordIndex) * recordSize_);
  std::memcpy(at, record, recordSize_);
  marker.record = at;
  block->count += 1;
}

// Adds many records under one hold of the lock. Ascending keys above the last one are copied
// straight to the end, while others are searched and inserted one by one, so input in any order
// works. With excludingDuplicates a record whose key is held is dropped; without it, it goes in
// before a record with that key.
void SortedIndex::insertCount(size_t count, const void* records, bool excludingDuplicates) {
  if (count == 0) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(records);
  std::scoped_lock lock(fastLock_);
  fastAppendIndex_ = lockedLastIndex();
  // A still empty block may be listed only if the first record is certain to be appended to it.
  // That needs a first key above 0, the last key of an empty index; a first key of 0 goes through
  // insertRecord, which makes its own block.
  if (blocks_.empty() && keyOf(bytes) > fastAppendIndex_) {
    // Input of more than half a block gets full capacity at once. With 64 records per block, 40
    // records get 64 places and 20 get 20.
    uint32_t capacity = count > recordsPerBlock_ / 2 ? recordsPerBlock_
                                                     : std::max<uint32_t>(uint32_t(count), kFirstBlockCapacity);
    blocks_.push_back(createIndexBlock(capacity));
    lastBlock_ = blocks_.back().get();
    hotBlock_ = nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* record = bytes + i * recordSize_;
    const uint32_t key = keyOf(record);
    const bool appendable =
        lastBlock_ != nullptr && lastBlock_->count < lastBlock_->capacity && key > fastAppendIndex_;
    if (appendable) {
      std::memcpy(recordAt(lastBlock_, lastBlock_->count), record, recordSize_);
      lastBlock_->count += 1;
      recordCount_ += 1;
      fastAppendIndex_ = key;
      continue;
    }
    SortedIndexMarker marker;
    if (searchForIndex(key, marker) && excludingDuplicates) continue;
    insertRecord(record, marker);
  }
}

// ---- Removal ----

void SortedIndex::removeRecordAtMarker(SortedIndexMarker& marker) {
  // Leaves the marker on the record that followed the removed one, or past the end, so a caller
  // can remove a run in a loop without searching again.
  recordCount_ -= 1;
  SortedIndexBlock* block = marker.block;
  if (block->count == 1) {
    recycleBlock(marker.blockIndex);
  } else {
    // The count equals half the capacity only while passing that point, so a draining block is
    // counted once on its way down and not at each later removal.
    if (block->count == block->capacity / 2 && ++removeCounter_ >= kRepackCountLimit) {
      removeCounter_ = 0;
      queueRepackWithLevel(kRepackOrdinary);
    }
    block->count -= 1;
    if (marker.recordIndex < block->count) {
      uint8_t* at = recordAt(block, marker.recordIndex);
      std::memmove(at, at + recordSize_, size_t(block->count - marker.recordIndex) * recordSize_);
      marker.record = at;
      return;
    }
    // The removed record was the last of its block, so the follower starts the next block. In the
    // other branch the block was erased and the next one has moved into its position, so
    // blockIndex stays.
    marker.blockIndex += 1;
  }
  if (marker.blockIndex < blocks_.size()) {
    marker.block = blocks_[marker.blockIndex].get();
    marker.recordIndex = 0;
    marker.record = marker.block->records();
    marker.pastEnd = false;
  } else {
    marker.block = nullptr;
    marker.record = nullptr;
    marker.pastEnd = true;
  }
  // The last key may be gone, so the cached one is dropped. The early return above can skip this,
  // since removing a record before the end of a block leaves the last key as it was.
  fastAppendIndex_ = 0;
}

void SortedIndex::lockedRemoveAllRecords() {
  blocks_.clear();
  lastBlock_ = nullptr;
  hotBlock_ = nullptr;
  recordCount_ = 0;
  fastAppendIndex_ = 0;
}

void SortedIndex::removeAllRecords() {
  std::scoped_lock lock(fastLock_);
  lockedRemoveAllRecords();
}

// ---- Markers ----

SortedIndexMarker SortedIndex::firstMarker() const {
  SortedIndexMarker marker;
  if (blocks_.empty()) {
    marker.pastEnd = true;
    return marker;
  }
  marker.block = blocks_.front().get();
  marker.record = marker.block->records();
  return marker;
}

// Makes marker.record match the marker's position again and steps to the next block when
// recordIndex has run off this one. It returns the record, or null past the end, so loops that
// remove records use it as their condition.
const uint8_t* SortedIndex::normalizeMarker(SortedIndexMarker& marker) const {
  if (marker.pastEnd || marker.block == nullptr) {
    marker.pastEnd = true;
    marker.record = nullptr;
    return nullptr;
  }
  if (marker.recordIndex < marker.block->count) {
    marker.record = recordAt(marker.block, marker.recordIndex);
    return marker.record;
  }
  if (size_t(marker.blockIndex) + 1 < blocks_.size()) {
    marker.blockIndex += 1;
    marker.block = blocks_[marker.blockIndex].get();
    marker.recordIndex = 0;
    marker.record = marker.block->records();
    return marker.record;
  }
  marker.blockIndex = uint32_t(blocks_.size());
  marker.block = nullptr;
  marker.record = nullptr;
  marker.pastEnd = true;
  return nullptr;
}

bool SortedIndex::incrementMarker(SortedIndexMarker& marker) const {
  if (marker.pastEnd || marker.block == nullptr) return false;
  if (marker.recordIndex + 1 < marker.block->count) {
    marker.recordIndex += 1;
    marker.record = recordAt(marker.block, marker.recordIndex);
    return true;
  }
  if (size_t(marker.blockIndex) + 1 < blocks_.size()) {
    marker.blockIndex += 1;
    marker.block = blocks_[marker.blockIndex].get();
    marker.recordIndex = 0;
    marker.record = marker.block->records();
    return true;
  }
  marker.blockIndex = uint32_t(blocks_.size());
  marker.block = nullptr;
  marker.record = nullptr;
  marker.pastEnd = true;
  return false;
}

// Past the end counts as the position after the last record, so one step back gives that record.
// At the first record it returns false and leaves the marker there, so callers must test the
// result.
bool SortedIndex::decrementMarker(SortedIndexMarker& marker) const {
  if (marker.pastEnd || marker.block == nullptr) {
    if (blocks_.empty()) return false;
    marker.blockIndex = uint32_t(blocks_.size() - 1);
    marker.block = blocks_.back().get();
    marker.recordIndex = marker.block->count - 1;
    marker.record = recordAt(marker.block, marker.recordIndex);
    marker.pastEnd = false;
    return true;
  }
  if (marker.recordIndex > 0) {
    marker.recordIndex -= 1;
    marker.record = recordAt(marker.block, marker.recordIndex);
    return true;
  }
  if (marker.blockIndex == 0) return false;
  marker.blockIndex -= 1;
  marker.block = blocks_[marker.blockIndex].get();
  marker.recordIndex = marker.block->count - 1;
  marker.record = recordAt(marker.block, marker.recordIndex);
  return true;
}

// ---- Enumeration ----

std::unique_ptr<SortedIndexEnumerator> SortedIndex::recordEnumerator() const {
  return std::make_unique<SortedIndexEnumerator>(this);
}

std::unique_ptr<SortedIndexEnumerator> SortedIndex::recordEnumeratorStartAtIndex(uint32_t key) const {
  // Made before the search so that it is already counted in enumeratorLock_; a repack can then not
  // move the found record before seekToMarker takes it. A key above the last one gives an
  // enumerator that is already at its end.
  auto enumerator = std::make_unique<SortedIndexEnumerator>(this);
  std::scoped_lock lock(fastLock_);
  SortedIndexMarker marker;
  // The search only refreshes caches (hints, hot block); the records stay as they are.
  const_cast<SortedIndex*>(this)->searchForIndex(key, marker);
  if (marker.record == nullptr || marker.block == nullptr || marker.recordIndex >= marker.block->count) {
    marker = SortedIndexMarker{};
    marker.pastEnd = true;
  }
  enumerator->seekToMarker(marker);
  return enumerator;
}

// Calls block for each record until it sets stop. The enumerator is detached on return and on an
// exception, so a waiting repack can go on. nextRecord crosses between blocks, and the inner loop
// runs through one directly: of five records, nextRecord gives number 0, the inner loop 1 to 3,
// and nextRecord then takes 4 and moves to the next block.
void SortedIndex::enumerate(SortedIndexEnumerator& enumerator, const RecordBlock& block) {
  try {
    bool stop = false;
    while (!stop) {
      const uint8_t* record = enumerator.nextRecord();
      if (record == nullptr) break;
      block(record, stop);
      // The callback may have released the last shared owner, so the index is looked up again
      // before the marker is used. This pointer also keeps it alive during the inner loop.
      auto index = enumerator.liveIndex();
      if (!index) break;
      SortedIndexMarker& m = enumerator.marker();
      const uint64_t size = index->recordSize_;
      while (!stop && !m.pastEnd && m.block != nullptr && m.recordIndex + 1 < m.block->count) {
        block(m.record, stop);
        m.recordIndex += 1;
        m.record += size;
      }
    }
  } catch (...) {
    enumerator.detachIndex();
    throw;
  }
  enumerator.detachIndex();
}

void SortedIndex::enumerateRecordsUsingBlock(const RecordBlock& block) const {
  auto enumerator = recordEnumerator();
  enumerate(*enumerator, block);
}

void SortedIndex::enumerateStartingAtRecord(uint32_t key, const RecordBlock& block) const {
  auto enumerator = recordEnumeratorStartAtIndex(key);
  enumerate(*enumerator, block);
}

// ---- Repacking ----

void SortedIndex::queueRepackWithLevel(int level) {
  // The condition of repackingLock_ is the pending level, 0 for none. A request is dropped when
  // the same or a higher level is pending, and otherwise waits for a lower one to finish.
  repackingLock_.lock();
  if (repackingLock_.condition() >= level) {
    repackingLock_.unlock();
    return;
  }
  if (repackingLock_.condition() != 0) {
    repackingLock_.unlock();
    repackingLock_.lockWhenCondition(0);
  }
  repackRetries_ = 0;
  if (weak_from_this().expired()) {
    // Not shared: nothing can hold the index for a background job. Ordinary repacks
    // (asked for by the index itself, under its lock) are skipped; the owner's requests
    // run here.
    repackingLock_.unlockWithCondition(0);
    if (level > kRepackOrdinary) {
      // repack() reads its level from the lock, so the level must be set before the call.
      repackingLock_.lock();
      repackingLock_.unlockWithCondition(level);
      repack();
    }
    return;
  }
  dispatchRepack(level, false, 0);
  repackingLock_.unlockWithCondition(level);
}

// The weak form skips an index that has been released meanwhile. The strong form keeps it alive
// until the delayed job has run. The delay is in half-seconds, so 20 means 10 s.
void SortedIndex::dispatchRepack(int, bool strongly, uint64_t delayHalfSeconds) {
  if (strongly) {
    std::shared_ptr<SortedIndex> self = shared_from_this();
    repackDispatcher().queue().after(std::chrono::milliseconds(500 * delayHalfSeconds),
                                     [self] { repackDispatcher().dispatch([self] { self->repack(); }); });
    return;
  }
  std::weak_ptr<SortedIndex> weak = weak_from_this();
  repackDispatcher().dispatch([weak] {
    if (auto index = weak.lock()) index->repack();
  });
}

// Does one small piece of work and tells whether more remains, so that repack() can free the locks
// in between. Records move toward the front, from block b + 1 into block b, until b reaches its
// target.
bool SortedIndex::repackStep(size_t& b, int level, unsigned ratio) {
  if (b >= blocks_.size()) return false;
  SortedIndexBlock* block = blocks_[b].get();
  if (b + 1 == blocks_.size()) {
    if (level == kRepackCompact) resizeBlockAtIndex(b, std::max(block->count, kFirstBlockCapacity));
    return false;
  }
  // A small first block is enlarged so that it can take in what follows. With 20 records in all
  // and 64 per block, a compact repack gives it 20 places; otherwise the size doubles from 4 until
  // it exceeds 20, which gives 32.
  if (b == 0 && block->capacity < recordsPerBlock_) {
    uint64_t total = block->count;
    for (size_t i = 1; i < blocks_.size() && total < recordsPerBlock_; ++i) total += blocks_[i]->count;
    uint32_t capacity;
    if (level == kRepackCompact && total < recordsPerBlock_) {
      capacity = std::max(uint32_t(total), kFirstBlockCapacity);
    } else {
      uint64_t p = kFirstBlockCapacity;
      while (p <= total) p *= 2;
      capacity = uint32_t(std::min<uint64_t>(p, recordsPerBlock_));
    }
    resizeBlockAtIndex(0, std::max(capacity, block->count));
  }
  // ratio counts in 256ths: 192 fills a block of 64 to 48 and leaves 16 places for later inserts,
  // and 256 fills it completely. It must not exceed 256, or the copy below would run past the
  // storage.
  const uint32_t target = uint32_t(uint64_t(block->capacity) * ratio / 256);
  if (block->count >= target) {
    ++b;
    return true;
  }
  SortedIndexBlock* next = blocks_[b + 1].get();
  const uint32_t m = std::min(target - block->count, next->count);
  std::memcpy(recordAt(block, block->count), next->records(), size_t(m) * recordSize_);
  block->count += m;
  // A drained block is erased and b stays, as it may still be below its target and can draw on the
  // next one. Otherwise b is done: with a target of 48, a block of 30 takes 18 from a next block
  // of 25, which keeps 7.
  if (m == next->count) {
    recycleBlock(b + 1);
  } else {
    std::memmove(next->records(), recordAt(next, m), size_t(next->count - m) * recordSize_);
    next->count -= m;
    next->hint = 0;
    ++b;
  }
  return true;
}

void SortedIndex::repack() {
  // The queuing thread holds the lock until it has set the level.
  repackingLock_.lock();
  const int level = int(repackingLock_.condition());
  repackingLock_.unlock();
  const unsigned ratio = level <= kRepackOrdinary ? repackRatio_ : 256;
  // The position is kept while the locks are free between steps. Blocks may come and go in that
  // time, so repackStep tests it against the current list.
  size_t b = 0;
  for (;;) {
    fastLock_.lock();
    // A deadline of now makes this a try, so fastLock_ is not held while waiting. With enumerators
    // active it is released for up to 100 ms, and then both locks are taken again in the same
    // order.
    while (!enumeratorLock_.lockWhenCondition(0, ConditionLock::Clock::now())) {
      fastLock_.unlock();
      if (enumeratorLock_.lockWhenCondition(0, ConditionLock::Clock::now() + std::chrono::milliseconds(100))) {
        enumeratorLock_.unlock();
        fastLock_.lock();
        continue;
      }
      repackRetries_ += 1;
      if (weak_from_this().expired()) {
        // Not shared: the owner's thread is running this; wait for the enumerators.
        enumeratorLock_.lockWhenCondition(0);
        enumeratorLock_.unlock();
        fastLock_.lock();
        continue;
      }
      // Another job goes on later, at least 20 half-seconds from now, so this thread does not stay
      // blocked by a long enumeration.
      dispatchRepack(level, true, std::max<uint64_t>(repackRetries_, 20));
      return;  // the level stays pending
    }
    const bool more = repackStep(b, level, ratio);
    enumeratorLock_.unlock();
    fastLock_.unlock();
    if (!more) break;
  }
  repackingLock_.lock();
  // Level 0 lets waitForRepack and higher requests held up in queueRepackWithLevel go on.
  repackingLock_.unlockWithCondition(0);
}

void SortedIndex::waitForRepack() {
  repackingLock_.lockWhenCondition(0);
  repackingLock_.unlock();
}

// ---- Equality ----

bool SortedIndex::isRecordEqualTo(const uint8_t* a, const uint8_t* b) const { return keyOf(a) == keyOf(b); }

// Type, count and last key are compared first because they are cheap. The types must match
// exactly, since isRecordEqualTo of this side alone decides about each pair.
bool SortedIndex::isEqual(const SortedIndex& other) const {
  if (&other == this) return true;
  if (typeid(other) != typeid(*this)) return false;
  if (recordCount() != other.recordCount() || lastIndex() != other.lastIndex()) return false;
  auto mine = recordEnumerator();
  auto theirs = other.recordEnumerator();
  for (;;) {
    const uint8_t* a = mine->nextRecord();
    const uint8_t* b = theirs->nextRecord();
    if (a == nullptr || b == nullptr) return a == b;
    if (!isRecordEqualTo(a, b)) return false;
  }
}

uint64_t SortedIndex::hash() const {
  std::scoped_lock lock(fastLock_);
  if (blocks_.empty()) return 0;
  const uint64_t first = keyOf(blocks_.front()->records());
  const uint64_t last = lockedLastIndex();
  // Built only from the count and the first and last keys, so equal indexes hash alike without a
  // walk, but different ones can collide. Two records with keys 1 and 3 give 2 + 4096 + 3145728 =
  // 3149826.
  return uint64_t(recordCount_) + first * 4096u + last * 1048576u;
}

// ---- Diagnostics ----

std::string SortedIndex::diagnosticSummary() const {
  return className() + (isMutable() ? "" : "-ro") + "(" + std::to_string(recordCount()) + " recs)";
}

std::string SortedIndex::diagnosticDescriptionOfRecord(const uint8_t* record) const {
  return std::to_string(keyOf(record));
}

std::vector<std::string> SortedIndex::diagnosticRecordDescriptions() const {
  std::vector<std::string> texts;
  enumerateRecordsUsingBlock([&](const uint8_t* record, bool&) { texts.push_back(diagnosticDescriptionOfRecord(record)); });
  return texts;
}

std::string SortedIndex::diagnosticDetails() const {
  std::string text;
  for (const auto& line : diagnosticRecordDescriptions()) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

std::string SortedIndex::diagnosticDescription() const {
  std::string details = diagnosticDetails();
  return details.empty() ? diagnosticSummary() : diagnosticSummary() + ": " + details;
}

// ---- SortedIndexEnumerator ----

SortedIndexEnumerator::SortedIndexEnumerator(const SortedIndex* index) {
  if (index == nullptr) {
    marker_.pastEnd = true;
    return;
  }
  // The enumerator is counted before it takes its marker, so no repack can move the first record
  // in between.
  seizeIndex(index);
  std::scoped_lock lock(index->fastLock_);
  marker_ = index->firstMarker();
}

SortedIndexEnumerator::~SortedIndexEnumerator() { SortedIndexEnumerator::detachIndex(); }

// The condition of enumeratorLock_ is the number of attached enumerators, and repacking needs it
// to be 0. shared_ records whether the index has a shared owner now, so that liveIndex() can later
// tell a released index from one that never had an owner.
void SortedIndexEnumerator::seizeIndex(const SortedIndex* index) {
  index->enumeratorLock_.lock();
  index_ = index;
  weakIndex_ = index->weak_from_this();
  shared_ = !weakIndex_.expired();
  index->enumeratorLock_.unlockWithCondition(index->enumeratorLock_.condition() + 1);
}

// Lowers the count once: index_ is cleared, so later calls, including the destructor's, do
// nothing. A released index has no count left to lower.
void SortedIndexEnumerator::detachIndex() {
  if (index_ == nullptr) return;
  auto live = liveIndex();
  if (live) {
    live->enumeratorLock_.lock();
    live->enumeratorLock_.unlockWithCondition(live->enumeratorLock_.condition() - 1);
  }
  index_ = nullptr;
  weakIndex_.reset();
}

std::shared_ptr<const SortedIndex> SortedIndexEnumerator::liveIndex() const {
  if (index_ == nullptr) return nullptr;
  // A shared index is kept alive by the result, which is null once the index is gone. For the
  // other kind, the aliasing constructor with an empty owner gives a pointer that tests true but
  // owns nothing.
  if (shared_) return weakIndex_.lock();
  // An index not owned by shared pointers must outlive its enumerators.
  return std::shared_ptr<const SortedIndex>(std::shared_ptr<const SortedIndex>(), index_);
}

// Returns a pointer into the index's storage, not a copy, and moves on. The enumerator stays
// attached while the last record is in use and detaches at the call that finds the end.
const uint8_t* SortedIndexEnumerator::nextRecord() {
  auto index = liveIndex();
  if (!index) {
    if (index_ != nullptr) {
      index_ = nullptr;  // the index is gone: nothing to detach from
      weakIndex_.reset();
    }
    return nullptr;
  }
  if (marker_.pastEnd || marker_.record == nullptr) {
    SortedIndexEnumerator::detachIndex();
    return nullptr;
  }
  const uint8_t* record = marker_.record;
  index->incrementMarker(marker_);
  return record;
}

// ---- SortedIndexObjects ----

SortedIndexObjects::SortedIndexObjects() { setRecordSize(8); }

std::shared_ptr<SortedIndex> SortedIndexObjects::copyIndex() const {
  auto copy = std::make_shared<SortedIndexObjects>();
  copy->copyRecordsFrom(*this);
  std::scoped_lock lock(fastLock());
  // Records hold positions in objects_, so the table is copied whole, with its empty slots, to
  // keep those positions right.
  copy->objects_ = objects_;
  copy->firstEmptyIndex_ = firstEmptyIndex_;
  copy->lazyObjectFactory_ = lazyObjectFactory();
  return copy;
}

uint32_t SortedIndexObjects::slotOf(const uint8_t* record) {
  uint32_t slot;
  std::memcpy(&slot, record + 4, sizeof slot);
  return slot;
}

SortedIndexObjects::Object SortedIndexObjects::objectForIndex(uint32_t key) const {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  if (!const_cast<SortedIndexObjects*>(this)->searchForIndex(key, marker)) return nullptr;
  uint32_t slot = slotOf(marker.record);
  return slot < objects_.size() ? objects_[slot] : nullptr;
}

SortedIndexObjects::Object SortedIndexObjects::lazyObjectForIndex(uint32_t key) {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  if (searchForIndex(key, marker)) {
    uint32_t slot = slotOf(marker.record);
    return slot < objects_.size() ? objects_[slot] : nullptr;
  }
  Factory factory = lazyObjectFactory();
  if (!factory) return nullptr;
  // Called before the enumerators are locked out, so an exception from the factory leaves nothing
  // inserted and nothing to release but the scoped lock.
  Object object = factory(key);
  // A factory result is never inserted under a walking enumerator.
  lockEnumeratorsAway();
  searchForIndex(key, marker);  // the factory may not change this index, but stay safe
  insertObject(object, key, marker);
  releaseEnumerators();
  return object;
}

void SortedIndexObjects::setObject(Object object, uint32_t key) {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  if (searchForIndex(key, marker)) {
    uint32_t slot = slotOf(marker.record);
    if (slot < objects_.size()) {
      objects_[slot] = std::move(object);
      return;
    }
  }
  insertObject(std::move(object), key, marker);
}

void SortedIndexObjects::insertObject(Object object, uint32_t key, SortedIndexMarker& marker) {
  // Looks for a free slot from firstEmptyIndex_ on before growing the table. If slot 2 of 5 was
  // freed, the next insertion reuses it and sets the index to 3; with 3 and 4 occupied, the one
  // after that scans to 5 and appends.
  uint64_t slot = firstEmptyIndex_;
  while (slot < objects_.size() && objects_[size_t(slot)] != nullptr) firstEmptyIndex_ = ++slot;
  if (slot < objects_.size()) {
    objects_[size_t(slot)] = std::move(object);
    firstEmptyIndex_ = slot + 1;
  } else {
    slot = objects_.size();
    objects_.push_back(std::move(object));
    // The largest value means that no free slot is known, so later insertions append without
    // scanning until a removal lowers it.
    firstEmptyIndex_ = ~uint64_t(0);
  }
  uint8_t record[8];
  uint32_t slot32 = uint32_t(slot);
  std::memcpy(record, &key, 4);
  std::memcpy(record + 4, &slot32, 4);
  insertRecord(record, marker);
}

void SortedIndexObjects::removeObjectForIndex(uint32_t key) {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  if (!searchForIndex(key, marker)) return;
  uint32_t slot = slotOf(marker.record);
  if (slot < objects_.size()) {
    // The slot is emptied but not erased, because erasing would shift later objects away from the
    // slots named in their records.
    objects_[slot].reset();
    if (slot < firstEmptyIndex_) firstEmptyIndex_ = slot;
  }
  removeRecordAtMarker(marker);
}

void SortedIndexObjects::lockedRemoveAllRecords() {
  objects_.clear();
  firstEmptyIndex_ = ~uint64_t(0);
  SortedIndex::lockedRemoveAllRecords();
}

void SortedIndexObjects::enumerateObjectsUsingBlock(const ObjectBlock& block) const {
  enumerateRecordsUsingBlock([&](const uint8_t* record, bool& stop) {
    Object object;
    {
      // The object is copied under the lock, and the callback runs after the lock is released.
      std::scoped_lock lock(fastLock());
      uint32_t slot = slotOf(record);
      if (slot < objects_.size()) object = objects_[slot];
    }
    block(keyOf(record), object, stop);
  });
}

SortedIndexObjects::Factory SortedIndexObjects::lazyObjectFactory() const {
  // The factory has a lock of its own, so it can be read while fastLock is held, as copyIndex and
  // lazyObjectForIndex do.
  std::scoped_lock lock(factoryLock_);
  return lazyObjectFactory_;
}

void SortedIndexObjects::setLazyObjectFactory(Factory factory) {
  std::scoped_lock lock(factoryLock_);
  lazyObjectFactory_ = std::move(factory);
}

}  // namespace kavrell
