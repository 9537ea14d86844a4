// DataHash: the controller of "hash.index", the table that maps the rolling checksum of
// every stored data block to the data records holding a block with that checksum. The
// table is an open-addressing hash of 12-byte slots (HashFileFormat.h) probed linearly,
// memory-mapped from the file. Around it the hash keeps an in-memory cache of new
// entries (written into the table in sorted batches on a background thread, or saved to
// the adjunct file at commit), the negative checksum map (which answers most misses
// without touching the table), and the pending files of captures that defer
// de-duplication. Lookups are transactions (HashTransaction.h): a checksum match is a
// candidate only; the caller compares the record's bytes.
//
// Locks: `cacheLock` ("DataHash.transaction") guards the cache, the negative map and the
// transaction protocol; `fileLock` ("DataHash.file") guards the table. Always taken in
// that order. A transaction holds them from startTransaction until it is ended.
//
// Ownership and threads: held by std::shared_ptr (the package owns it). Lookups may run
// on several capture threads; the background cache write runs on a thread of its own,
// which commit waits for and close stops and joins. Life-cycle calls (prepare, commit,
// close, removal, pending-file processing) come from the command's thread.
#pragma once

#include <atomic>
#include <exception>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "repository/package/HashFileFormat.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/NegativeChecksumMap.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {

class PackageNumberSet;
class CommandStatusMonitoring;

class DataHash : public RepositoryFileController {
 public:
  using Entry = hashfile::HashEntry;
  using Ref = std::shared_ptr<DataHash>;
  using TransactionRef = std::shared_ptr<HashTransaction>;
  using TransactionMethod = TransactionRef (DataHash::*)(uint64_t checksum);

  // Preparation-mode bits of the hash's field (the low three bits are the base's).
  static constexpr uint64_t kModeKeepCache = 0x08;
  static constexpr uint64_t kModeLoadNegativeMap = 0x10;
  static constexpr uint64_t kModeMayGrow = 0x20;

  // Background write states (`writeCacheLock` condition).
  static constexpr int kWriteIdle = 0;
  static constexpr int kWriteRunning = 1;
  static constexpr int kWriteStopping = 2;

  // initInRepository: "hash.index" in the package's folder.
  static Ref makeInRepository(const std::shared_ptr<RepositoryPackage>& repository);
  // A hash file of any name in a folder, with or without a package (tools and tests).
  static Ref make(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository = {});

  DataHash(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository);
  ~DataHash() override;

  // ---- Life cycle ----
  void prepareWithMode(uint64_t mode) override;
  void willBeginReadingContent() override;
  void willBeginUpdatingContent() override;
  void willShutdownFinish(bool finishing) override;
  void willCommit() override;
  // Takes the file lock, so the background writer never sees the content switch.
  void beginUpdating() override;
  void commit() override;
  void close() override;
  bool isEmpty() override { return hashSize_ == 0; }
  void disassembleHeader(ByteStreamReader& reader) override;
  void assembleHeader(ByteStreamWriter& writer) override;

  // ---- Lookups ----
  TransactionRef startTransaction(uint64_t checksum) { return (this->*startTransactionMethod())(checksum); }
  TransactionMethod startTransactionMethod() const;
  TransactionRef startHashTransaction(uint64_t checksum);
  TransactionRef startNullTransaction(uint64_t checksum);

