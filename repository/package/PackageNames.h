// PackageNames: the controller of "filename.index", the name of every item record keyed
// by its package number. Each distinct name is kept once: its primary (after folding,
// the lowest-numbered package carrying it) holds the string, every other package with
// that name is a duplicate pointing at the primary. New names go in as primaries and
// are folded into duplicates at commit, or bucket by bucket in the background during
// long updates (NameDeduplication.cpp).
//
// The file: the component header (with `writeCount`), then envelopes back to back, each
// beginning with a u16 kind: 0 name records {u32 package, string}, 2 the same inside an
// encoded segment (when the archive's coder encrypts), 1 duplicate records {u32 package,
// u32 original}; names first, then duplicates, each in ascending package order. When
// the archive is encrypted, an envelope of kind 0, or of kind 2 whose segment is not
// encrypted, is refused as damage ("Data" ".DataBad").
//
// The names are read in the background after the open. When that read fails, what was
// read stays usable for lookups but the index is marked incomplete: a rewrite would
// lose the names that could not be read, so commit refuses it (removeAllPackages, as a
// rebuild does, clears the mark).
//
// Threads: every change and lookup of the maps runs on the serial queue "names.rw"
// (lookups synchronously, changes asynchronously, so a lookup sees every change queued
// before it). Changes are gathered and handed to the queue in batches, in the order
// made (a hand-off per record cost a thread switch each); a lookup, a drain and a commit
// hand over what was gathered first. The background read hands each envelope's records
// to that queue. The controller hooks are called by the package's thread. Held by
// shared_ptr.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/DispatchConditionLock.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSizeMap.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

class ByteStreamCoder;

// One entry of a bucket map: a primary's package number and its name.
struct NameBucketEntry {
  uint32_t package = 0;
  std::shared_ptr<const std::string> name;
};
using NameBucketMap = std::vector<NameBucketEntry>;

class PackageNames : public RepositoryFileController {
 public:
  static constexpr const char* kFileName = "filename.index";
  static constexpr uint16_t kControllerVersion = 3;
  static constexpr uint32_t kRequiredReadVersion = 196687;
  // Names written by a client of this version or older use "/" where later ones use ":".
  static constexpr uint32_t kLegacyNameClientVersion = 0x20000;

  // Envelope kinds.
  static constexpr uint16_t kKindNames = 0;
  static constexpr uint16_t kKindDuplicates = 1;
  static constexpr uint16_t kKindEncodedNames = 2;
  // An envelope is made for the coder's bias + this much content and closed once its
  // content reaches the rollover length.
  static constexpr uint64_t kEnvelopeContentSize = 98304;
  static constexpr uint64_t kEnvelopeRollover = 90108;

  static constexpr unsigned kBucketCount = 512;
  static constexpr uint32_t kBucketMask = 0x1FF;
  // Above this many primaries the commit folds only the changed buckets, in parallel,
  // into a temporary map.
  static constexpr uint64_t kLargeIndexThreshold = 1000000;
  // Changes gathered before they are handed to the names queue in one block.
  static constexpr size_t kChangeBatch = 256;

  // Read states.
  static constexpr long kReading = 0;
  static constexpr long kStopRequested = 1;
  static constexpr long kReadFinished = 2;

  // De-duplication states.
  static constexpr int32_t kCasualIdle = 0;
  static constexpr int32_t kCasualRunning = 1;
  static constexpr int32_t kCasualStopRequested = 2;

  // initInRepository:
  explicit PackageNames(const std::shared_ptr<RepositoryPackage>& repository);
  // initWithName:inRepository: (also the form for a folder without a package: tools, tests).
  PackageNames(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository = {});
  ~PackageNames() override;

  uint16_t controllerVersion() const override { return kControllerVersion; }
  void prepareWithMode(uint64_t mode) override;
  void beginUpdating() override;
  // Waits for the changes still queued (they mark the index dirty on its queue).
  bool needsCommit() override;
  void willCommit() override;
  void commit() override;
  void willShutdownFinish(bool finishing) override;
  void didShutdown() override;
  void disassembleHeader(ByteStreamReader& reader) override;
  void assembleHeader(ByteStreamWriter& writer) override;

  // ---- Names ----
  virtual std::optional<std::string> nameOfPackage(uint32_t package);
  // The names of many records in one visit to the names queue (a visit per record costs
  // a thread hand-off each); answers in the order asked.
  virtual std::vector<std::optional<std::string>> namesOfPackages(const std::vector<uint32_t>& packages);
  void addPackage(uint32_t package, const std::string& name);
  virtual void removePackage(uint32_t package);
  void removeAllPackages();
  const std::shared_ptr<SortedIndexObjects>& primaries() const { return primaries_; }
  const std::shared_ptr<DuplicatePackagesIndex>& duplicates() const { return duplicates_; }
  uint32_t writeCount() const { return writeCount_; }
  // Runs an empty block on the names queue: every change queued before has been made.
  void drainQueue();

  // ---- Background read ----
  void startReadingNames();
  void stopReadingNames();
  void waitUntilNamesRead();
  // The read stopped early or failed: the maps do not hold the whole index.
  bool namesIncomplete() const;
  // Why a rewrite would be refused (the read's failure as its cause), while the maps do
  // not hold the whole index; none otherwise.
  std::optional<KLException> readProblem() const;

