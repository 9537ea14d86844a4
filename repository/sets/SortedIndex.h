// SortedIndex: an in-memory ordered container of fixed-size records, kept in ascending
// unsigned order of each record's first 32-bit field (the key, in the machine's order)
// in a list of separately allocated blocks, so that an insertion or removal moves at
// most one block's worth of records. A background repack on the process-wide serial
// queue "SortedIndex.repack" later merges blocks that splits and removals left half
// empty. Subclasses choose the record size and the block parameters and give records
// their meaning (package-number sets, range sets, duplicate maps, checksum maps).
//
// Threads: every public operation takes `fastLock()` itself, except those named
// "locked" and the marker and block operations, which expect the caller to hold it.
// An attached SortedIndexEnumerator holds no lock while it walks; it only keeps the
// repack away. Callers must not change an index from other threads while one of their
// enumerators walks it.
//
// Ownership: an index made with std::make_shared is held weakly by its enumerators and
// its queued ordinary repacks (an enumerator then answers nothing once the index is
// gone). An index owned any other way must outlive its enumerators, and the ordinary
// repacks it would queue by itself are skipped (hardRepack and compact then run in the
// calling thread).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DispatchConditionLock.h"

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class SortedIndexEnumerator;

// One block of records: `count` records of `capacity`, and the position of the record
// last found by a search inside the block (`hint`).
struct SortedIndexBlock {
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t hint = 0;
  std::unique_ptr<uint8_t[]> storage;  // capacity × record size bytes

  uint8_t* records() const { return storage.get(); }
};

// A position in an index, filled in by a search or moved by the marker operations.
struct SortedIndexMarker {
  SortedIndexBlock* block = nullptr;
  uint8_t* record = nullptr;
  uint32_t blockIndex = 0;
  uint32_t recordIndex = 0;
  bool pastEnd = false;
};

// Sequential big-endian reads and writes of a record form (the stored form of a set).
// Input never reads past its end: a request beyond `remaining()` raises "Data"
// "reader end of stream" with ".DataBad".
class IndexRecordInput {
 public:
  virtual ~IndexRecordInput() = default;
  virtual uint32_t read32() = 0;
  virtual uint64_t read64() = 0;
  virtual uint64_t remaining() const = 0;
};

class IndexRecordOutput {
 public:
  virtual ~IndexRecordOutput() = default;
  virtual void write32(uint32_t value) = 0;
  virtual void write64(uint64_t value) = 0;
};

// Record input over plain memory (which must outlive it) and output into a byte vector.
class MemoryRecordInput final : public IndexRecordInput {
 public:
  MemoryRecordInput(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
  uint32_t read32() override;
  uint64_t read64() override;
  uint64_t remaining() const override { return length_ - position_; }
  size_t position() const { return position_; }

 private:
  const uint8_t* take(size_t n);
  const uint8_t* bytes_;
  size_t length_;
  size_t position_ = 0;
};

class VectorRecordOutput final : public IndexRecordOutput {
 public:
  explicit VectorRecordOutput(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void write32(uint32_t value) override;
  void write64(uint64_t value) override;

 private:
  std::vector<uint8_t>& bytes_;
};

// Record input and output over the byte-stream coding of records and object streams.
std::unique_ptr<IndexRecordInput> recordInputOver(ByteStreamReader& reader);
std::unique_ptr<IndexRecordOutput> recordOutputOver(ByteStreamWriter& writer);

class SortedIndex : public std::enable_shared_from_this<SortedIndex> {
 public:
  using RecordBlock = std::function<void(const uint8_t* record, bool& stop)>;

  // Repack levels.
  static constexpr int kRepackOrdinary = 1;
  static constexpr int kRepackHard = 2;
  static constexpr int kRepackCompact = 3;

  SortedIndex();
  virtual ~SortedIndex();
  SortedIndex(const SortedIndex&) = delete;
  SortedIndex& operator=(const SortedIndex&) = delete;

  // A new index of the same class holding copies of the records (fields a subclass adds
  // are the subclass's to copy).
  virtual std::shared_ptr<SortedIndex> copyIndex() const;

  std::mutex& fastLock() const { return fastLock_; }

  bool hasContent() const;
  int64_t recordCount() const;
  int64_t lockedRecordCount() const { return recordCount_; }
  uint32_t firstIndex() const;
  uint32_t lastIndex() const;
  uint32_t lockedLastIndex() const;
  virtual bool isMutable() const { return true; }
  size_t blockCount() const;  // locked
  SortedIndexBlock* indexBlockAtIndex(size_t position) const;  // locked

