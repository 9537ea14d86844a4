// Lookup transactions of the data hash. A transaction is handed out by
// DataHash::startTransaction with the hash's transaction lock held (a file transaction
// also holds the file lock); it offers the candidate entries stored under one checksum
// through `next`, and the caller ends it with exactly one of `foundMatch`, `notFound`,
// `addEntry` or `cancel`, which releases the locks. A candidate is only a record whose
// checksum matches: the caller must read that record and compare its bytes before it
// reuses it.
//
// Ownership and threads: transactions hold their data hash weakly; each is used by the
// thread that started it, from start to end (the locks are that thread's). The shared
// negative transaction is reused for every miss: the lock it hands out serialises its use.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/package/HashFileFormat.h"

namespace kavrell {

class DataHash;

class HashTransaction {
 public:
  using Entry = hashfile::HashEntry;

  explicit HashTransaction(const std::shared_ptr<DataHash>& hash) : hash_(hash) {}
  virtual ~HashTransaction() = default;
  HashTransaction(const HashTransaction&) = delete;
  HashTransaction& operator=(const HashTransaction&) = delete;

  // The next candidate for the checksum, or null; valid until the next call.
  virtual const Entry* next() { return nullptr; }
  // A candidate's bytes matched: nothing to add.
  virtual void foundMatch();
  // No candidate matched and nothing will be added.
  virtual void notFound();
  // No candidate matched: the new record's checksum and number go into the hash.
  virtual void addEntry(uint64_t checksum, uint32_t package);
  virtual void cancel();
  // Record flags for a new data record written after this lookup.
  virtual uint16_t packageFlags() const { return 0; }

  // Marks the transaction handed out (its locks taken); DataHash calls it.
  void begin() { ++active_; }
  bool active() const { return active_ > 0; }

 protected:
  std::shared_ptr<DataHash> hash() const { return hash_.lock(); }
  // Ends the transaction: a second end raises "Bug" rather than releasing a lock twice.
  void endTransaction();
  void releaseTransactionLock();

  Entry last_;

 private:
  std::weak_ptr<DataHash> hash_;
  int active_ = 0;  // starts not yet ended (the shared negative transaction is reused)
};

// The answer for a checksum the hash does not hold: no candidates; a new entry goes to
// the hash's cache.
class NegativeHashTransaction : public HashTransaction {
 public:
  using HashTransaction::HashTransaction;
  void addEntry(uint64_t checksum, uint32_t package) override;
};

// Candidates from the in-memory cache of recent entries, in probe order.
class CacheHashTransaction : public NegativeHashTransaction {
 public:
  // `first` is the entry already found; `cursor` the cache-index slot after it.
  CacheHashTransaction(const std::shared_ptr<DataHash>& hash, uint64_t checksum, const Entry& first,
                       uint32_t cursor);
  const Entry* next() override;

 private:
  uint64_t checksum_;
  uint32_t hashCursor_;
  bool haveNext_ = true;
  bool firstPending_ = true;
};

// Candidates from the hash table, in probe order; holds the file lock as well.
class FileHashTransaction : public HashTransaction {
 public:
  // `first` is the slot where the probe stopped (a match or an empty slot); `cursor`
  // the slot after it.
  FileHashTransaction(const std::shared_ptr<DataHash>& hash, uint64_t checksum, const Entry& first,
                      uint32_t cursor);
  const Entry* next() override;
  void foundMatch() override { cancel(); }
  void notFound() override { cancel(); }
  void addEntry(uint64_t checksum, uint32_t package) override;
  void cancel() override;

 private:
  uint64_t checksum_;
  uint32_t hashIndex_;
  Entry nextEntry_;
  bool done_;
};

// Handed out while the hash table is not open (de-duplication deferred): no candidates;
// a new entry goes to the pending files, and the new record is flagged 0x80.
class HashlessTransaction : public NegativeHashTransaction {
 public:
  using NegativeHashTransaction::NegativeHashTransaction;
  void addEntry(uint64_t checksum, uint32_t package) override;
  uint16_t packageFlags() const override { return 0x80; }
};

}  // namespace kavrell
