// FillMap: the controller of "fill.index", the free-space map of the data file. It keeps
// the holes of the data file in two balanced trees (by position, and by size in FIFO
// buckets of equal-length holes of 80 bytes or more), hands out space by best fit or at
// a given hole, merges neighbouring holes, tracks which holes still need their fill
// envelope, and writes those envelopes through the data file's package sink within a
// time budget (it is the sink's fill delegate while it does).
//
// Quarantine: space freed during the current action (makeHoleAt) is neither handed out
// nor covered by a fill envelope until the action reaches a consistent point, because
// the data file is changed in place and the records there are still the committed ones
// until the indexes are committed. A commit stores the quarantined holes with flags 3
// and then releases them into the trees; a later action fills and reuses them.
// The holes read from the file, and those released from quarantine, go straight in.
//
// Ownership and threads: made and owned by the archive package (shared_ptr); keeps the
// package weakly. No lock of its own: used by the thread that writes records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "repository/io/EnvelopeSink.h"
#include "repository/package/AATree.h"
#include "repository/package/FillMapRecords.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {

class PackageSink;

class FillMap : public RepositoryFileController, public EnvelopeSinkFillDelegate {
 public:
  static constexpr const char* kFileName = "fill.index";

  // Preparation-mode bits of the map's own field.
  static constexpr uint64_t kBuildRangeTree = 0x08;
  static constexpr uint64_t kBuildSizeTree = 0x10;
  static constexpr uint64_t kForceAppendUnlessScribble = 0x20;
  static constexpr uint64_t kStartHoleVerify = 0x40;

  // Fill writing: holes shorter than this are always zeroed without a delegate.
  static constexpr int64_t kSmallFillLength = 12288;
  static constexpr int64_t kLargeFillLength = 26214400;
  static constexpr int64_t kLargeFillTail = 5 * 1024 * 1024;
  static constexpr int64_t kDefaultFillTimeLimit = 600;
  static constexpr int64_t kMinimumFillTimeLimit = 20;
  static constexpr uint64_t kOverflowPendingLimit = 16384;

  // initInRepository:
  explicit FillMap(const std::shared_ptr<RepositoryPackage>& repository);
  // initWithName:inRepository: (also the form for a folder without a package: tools, tests).
  FillMap(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository = {});
  ~FillMap() override;

  // ---- Controller hooks ----
  void prepareWithMode(uint64_t mode) override;
  void willShutdownFinish(bool finishing) override;
  void commit() override;
  bool isEmpty() override { return fillCount_ == 0; }
  void disassembleHeader(ByteStreamReader& reader) override;
  void assembleHeader(ByteStreamWriter& writer) override;

  // ---- Allocation and freeing (signed byte counts; lengths are multiples of 8) ----
  int64_t allocateBestFit(int64_t length);
  // Takes the front of the hole starting exactly at the position (check canAllocateAt).
  void allocateAt(int64_t position, int64_t length);
  bool canAllocateAt(int64_t position, int64_t length);
  // Takes the bytes at the position out of the hole that holds them all, wherever in the
  // hole they start; the front of the hole stays a hole. Asserts when no hole holds them.
  void allocateInside(int64_t position, int64_t length);
  // The end of the hole that starts at or holds the position (quarantined holes not
  // included); the position itself when it lies in no hole.
  int64_t endOfHoleAt(int64_t position) const;
  // Frees space: it is quarantined until the next commit (see the class comment).
  void makeHoleAt(int64_t position, int64_t length, uint64_t flags);
  // Moves every quarantined hole into the trees (flags 3). Called by commit; the
  // package may call it at any other consistent point.
  void releaseQuarantine();
  // Enters a hole found in the data file while the map is rebuilt: straight into the
  // trees with the flags it was found with (a hole joined to a neighbour needs its fill
  // again), not quarantined, since nothing committed refers to its space.
  void addFoundHole(int64_t position, int64_t length, uint64_t flags);
  void addHoleToSizeTree(int64_t position, int64_t length);
  void removeHoleFromSizeTree(int64_t position, int64_t length);

