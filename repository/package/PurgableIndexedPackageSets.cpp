/*
 * Keeps package sets by number and, when memory runs short, moves them one at a time from memory
 * to a swap file. A slot holds either the set or its position in that file, and a lookup reads a
 * swapped set back from there. A pressure notification takes the state from idle to requested and
 * queues a background pass, which writes sets in key order until pressure is normal, none is left
 * or shutdown is seen. Separate locks guard the slots, the file and the state; no two are held
 * together here, so lookups of sets in memory need not wait for disk work.
 */
#include "repository/package/PurgableIndexedPackageSets.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/ByteOrder.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "platform/Dispatch.h"
#include "platform/FileCalls.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/MemoryPressure.h"
#include "repository/package/PackageSizeMap.h"

namespace kavrell {

namespace {

constexpr auto kRepostDelay = std::chrono::seconds(20);
constexpr auto kPassStartWait = std::chrono::seconds(1);

}  // namespace

// The observer holds a weak pointer, so registering does not keep the object alive. Ownership by
// shared_ptr is required, because pressureChanged() calls weak_from_this().
std::shared_ptr<PurgableIndexedPackageSets> PurgableIndexedPackageSets::make(bool startSource) {
  std::shared_ptr<PurgableIndexedPackageSets> sets(new PurgableIndexedPackageSets());
  std::weak_ptr<PurgableIndexedPackageSets> weak = sets;
  sets->notificationToken_ = NotificationCenter::defaultCenter().addObserver(
      kMemPressureChangeNotification, {}, [weak](const Notification& notification) {
        auto self = weak.lock();
        if (!self) return;
        auto found = notification.userInfo.find(kMemPressureKey);
        if (found == notification.userInfo.end()) return;
        self->pressureChanged(uint64_t(found->second.intValue(0)));
      });
  if (startSource) StartMemoryPressureSource();
  return sets;
}

PurgableIndexedPackageSets::~PurgableIndexedPackageSets() {
  NotificationCenter::defaultCenter().removeObserver(notificationToken_);
}

// Replaces whatever the key had, a swapped position included. The old record stays in the swap
// file, unused.
void PurgableIndexedPackageSets::setObject(std::shared_ptr<PackageNumberSet> set, uint32_t key) {
  std::lock_guard<std::mutex> lock(fastLock_);
  slots_[key] = std::move(set);
}

void PurgableIndexedPackageSets::removeObjectForIndex(uint32_t key) {
  std::lock_guard<std::mutex> lock(fastLock_);
  slots_.erase(key);
}

size_t PurgableIndexedPackageSets::count() const {
  std::lock_guard<std::mutex> lock(fastLock_);
  return slots_.size();
}

bool PurgableIndexedPackageSets::isSwapped(uint32_t key) const {
  std::lock_guard<std::mutex> lock(fastLock_);
  auto found = slots_.find(key);
  return found != slots_.end() && std::holds_alternative<uint64_t>(found->second);
}

// Null means no such key or an empty slot. A swapped set is built anew on each call and not put
// back into its slot, so two calls give two separate objects.
std::shared_ptr<PackageNumberSet> PurgableIndexedPackageSets::objectForIndex(uint32_t key) const {
  uint64_t position;
  {
    std::lock_guard<std::mutex> lock(fastLock_);
    auto found = slots_.find(key);
    if (found == slots_.end()) return nullptr;
    if (auto* set = std::get_if<std::shared_ptr<PackageNumberSet>>(&found->second)) return *set;
    position = std::get<uint64_t>(found->second);
  }
  // The position is still good after the slot lock is released, because completed records are not
  // moved or overwritten.
  std::lock_guard<std::mutex> lock(backingLock_);
  uint8_t tagBytes[8];
  if (backingContent_->readAtPosition(position, tagBytes, 8, "swap file read") != 8) {
    throw KLException(KLException::Data, "swapped package set truncated").setFilePosition(position).setFlag(".DataBad");
  }
  const uint64_t tag = loadBigEndian64(tagBytes);
  if (tag != kTagPackageNumberSet && tag != kTagBigPackageSet) {
    throw KLException(KLException::Data, "unknown swapped package set type")
        .setLongLongHexDetail(tag, "type")
        .setFilePosition(position)
        .setFlag(".DataBad");
  }
  SourceEnvelopeRef envelope = backingSource_->sourceEnvelopeAt(position + 8);
  auto reader = envelope->contentReaderWithDecoder(nullptr);
  if (tag == kTagBigPackageSet) return BigPackageSet::makeWithReader(*reader);
  return PackageNumberSet::makeWithReader(*reader);
}

// Final: no transition in this code leaves kShutDown. A running pass finishes the set it is
// writing and then stops; sets can still be looked up.
void PurgableIndexedPackageSets::shutdown() {
  std::lock_guard<std::mutex> lock(purgingStateLock_);
  state_ = kShutDown;
  purgingStateChanged_.notify_all();
}

int PurgableIndexedPackageSets::swapState() const {
  std::lock_guard<std::mutex> lock(purgingStateLock_);
  return state_;
}

// Shutdown also counts as idle, so true does not prove that a running pass has written its last
// set.
bool PurgableIndexedPackageSets::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(purgingStateLock_);
  return purgingStateChanged_.wait_for(lock, timeout,
                                       [&] { return state_ == kIdle || state_ == kShutDown; });
}