  // ---- Table and cache ----
  // Inserts unless the same package is already in the checksum's run; may grow first.
  void addFileEntry(const Entry& entry);
  // From the cursor slot to the first slot holding the key or empty; the cursor moves past it.
  Entry findFileEntryMatching(uint64_t key, uint32_t& cursor);
  void addCacheEntry(const Entry& entry);
  // The next cache entry holding the key from the cursor, or null; the cursor moves past it.
  const Entry* findCacheEntryMatching(uint64_t key, uint32_t& cursor);
  void insertEntryIndexIntoHash(uint32_t index, uint64_t checksum);
  void rehashCache();
  void clearCache();
  // After a cache addition (transaction lock held): starts the background write when the
  // cache is nearly full; true when the cache is full and the caller must, after releasing
  // the transaction lock, wait for the write (sleepUntilCacheWriteFinished).
  bool cacheFullCheck();
  void expansionCheck();
  void expandHash(uint32_t slots);
  void zeroFill(uint32_t slots);
  void resizeHash(uint32_t slots);
  static uint32_t optimalSizeForEntries(uint64_t entries);
  void anticipateGrowth();
  void anticipateGrowthSize(uint64_t entries);
  void reserveAdditionalFreeSpace(uint64_t bytes);
  // Where the additional free-space margin of the data file's envelope sink is set; the
  // archive package installs it (none: the reservation is only remembered).
  void setFreeSpaceMarginHandler(std::function<void(int64_t)> handler) { marginHandler_ = std::move(handler); }
  int64_t reservedFreeSpace() const { return reservedFreeSpace_; }

  // Background write of the cache into the table.
  void startCacheWrite();
  void cancelCacheWrite();
  void sleepUntilCacheWriteFinished();
  bool cacheWriteInProgress();

  // Adjunct file and negative map.
  void loadAdjunctEntries();
  void writeAdjunctEntries();
  uint64_t adjunctFileCountEstimate();
  ScribbleFileControllerRef adjunctScribbleController();
  ScribbleFileControllerRef negativeScribbleController();
  void loadNegativeHashMap();
  uint64_t optimalNegativeMapSize() const;
  // The size of the map for the current table; memoryOnly tells whether such a map is
  // rebuilt at every open instead of being saved.
  uint64_t negativeMapBits(bool* memoryOnly) const;
  static constexpr uint64_t kSmallestNegativeMapBits = uint64_t(1) << 14;

  // Cache sizing: entries for a memory budget (megabytes) and an adjunct estimate.
  static uint32_t cacheSizeFor(int64_t memoryMegabytes, uint64_t adjunctEstimate, bool* enlarged = nullptr);
  // Replaces the budget-derived cache size for this hash (before prepare; tests).
  void setCacheSizeLimit(uint32_t entries) { cacheSizeLimit_ = entries; }

  // ---- Queries ----
  uint32_t hashCount() const { return hashCount_; }
  uint32_t hashSize() const { return hashSize_; }
  uint32_t hashIndexMask() const { return hashIndexMask_; }
  NegativeChecksumMap::Ref negativeMap() const { return std::atomic_load(&negativeMap_); }
  uint64_t countEntries();
  uint32_t cacheSize() const { return cacheSize_; }
  // Bytes the cache's entries and index hold now.
  uint64_t cacheMemory() const { return cache_.capacity() * sizeof(Entry) + cacheHash_.capacity() * sizeof(uint32_t); }
  // Valid cache entries (the raw next-free index less one).
  uint32_t cacheCount() const { return cacheCount_ - 1; }
  bool hashMightGrow() const { return hashMightGrow_; }
  // Home slot of a checksum in this table; the sort order of cache writes.
  uint32_t homeSlot(uint64_t checksum) const { return hashfile::slotHash(checksum) & hashIndexMask_; }

  // ---- Entry readers and removal ----
  Entry readFileEntryAtIndex(uint32_t slot) const;
  Entry readCacheEntryAtIndex(uint32_t index) const;
  // Removes the set's packages from the pending files, the table and the cache, and
  // rebuilds the negative map; the set loses the numbers found in pending files.
  void removePackagesUpdatingSet(PackageNumberSet& set, const std::shared_ptr<CommandStatusMonitoring>& monitor);