  // ---- Queries ----
  int64_t totalFree();
  int64_t totalDirty();
  int64_t firstFreePosition();
  // Whether the byte at the position lies in a hole (quarantined holes included); false
  // when the map holds no range tree.
  bool isFreeAt(int64_t position) const;
  // The first run of allocated bytes at or after the position that is at least
  // `minimum` long: {location, length}; {end of data, 0} when there is none.
  FillMapRange rangeOfContiguousAllocation(int64_t minimum, int64_t position);
  const AATree* rangeTree() const { return rangeTree_.get(); }
  const AATree* sizeTree() const { return sizeTree_.get(); }
  // The holes in position order (quarantined ones not included).
  void forEachHole(const std::function<void(const EmptyRangeRecord&)>& block) const;
  // Holes freed in this action and not yet released: position -> length.
  const std::map<int64_t, int64_t>& quarantine() const { return quarantine_; }
  uint32_t fillCount() const { return fillCount_; }
  int64_t endOfKnownSpace() const { return endOfKnownSpace_; }
  void setEndOfKnownSpace(int64_t position) { endOfKnownSpace_ = position; }
  bool forceAppend() const { return forceAppend_; }
  void setForceAppend(bool on) { forceAppend_ = on; }
  uint64_t pendingHoleCount() const { return pendingHoleCount_; }

  // ---- Fill envelopes ----
  void writeFillEnvelopes();
  // Every fill written from now on zeroes its whole hole, whatever the time it takes:
  // for an action that must not leave old records readable in free space.
  void setZeroEveryFill(bool on) { zeroEveryFill_ = on; }
  bool zeroEveryFill() const { return zeroEveryFill_; }
  void writeOverflowFillEnvelopes();
  bool suggestQuickFillForSink(EnvelopeSink& sink, double remaining) override;

  // The sink fill envelopes are written through; by default the data file's package
  // sink, found through the package.
  void setPackageSink(const std::shared_ptr<PackageSink>& sink) { packageSink_ = sink; }
  std::shared_ptr<PackageSink> packageSink() const;

  // ---- Maintenance ----
  // endOfKnownSpace = the data file's end (when the data file is open).
  void sync();
  void mendWithRefill(bool refill);
  void readHoles();
  void writeHoles();
  void resetHoleVerify();
  void verifyNextHoleAt(int64_t position, int64_t length);

  void createRangeTree();
  void createSizeTree();

  // Seconds on a monotonic clock; tests may replace it (null restores the real one).
  using Clock = std::function<double()>;
  void setClockForTesting(Clock clock) { clock_ = std::move(clock); }

 private:
  void plugPosition(int64_t position, int64_t length, EmptyRangeRecord* hole, BucketRecord* bucket);
  // The freeing algorithm proper, on the trees.
  void insertHole(int64_t position, int64_t length, uint64_t flags);
  EmptyRangeRecord* holeAt(int64_t position) const;
  BucketRecord* bucketOfSize(int64_t size) const;
  void quarantineHole(int64_t position, int64_t length);
  bool dataFileEnd(int64_t& end) const;
  std::shared_ptr<PackageSink> fillSink() const;
  bool cancelled() const;
  double now() const;
  int64_t fillTimeLimit() const;
  bool writeFill(PackageSink& sink, const EmptyRangeRecord& hole, bool quick, EnvelopeSinkFillDelegate* delegate);
  void checkRecordAgainstPrevious(const EmptyRangeRecord& record, const EmptyRangeRecord* previous,
                                  int64_t filePosition, int64_t dataEnd, bool haveDataEnd);
  KLException indexException(const std::string& reason, int64_t filePosition) const;
  uint64_t storedFlags(const EmptyRangeRecord& hole) const;

  std::unique_ptr<AATree> rangeTree_;
  std::unique_ptr<AATree> sizeTree_;
  std::unique_ptr<AATreeCursor> bestFitTraversal_;
  std::unique_ptr<AATreeCursor> makeHoleTraversal_;
  std::unique_ptr<AATreeCursor> verifyTraversal_;
  const EmptyRangeRecord* nextExpectedRange_ = nullptr;
  std::map<int64_t, int64_t> quarantine_;
  std::weak_ptr<PackageSink> packageSink_;
  bool zeroEveryFill_ = false;
  uint64_t pendingHoleCount_ = 0;
  int64_t endOfKnownSpace_ = 0;
  bool forceAppend_ = false;
  double fillStartTime_ = 0;
  double fillDeadlineTime_ = 0;
  double fillEstimateStart_ = 0;
  uint32_t fillCount_ = 0;
  int64_t totalFree_ = 0;  // 0: to be recomputed
  Clock clock_;
};

}  // namespace kavrell