// Changes the state only from the one expected, so a pass that ends after shutdown() cannot set it
// back to idle.
bool PurgableIndexedPackageSets::setState(int expected, int next) {
  std::lock_guard<std::mutex> lock(purgingStateLock_);
  if (state_ != expected) return false;
  state_ = next;
  purgingStateChanged_.notify_all();
  return true;
}

void PurgableIndexedPackageSets::pressureChanged(uint64_t level) {
  // Stored before the filter below, so a running pass learns of a return to normal.
  pressure_.store(level);
  if ((level & (kMemoryPressureWarning | kMemoryPressureCritical)) == 0) return;
  // Fails while a pass is requested or running, so repeated warnings do not queue a second one.
  if (!setState(kIdle, kPassRequested)) return;
  std::weak_ptr<PurgableIndexedPackageSets> weak = weak_from_this();
  DispatchQueue::global(DispatchPriority::Default).async([weak] { relievePressure(weak); });
}

// The queued block holds the object weakly; once started, self keeps it alive to the end of the
// pass.
void PurgableIndexedPackageSets::relievePressure(const std::weak_ptr<PurgableIndexedPackageSets>& weak) {
  auto self = weak.lock();
  if (!self) return;
  {
    std::unique_lock<std::mutex> lock(self->purgingStateLock_);
    // The request is normally in place already. If shutdown() came in between, the condition
    // cannot come true and the wait runs out after one second.
    if (!self->purgingStateChanged_.wait_for(lock, kPassStartWait, [&] { return self->state_ == kPassRequested; })) {
      return;
    }
    self->state_ = kSwapping;
  }
  try {
    self->runPass();
  } catch (const std::exception& e) {
    // The sets not yet written stay in memory; a later notification tries again.
    Logr::log(kLogWarning, e);
    self->setState(kSwapping, kIdle);
  }
}

