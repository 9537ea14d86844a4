/*
 * Ends lookup transactions, stores the new entry where the kind of transaction requires it, and
 * steps through candidates. Each ending call first lowers the active count, which throws before
 * any lock is touched if nothing is active, and then releases the locks held. File transactions
 * release the file lock before the cache lock. When the data hash is already gone, there is
 * nothing to store or unlock.
 */
#include "repository/package/HashTransaction.h"

#include "foundation/KLException.h"
#include "repository/package/DataHash.h"

namespace kavrell {

// ---- HashTransaction ----

void HashTransaction::endTransaction() {
  if (active_ <= 0) throw KLException(KLException::Bug, "hash transaction ended twice");
  --active_;
}

void HashTransaction::releaseTransactionLock() {
  if (auto h = hash()) h->cacheLock_.unlock();
}

void HashTransaction::foundMatch() {
  endTransaction();
  releaseTransactionLock();
}

void HashTransaction::notFound() {
  endTransaction();
  releaseTransactionLock();
}

// The base version drops the entry; subclasses that store it override this.
void HashTransaction::addEntry(uint64_t checksum, uint32_t package) {
  (void)checksum;
  (void)package;
  endTransaction();
  releaseTransactionLock();
}

void HashTransaction::cancel() {
  endTransaction();
  releaseTransactionLock();
}

// ---- NegativeHashTransaction ----

void NegativeHashTransaction::addEntry(uint64_t checksum, uint32_t package) {
  endTransaction();
  // This strong reference also keeps the hash alive during the wait after the unlock.
  auto h = hash();
  if (!h) return;
  bool mustWait = false;
  try {
    h->addCacheEntry({checksum, package});
    mustWait = h->cacheFullCheck();
  } catch (...) {
    h->cacheLock_.unlock();
    throw;
  }
  h->cacheLock_.unlock();
  // A full cache: wait, outside the lock, until the background write has emptied it.
  if (mustWait) h->sleepUntilCacheWriteFinished();
}

// ---- CacheHashTransaction ----

CacheHashTransaction::CacheHashTransaction(const std::shared_ptr<DataHash>& hash, uint64_t checksum, const Entry& first,
                                           uint32_t cursor)
    : NegativeHashTransaction(hash), checksum_(checksum), hashCursor_(cursor) {
  last_ = first;
}

const HashTransaction::Entry* CacheHashTransaction::next() {
  if (!haveNext_) return nullptr;
  // The first candidate was found when the transaction started.
  if (firstPending_) {
    firstPending_ = false;
    return &last_;
  }
  auto h = hash();
  const Entry* found = h ? h->findCacheEntryMatching(checksum_, hashCursor_) : nullptr;
  if (!found) {
    haveNext_ = false;
    return nullptr;
  }
  // Copied so that the returned pointer refers to the transaction's own storage.
  last_ = *found;
  return &last_;
}

// ---- FileHashTransaction ----

FileHashTransaction::FileHashTransaction(const std::shared_ptr<DataHash>& hash, uint64_t checksum, const Entry& first,
                                         uint32_t cursor)
    : HashTransaction(hash), checksum_(checksum), hashIndex_(cursor), nextEntry_(first), done_(first.package == 0) {}

const HashTransaction::Entry* FileHashTransaction::next() {
  if (done_) return nullptr;
  // Works one entry ahead: the entry found earlier is returned while the following one is looked
  // up. Package 0 marks an empty slot, so with a single match the first call returns it and sets
  // `done_`, and the second returns null.
  last_ = nextEntry_;
  auto h = hash();
  if (h) {
    nextEntry_ = h->findFileEntryMatching(checksum_, hashIndex_);
    done_ = nextEntry_.package == 0;
  } else {
    done_ = true;
  }
  return &last_;
}

void FileHashTransaction::addEntry(uint64_t checksum, uint32_t package) {
  endTransaction();
  auto h = hash();
  if (!h) return;
  try {
    h->addFileEntry({checksum, package});
  } catch (...) {
    h->fileLock_.unlock();
    h->cacheLock_.unlock();
    throw;
  }
  h->fileLock_.unlock();
  h->cacheLock_.unlock();
}

// `foundMatch` and `notFound` also end here, so both locks are released on those paths.
void FileHashTransaction::cancel() {
  endTransaction();
  if (auto h = hash()) {
    h->fileLock_.unlock();
    h->cacheLock_.unlock();
  }
}

// ---- HashlessTransaction ----

void HashlessTransaction::addEntry(uint64_t checksum, uint32_t package) {
  endTransaction();
  auto h = hash();
  if (!h) return;
  try {
    // Unlike the cache path, this makes no check for a full cache and does not wait.
    h->addUnhashedEntry({checksum, package});
  } catch (...) {
    h->cacheLock_.unlock();
    throw;
  }
  h->cacheLock_.unlock();
}

}  // namespace kavrell