  // ---- Pending files (de-duplication deferred) ----
  struct RecordRange {
    uint64_t location = 0;
    uint64_t length = 0;
    bool operator==(const RecordRange&) const = default;
  };
  // Returns true to stop.
  using UnhashedBlock = std::function<bool(uint32_t package, uint64_t checksum, uint64_t recordNumber)>;
  bool hasUnhashedPackages();
  std::vector<RecordRange> unhashedPackageRanges();
  int64_t unhashedPackageCount();
  uint64_t workingUnhashedFileIndex() const { return workingUnhashedFileIndex_; }
  WBPathRef unhashedPathForIndex(uint64_t index) const;
  static std::string unhashedSuffixForIndex(uint64_t index);
  ScribbleFileControllerRef unhashedScribbleController();
  void prepareUnhashedPackageFile();
  void addUnhashedEntry(const Entry& entry);
  void deleteUnhashedPackageIndex();
  void removeUnhashedPackagesUpdatingSet(PackageNumberSet& set);
  void processUnhashedEntries(RecordRange range, const UnhashedBlock& block);

  // ---- Locks ----
  std::recursive_mutex& cacheLock() { return cacheLock_; }
  std::recursive_mutex& fileLock() { return fileLock_; }

 private:
  friend class HashTransaction;
  friend class NegativeHashTransaction;
  friend class CacheHashTransaction;
  friend class FileHashTransaction;
  friend class HashlessTransaction;

  Ref self() { return std::static_pointer_cast<DataHash>(shared_from_this()); }
  uint8_t* slotAddress(uint32_t slot) const { return table_ + size_t(slot) * hashfile::kSlotSize; }
  void mapTable();
  void unmapTable();
  // Inserts without any growth check; false when the package is already in the run.
  bool insertIntoTable(const Entry& entry);
  void createCache();
  // Slots of the cache index for this many entries: grows with the entries, at most
  // twice the planned cache size unless more entries than planned must fit.
  size_t cacheIndexSizeFor(uint64_t entries) const;
  void writeCacheToFile();
  void compactCacheAfterStop(uint32_t written);
  void joinCacheWriter();
  void sortCacheByHomeSlot(uint32_t from, uint32_t to);
  KLException indexBad(const std::string& reason, const WBFileContent* content) const;
  void readAdjunctVersion2(WBFileContent& file, uint64_t length);
  void readAdjunctVersion1(WBFileContent& file, uint64_t length);
  void addNegative(uint64_t checksum);
  void replaceNegativeMap(const NegativeChecksumMap::Ref& map);
  void closePendingFile(bool promote);
  uint32_t checkPendingVersion(WBFileContent& file, const char* reason);
  void removePackagesFromTable(PackageNumberSet& set, const std::shared_ptr<class CommandStatus>& status);
  bool removePackagesFromCache(PackageNumberSet& set);

  // Table.
  uint8_t* table_ = nullptr;
  uint32_t hashSize_ = 0;
  uint32_t hashCount_ = 0;
  uint32_t hashIndexMask_ = 0;
  uint32_t hashResizeCheckpoint_ = 0;
  bool hashMightGrow_ = false;
  int64_t reservedFreeSpace_ = 0;
  std::function<void(int64_t)> marginHandler_;

  // Cache.
  std::vector<Entry> cache_;          // element 0 unused
  uint32_t cacheCount_ = 1;           // next free element
  uint32_t cacheSize_ = 0;            // entries the cache is planned for
  std::vector<uint32_t> cacheHash_;   // index of cache entries by slot rule
  uint32_t cacheSizeLimit_ = 0;       // test override of cacheSize_

  // Locks and the background writer.
  mutable std::recursive_mutex cacheLock_;
  mutable std::recursive_mutex fileLock_;
  std::mutex writeCacheMutex_;
  std::condition_variable writeCacheCondition_;
  int writeCacheState_ = kWriteIdle;
  std::thread cacheWriter_;
  std::mutex writerJoinMutex_;
  std::exception_ptr writerFailure_;

  // Negative map and shared transaction.
  NegativeChecksumMap::Ref negativeMap_;
  std::shared_ptr<HashTransaction> negativeTransaction_;

  // Pending files.
  int64_t unhashedPackageCount_ = -1;
  uint64_t workingUnhashedFileIndex_ = 0;
  WBFileContentRef unhashedContent_;
  ScribbleFileControllerRef unhashedController_;
};

}  // namespace kavrell