  uint64_t recordSize() const { return recordSize_; }
  uint32_t recordsPerBlock() const { return recordsPerBlock_; }
  uint16_t repackRatio() const { return repackRatio_; }
  uint64_t splitCounter() const { return splitCounter_; }
  uint64_t removeCounter() const { return removeCounter_; }
  uint64_t repackRetries() const { return repackRetries_; }

  static uint32_t keyOf(const uint8_t* record) {
    uint32_t key;
    std::memcpy(&key, record, sizeof key);
    return key;
  }

  // Search, insertion and removal (locked).
  bool searchForIndex(uint32_t key, SortedIndexMarker& marker);
  void insertRecord(const void* record, SortedIndexMarker& marker);
  void removeRecordAtMarker(SortedIndexMarker& marker);
  virtual void lockedRemoveAllRecords();
  // Bulk insertion of count packed records (takes the lock). With duplicates excluded a
  // record whose key is already present is skipped; otherwise it goes in front.
  void insertCount(size_t count, const void* records, bool excludingDuplicates);
  void removeAllRecords();

  // Calls the function with each record in order until it answers false (locked).
  template <class Function>
  bool lockedForEachRecord(Function&& function) const {
    for (const auto& block : blocks_) {
      for (uint32_t i = 0; i < block->count; ++i) {
        if (!function(static_cast<const uint8_t*>(recordAt(block.get(), i)))) return false;
      }
    }
    return true;
  }
  // The record at the marker, moving a marker that stands behind its block's last record
  // to the next block's first record (or past the end); null past the end (locked).
  const uint8_t* normalizeMarker(SortedIndexMarker& marker) const;

  // Markers (locked).
  SortedIndexMarker firstMarker() const;
  bool incrementMarker(SortedIndexMarker& marker) const;
  bool decrementMarker(SortedIndexMarker& marker) const;

  // Enumeration in key order.
  std::unique_ptr<SortedIndexEnumerator> recordEnumerator() const;
  std::unique_ptr<SortedIndexEnumerator> recordEnumeratorStartAtIndex(uint32_t key) const;
  // Hands each record to the block until it sets stop; detaches the enumerator at the
  // end, also when the block raises.
  static void enumerate(SortedIndexEnumerator& enumerator, const RecordBlock& block);
  void enumerateRecordsUsingBlock(const RecordBlock& block) const;
  void enumerateStartingAtRecord(uint32_t key, const RecordBlock& block) const;

  // Repacking (see the header comment on ownership).
  void queueRepackWithLevel(int level);
  void hardRepack() { queueRepackWithLevel(kRepackHard); }
  virtual void compact() { queueRepackWithLevel(kRepackCompact); }
  void waitForRepack();
  void repack();

  // Equality: the same class of records, equal counts and last keys, equal records.
  virtual bool isRecordEqualTo(const uint8_t* a, const uint8_t* b) const;
  virtual bool isEqual(const SortedIndex& other) const;
  virtual uint64_t hash() const;

  // Diagnostics.
  virtual std::string className() const { return "SortedIndex"; }
  virtual std::string diagnosticSummary() const;
  virtual std::string diagnosticDescriptionOfRecord(const uint8_t* record) const;
  virtual std::vector<std::string> diagnosticRecordDescriptions() const;
  std::string diagnosticDetails() const;
  std::string diagnosticDescription() const;
  std::string debugDescription() const { return diagnosticSummary(); }

 protected:
  // Set by a subclass's constructor, before any record is stored.
  void setRecordSize(uint64_t size) { recordSize_ = size; }
  void setRecordsPerBlock(uint32_t count) { recordsPerBlock_ = count; }
  void setRepackRatio(uint16_t ratio) { repackRatio_ = ratio; }
  // Copies the parameters and every record of the source into this empty index.
  void copyRecordsFrom(const SortedIndex& source);

  // Block primitives (locked).
  std::unique_ptr<SortedIndexBlock> createIndexBlock(uint32_t capacity) const;
  SortedIndexBlock* insertNewBlockAtIndex(size_t position, uint32_t lastCapacity);
  SortedIndexBlock* appendNewBlock(uint32_t capacity);
  void resizeBlockAtIndex(size_t position, uint32_t capacity);
  void recycleBlock(size_t position);