  // ---- The coder of the envelopes: the archive's, or one set here (tools, tests) ----
  void setByteStreamCoder(std::shared_ptr<ByteStreamCoder> coder) { coder_ = std::move(coder); }
  std::shared_ptr<ByteStreamCoder> byteStreamCoder() const;

  // ---- De-duplication (NameDeduplication.cpp) ----
  NameBucketMap primaryMapForBucket(uint32_t bucket, uint32_t mask);
  static void sortBucketMap(NameBucketMap& map);
  static std::shared_ptr<DuplicatePackagesIndex> dupMapFromBucket(const NameBucketMap& map);
  static void processDuplicates(const NameBucketMap& map,
                                const std::function<void(uint32_t original, uint32_t duplicate)>& block);
  void remapOriginals(const DuplicatePackagesIndex& map);
  void mapDuplicates(const DuplicatePackagesIndex& map);
  void remapRemovedNames();
  void startIncrementalDeDup();
  void queueIncrementalDeDup();
  void cancelIncrementalDeDup();
  bool abandonDeDupWork();
  // The fold at commit (called by willCommit).
  void foldNames();
  static uint32_t bucketOfName(const std::string& name);
  int32_t casualState() const { return casualState_; }
  double bucketEfficiency() const { return bucketEfficiency_; }
  size_t markedBucketCount() const { return newHashBuckets_ ? newHashBuckets_->count() : 0; }

  // Tests shorten the pauses of background folding and lower the large-index threshold.
  void setDeDupDelaysForTesting(DispatchClock::duration start, DispatchClock::duration step) {
    startDelay_ = start;
    stepDelay_ = step;
  }
  void setLargeIndexThresholdForTesting(uint64_t threshold) { largeIndexThreshold_ = threshold; }

 protected:
  const DispatchQueue& rwQueue() const { return rwQueue_; }

 private:
  // An added name, or without one a removed package.
  struct NameChange {
    uint32_t package = 0;
    std::optional<std::string> name;
  };

  void gatherChange(NameChange change);
  // Hands every gathered change to the names queue, ahead of whatever is queued next.
  void handOverChanges();
  void handOverChangesLocked();
  void applyChanges(const std::vector<NameChange>& changes);
  // This index's own names (a duplicate's is its original's), in one visit to its queue.
  std::vector<std::optional<std::string>> primaryNamesOf(const std::vector<uint32_t>& packages);

  void preparePackageNames();
  void readNames();
  void readEnvelopeRecords(ByteStreamReader& reader, bool names, bool legacy, bool resolveDups);
  void writeNames();
  void markBucket(const std::string& name);
  void lockedAddPackage(uint32_t package, const std::string& name);
  void lockedRemovePackage(uint32_t package);
  std::shared_ptr<const std::string> primaryName(uint32_t package) const;
  void foldLargeIndex();
  void incrementalStep();
  KLException incompleteException() const;

  std::shared_ptr<SortedIndexObjects> primaries_;
  std::shared_ptr<DuplicatePackagesIndex> duplicates_;
  std::shared_ptr<PackageNumberSet> removedPackages_;
  DispatchQueue rwQueue_;
  DispatchGroup sortGroup_;
  std::optional<std::bitset<kBucketCount>> newHashBuckets_;
  int64_t nextCasualBucket_ = -1;
  double bucketEfficiency_ = 0.5;
  double previousEfficiency_ = 0;
  std::unique_ptr<PackageSizeMap> writeDupsMap_;
  int32_t casualState_ = kCasualIdle;
  std::shared_ptr<ConditionLock> readState_;
  bool preResolveDups_ = false;
  uint32_t writeCount_ = 0;
  std::shared_ptr<ByteStreamCoder> coder_;
  // Set by the reader (under readState_) when it stopped early or failed.
  bool readIncomplete_ = false;
  std::optional<KLException> readFailure_;
  DispatchClock::duration startDelay_ = std::chrono::seconds(3);
  DispatchClock::duration stepDelay_ = std::chrono::seconds(2);
  uint64_t largeIndexThreshold_ = kLargeIndexThreshold;
  // Held while a batch is handed over too, so batches reach the queue in order.
  std::mutex changesLock_;
  std::vector<NameChange> gatheredChanges_;
};

// PackageDisplayNames: the controller of "displayname.index": an item's display name,
// kept only where it differs from its file name; lookups fall back to the archive's
// file names. Operations that reach the file-name index queue their work there.
class PackageDisplayNames : public PackageNames {
 public:
  static constexpr const char* kFileName = "displayname.index";

  explicit PackageDisplayNames(const std::shared_ptr<RepositoryPackage>& repository);
  PackageDisplayNames(const std::string& name, WBPathRef directory,
                      const std::weak_ptr<RepositoryPackage>& repository = {});

  // The file-name index: the archive's, or one set here (tools, tests).
  void setFileNames(const std::shared_ptr<PackageNames>& names) { fileNames_ = names; }
  std::shared_ptr<PackageNames> fileNames() const;

  std::optional<std::string> nameOfPackage(uint32_t package) override;
  std::vector<std::optional<std::string>> namesOfPackages(const std::vector<uint32_t>& packages) override;
  using PackageNames::addPackage;
  void addPackage(uint32_t package, const std::string& fileName, const std::optional<std::string>& displayName);
  void removePackage(uint32_t package) override;

 private:
  std::weak_ptr<PackageNames> fileNames_;
};

}  // namespace kavrell
