// PurgableIndexedPackageSets: package-number sets kept by a 32-bit key that give their
// memory back under memory pressure. On a "WBMemPressureChange" notification with the
// warning (2) or critical (4) bit, a pass on a background queue writes the sets one by
// one to a private swap file and keeps only each set's file position; it stops as soon
// as the pressure is normal again. objectForIndex reads a swapped set back on every
// access (a fresh copy each time; changes to it are not kept).
//
// Swap file record, appended at the file's end: an 8-byte big-endian type tag (1
// PackageNumberSet, 2 BigPackageSet) and one envelope holding the set's stored form,
// written without segment encoding (at most 0xFFFFF0 content bytes). The file is made
// with mkstemps in the process's private 0700 temporary folder ("KavrellPkgSets…swap")
// and unlinked as soon as it is open.
//
// Threads: any thread may call any operation. Slot reads and replacements are under
// the slots' lock, the swap state under its own lock and condition; the file is written
// outside both, under the backing lock. Made only by make() (held by shared_ptr; the
// pass holds the collection weakly). shutdown() stops a running pass after its set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/NotificationCenter.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

class WBFileContent;
class FileSink;
class FileSource;

class PurgableIndexedPackageSets : public std::enable_shared_from_this<PurgableIndexedPackageSets> {
 public:
  enum SwapState : int { kIdle = 0, kPassRequested = 1, kSwapping = 2, kShutDown = 3 };
  static constexpr uint64_t kTagPackageNumberSet = 1;
  static constexpr uint64_t kTagBigPackageSet = 2;
  static constexpr uint64_t kMaxEnvelopeContent = 0xFFFFF0;

  // Observes the memory-pressure notification; with startSource, also makes sure the
  // process's memory-pressure source runs.
  static std::shared_ptr<PurgableIndexedPackageSets> make(bool startSource = true);
  ~PurgableIndexedPackageSets();
  PurgableIndexedPackageSets(const PurgableIndexedPackageSets&) = delete;
  PurgableIndexedPackageSets& operator=(const PurgableIndexedPackageSets&) = delete;

  void setObject(std::shared_ptr<PackageNumberSet> set, uint32_t key);
  // The set, read back from the swap file when it was swapped; null for an empty key.
  // A damaged swap record raises "Data" (".DataBad").
  std::shared_ptr<PackageNumberSet> objectForIndex(uint32_t key) const;
  void removeObjectForIndex(uint32_t key);
  size_t count() const;
  bool isSwapped(uint32_t key) const;

  void shutdown();
  int swapState() const;
  // Waits until no pass is requested or running (or the time is up); whether idle.
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  using Slot = std::variant<std::shared_ptr<PackageNumberSet>, uint64_t>;

  PurgableIndexedPackageSets() = default;
  void pressureChanged(uint64_t level);
  static void relievePressure(const std::weak_ptr<PurgableIndexedPackageSets>& weak);
  void runPass();
  // The next key from `key` on whose slot holds a set in memory.
  bool nextSetInMemory(uint32_t& key, std::shared_ptr<PackageNumberSet>& set) const;
  uint64_t writeToSwapFile(PackageNumberSet& set);
  void openBackingFile();
  bool setState(int expected, int next);

  mutable std::mutex fastLock_;
  std::map<uint32_t, Slot> slots_;

  mutable std::mutex purgingStateLock_;
  mutable std::condition_variable purgingStateChanged_;
  int state_ = kIdle;
  // The level of the last notification received.
  std::atomic<uint64_t> pressure_{kMemoryPressureNormalLevel};
  NotificationCenter::Observer notificationToken_ = 0;

  mutable std::mutex backingLock_;
  std::shared_ptr<WBFileContent> backingContent_;
  std::shared_ptr<FileSink> backingSink_;
  std::shared_ptr<FileSource> backingSource_;
  uint64_t backingEnd_ = 0;

  static constexpr uint64_t kMemoryPressureNormalLevel = 1;
};

}  // namespace kavrell