  // Waits until no enumerator is attached and keeps new ones out until released.
  void lockEnumeratorsAway() { enumeratorLock_.lockWhenCondition(0); }
  void releaseEnumerators() { enumeratorLock_.unlock(); }

  uint8_t* recordAt(const SortedIndexBlock* block, uint32_t position) const {
    return block->records() + size_t(position) * recordSize_;
  }

 private:
  friend class SortedIndexEnumerator;
  bool searchInBlock(SortedIndexBlock* block, uint32_t key, SortedIndexMarker& marker);
  void splitBlockForMarker(SortedIndexMarker& marker);
  void countSplit();
  void dispatchRepack(int level, bool strongly, uint64_t delayHalfSeconds);
  bool repackStep(size_t& position, int level, unsigned ratio);

  mutable std::mutex fastLock_;
  mutable ConditionLock enumeratorLock_{0};
  uint64_t recordSize_ = 4;
  uint32_t recordsPerBlock_ = 512;
  uint16_t repackRatio_ = 256;
  std::vector<std::unique_ptr<SortedIndexBlock>> blocks_;
  SortedIndexBlock* lastBlock_ = nullptr;
  SortedIndexBlock* hotBlock_ = nullptr;
  uint32_t hotBlockIndex_ = 0;
  uint32_t fastAppendIndex_ = 0;
  int64_t recordCount_ = 0;
  uint64_t splitCounter_ = 0;
  uint64_t removeCounter_ = 0;
  uint64_t repackRetries_ = 0;
  ConditionLock repackingLock_{0};
};

// Walks an index's records in key order. While attached (from construction until the
// records run out, detachIndex or destruction) it keeps the repack away. One thread.
class SortedIndexEnumerator {
 public:
  explicit SortedIndexEnumerator(const SortedIndex* index);
  virtual ~SortedIndexEnumerator();
  SortedIndexEnumerator(const SortedIndexEnumerator&) = delete;
  SortedIndexEnumerator& operator=(const SortedIndexEnumerator&) = delete;

  // The record at the marker, then the marker advances; null (and detached) at the end
  // or once the index is gone.
  const uint8_t* nextRecord();
  virtual void detachIndex();
  void seekToMarker(const SortedIndexMarker& marker) { marker_ = marker; }
  SortedIndexMarker& marker() { return marker_; }
  bool attached() const { return index_ != nullptr; }

 protected:
  // The index while it still exists (kept alive for the caller's use), else null.
  std::shared_ptr<const SortedIndex> liveIndex() const;
  const SortedIndex* rawIndex() const { return index_; }

 private:
  friend class SortedIndex;
  void seizeIndex(const SortedIndex* index);

  const SortedIndex* index_ = nullptr;
  std::weak_ptr<const SortedIndex> weakIndex_;
  bool shared_ = false;
  SortedIndexMarker marker_;
};

// Maps keys to objects held strongly in slots (a slot may be empty); a missing object
// may be made on demand by a factory. Records are {key, slot number}. Callers hold the
// objects as shared_ptr<void> and cast them to the type they stored.
class SortedIndexObjects : public SortedIndex {
 public:
  using Object = std::shared_ptr<void>;
  using Factory = std::function<Object(uint32_t key)>;
  using ObjectBlock = std::function<void(uint32_t key, const Object& object, bool& stop)>;

  SortedIndexObjects();
  std::shared_ptr<SortedIndex> copyIndex() const override;
  std::string className() const override { return "SortedIndexObjects"; }

  Object objectForIndex(uint32_t key) const;
  // The object; when missing and a factory is set, the factory's object, inserted once
  // no enumerator is attached. A block running inside an enumeration of this index must
  // not ask for a missing key.
  Object lazyObjectForIndex(uint32_t key);
  void setObject(Object object, uint32_t key);
  void insertObject(Object object, uint32_t key, SortedIndexMarker& marker);  // locked
  void removeObjectForIndex(uint32_t key);
  void lockedRemoveAllRecords() override;
  void enumerateObjectsUsingBlock(const ObjectBlock& block) const;
  Factory lazyObjectFactory() const;
  void setLazyObjectFactory(Factory factory);

 private:
  static uint32_t slotOf(const uint8_t* record);
  std::vector<Object> objects_;
  uint64_t firstEmptyIndex_ = ~uint64_t(0);
  mutable std::mutex factoryLock_;
  Factory lazyObjectFactory_;
};

}  // namespace kavrell