// With sets at keys 3 and 7, the search from 0 finds 3, from 4 finds 7 and from 8 finds nothing,
// which ends the pass. A set stored behind the current key meanwhile waits for a later pass.
void PurgableIndexedPackageSets::runPass() {
  uint32_t key = 0;
  for (;;) {
    if (pressure_.load() & kMemoryPressureNormalLevel) {
      setState(kSwapping, kIdle);
      return;
    }
    std::shared_ptr<PackageNumberSet> set;
    if (!nextSetInMemory(key, set)) {
      setState(kSwapping, kIdle);
      // The block captures nothing of this object, so it may run after the object is gone.
      DispatchQueue::global(DispatchPriority::Default).after(kRepostDelay, [] { RepostMemoryPressure(); });
      return;
    }
    const uint64_t position = writeToSwapFile(*set);
    {
      std::lock_guard<std::mutex> lock(fastLock_);
      auto found = slots_.find(key);
      if (found != slots_.end()) {
        auto* held = std::get_if<std::shared_ptr<PackageNumberSet>>(&found->second);
        // The set was written without the slot lock, so the key may have been removed or given
        // another set since. Only the same set is replaced by its position; otherwise the newer
        // one would be lost. The local pointer keeps the written set alive, so its address cannot
        // have been reused.
        if (held && *held == set) found->second = position;
      }
    }
    if (swapState() == kShutDown) return;
    // Incrementing the highest key would wrap to 0 and start the pass over.
    if (key == UINT32_MAX) {
      setState(kSwapping, kIdle);
      return;
    }
    ++key;
  }
}

// key is the lowest key to consider on entry and the key found on return. Swapped and empty slots
// are skipped.
bool PurgableIndexedPackageSets::nextSetInMemory(uint32_t& key, std::shared_ptr<PackageNumberSet>& set) const {
  std::lock_guard<std::mutex> lock(fastLock_);
  for (auto it = slots_.lower_bound(key); it != slots_.end(); ++it) {
    if (auto* held = std::get_if<std::shared_ptr<PackageNumberSet>>(&it->second); held && *held) {
      key = it->first;
      set = *held;
      return true;
    }
  }
  return false;
}

// Runs under backingLock_ at the first write. With the name unlinked while the file is open, the
// system frees its space once the last descriptor closes, even after a crash.
void PurgableIndexedPackageSets::openBackingFile() {
  PrivateTemporaryFile file = makePrivateTemporaryFile("KavrellPkgSets", "swap", false);
  try {
    backingContent_ = WBFileContent::contentOfPath(file.path);
    backingContent_->openForUpdating();
  } catch (...) {
    FileCalls::current().unlink(file.path.c_str());
    FileCalls::current().close(file.fd);
    throw;
  }
  // Open through the content now: the name is no longer needed.
  FileCalls::current().unlink(file.path.c_str());
  FileCalls::current().close(file.fd);
  backingSink_ = std::make_shared<FileSink>(backingContent_);
  backingSink_->setMaxContentLength(kMaxEnvelopeContent);
  backingSource_ = std::make_shared<FileSource>(backingContent_);
  backingSource_->setMaxContentLength(kMaxEnvelopeContent);
  backingEnd_ = 0;
}

// A record is an 8-byte type tag followed by the envelope. The first lies at 0 with its envelope
// at 8; if that takes 100 bytes, the next record starts at 108.
uint64_t PurgableIndexedPackageSets::writeToSwapFile(PackageNumberSet& set) {
  const uint64_t estimate = set.sizeEstimate();
  std::lock_guard<std::mutex> lock(backingLock_);
  if (!backingContent_) openBackingFile();
  SinkEnvelopeRef envelope = backingSink_->sinkEnvelopeOfSize(estimate);
  if (!envelope) throw KLException(KLException::Bug, "swap file gave no envelope").setLength(estimate);
  {
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    set.assembleContents(*writer);
    writer->close();
  }
  const uint64_t position = backingEnd_;
  uint8_t tag[8];
  // objectForIndex() picks the class to rebuild by this tag, so a further kind of set needs a tag
  // here and a case there.
  storeBigEndian64(tag, set.className() == "BigPackageSet" ? kTagBigPackageSet : kTagPackageNumberSet);
  backingContent_->writeAtPosition(position, tag, 8, "swap file write");
  backingSink_->writeEnvelope(*envelope, position + 8);
  // Advanced only after both writes succeed. If one throws, the next record starts at the same
  // position and overwrites the fragment.
  backingEnd_ = position + 8 + envelope->physicalLength();
  return position;
}

}  // namespace kavrell
