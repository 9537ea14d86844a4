/*
 * Tracks the free ranges of the repository's data file and gives space out from them. The range
 * tree holds holes by position; the size tree lists positions by hole length for best-fit
 * searches, and both must change together. Space freed during an action waits in a quarantine
 * until commit() has written the map, and only then becomes allocatable. On a finishing shutdown
 * the holes get their fill envelopes, zeroed within a time budget. Opening an existing map reads
 * the holes back and checks them against the header and the data file.
 */
#include "repository/package/FillMap.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "status/CommandStatus.h"
#include "foundation/ByteOrder.h"
#include "foundation/WBUserPreferences.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kFillTimeLimitKey = "KLFillTimeLimit";
constexpr size_t kRecordsPerChunk = 4096;

// Lookups need just the position, so the other fields of the key keep their defaults.
EmptyRangeRecord rangeKey(int64_t position) {
  EmptyRangeRecord key;
  key.position = position;
  return key;
}

BucketRecord bucketKey(int64_t size) {
  BucketRecord key;
  key.size = size;
  return key;
}

EmptyRangeRecord* asHole(void* item) { return static_cast<EmptyRangeRecord*>(item); }
BucketRecord* asBucket(void* item) { return static_cast<BucketRecord*>(item); }

}  // namespace

FillMap::FillMap(const std::shared_ptr<RepositoryPackage>& repository)
    : FillMap(kFileName, repository->packageDirectoryPath(), repository) {}

// The directory is moved into the base class, and the repository is held weakly, so methods that
// need it must cope with its being gone.
FillMap::FillMap(const std::string& name, WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(name, std::move(directory), repository) {
  // The file is always written whole at commit.
  scribbleController()->setNoCopy(true);
}

FillMap::~FillMap() = default;

// ---- Controller hooks ----

void FillMap::prepareWithMode(uint64_t mode) {
  RepositoryFileController::prepareWithMode(mode);
  sync();
  // Allocation then goes to the end of the file and leaves holes alone, unless the whole package
  // allows scribbling. A repository that is already gone also forces appending.
  if (mode & kForceAppendUnlessScribble) {
    auto package = repository();
    forceAppend_ = !(package && package->allScribble());
  }
  // The trees have to exist before the holes are read, since insertHole drops a hole when there is
  // no range tree and skips the size tree when that is absent.
  if (mode & kBuildRangeTree) createRangeTree();
  if (mode & kBuildSizeTree) createSizeTree();
  // The low three bits choose how the file is opened: 2, 4 and 6 use an existing file, so its
  // holes are loaded; with other values the map starts empty.
  uint64_t low = mode & 7;
  bool opensExisting = low == 2 || low == 4 || low == 6;
  if (opensExisting && rangeTree_ && open()) readHoles();
  // Comes after reading, because the verification walk starts at the first hole then in the tree.
  if (mode & kStartHoleVerify) resetHoleVerify();
  setDirty((mode & 0x04) != 0);
}

void FillMap::willShutdownFinish(bool finishing) {
  // The base class goes last, so the holes' new flags are set before it finishes the shutdown.
  if (finishing) writeFillEnvelopes();
  RepositoryFileController::willShutdownFinish(finishing);
}

// Writes the holes, lets the base class commit, then releases the quarantine. Releasing first
// would let an allocation overwrite space that the last committed state may still use; if the base
// commit throws, the quarantine stays as it is.
void FillMap::commit() {
  if (rangeTree_ && writable()) writeHoles();
  RepositoryFileController::commit();
  // The holes freed in this action are now on record with flags 3: from here on they
  // are ordinary free space that needs a fill.
  releaseQuarantine();
}

// Reads the hole count and the free total in the order assembleHeader writes them. readHoles later
// checks both against the records.
void FillMap::disassembleHeader(ByteStreamReader& reader) {
  RepositoryFileController::disassembleHeader(reader);
  fillCount_ = reader.readUInt32();
  totalFree_ = int64_t(reader.readUInt64());
}

void FillMap::assembleHeader(ByteStreamWriter& writer) {
  RepositoryFileController::assembleHeader(writer);
  writer.writeUInt32(fillCount_);
  writer.writeUInt64(uint64_t(totalFree_));
}

// ---- Trees ----

void FillMap::createRangeTree() {
  if (!rangeTree_) {
    // The tree stores its own heap copy of each inserted record and frees it on erase. Pointers
    // from a lookup therefore stay usable until that record is erased, and changes made through
    // them alter the tree's record.
    rangeTree_ = AATree::create(
        [](const void* item, const void* key) {
          return compareEmptyRangeRecords(*static_cast<const EmptyRangeRecord*>(item),
                                          *static_cast<const EmptyRangeRecord*>(key));
        },
        [](const void* item) -> void* {
          return std::make_unique<EmptyRangeRecord>(*static_cast<const EmptyRangeRecord*>(item)).release();
        },
        [](void* item) { std::unique_ptr<EmptyRangeRecord> drop(asHole(item)); });
  }
  // The cursors are needed by either tree, so whichever is created first makes them.
  if (!makeHoleTraversal_) makeHoleTraversal_ = AATreeCursor::create();
  if (!bestFitTraversal_) bestFitTraversal_ = AATreeCursor::create();
}

void FillMap::createSizeTree() {
  if (!sizeTree_) {
    sizeTree_ = AATree::create(
        [](const void* item, const void* key) {
          return compareBucketRecords(*static_cast<const BucketRecord*>(item), *static_cast<const BucketRecord*>(key));
        },
        [](const void* item) -> void* {
          return std::make_unique<BucketRecord>(*static_cast<const BucketRecord*>(item)).release();
        },
        [](void* item) { std::unique_ptr<BucketRecord> drop(asBucket(item)); });
  }
  if (!makeHoleTraversal_) makeHoleTraversal_ = AATreeCursor::create();
  if (!bestFitTraversal_) bestFitTraversal_ = AATreeCursor::create();
}

EmptyRangeRecord* FillMap::holeAt(int64_t position) const {
  if (!rangeTree_) return nullptr;
  EmptyRangeRecord key = rangeKey(position);
  return asHole(rangeTree_->find(&key));
}

// Answers for quarantined space as well as for holes, although the quarantined part cannot be
// allocated yet.
bool FillMap::isFreeAt(int64_t position) const {
  if (!rangeTree_) return false;
  EmptyRangeRecord key = rangeKey(position);
  auto cursor = AATreeCursor::create();
  const auto* before = asHole(cursor->seekAtOrBefore(*rangeTree_, &key));
  if (before && before->position <= position && before->end() > position) return true;
  // upper_bound gives the first range after the position, so the one before it is the only range
  // that could contain it.
  auto next = quarantine_.upper_bound(position);
  return next != quarantine_.begin() && std::prev(next)->first + std::prev(next)->second > position;
}

BucketRecord* FillMap::bucketOfSize(int64_t size) const {
  if (!sizeTree_) return nullptr;
  BucketRecord key = bucketKey(size);
  return asBucket(sizeTree_->find(&key));
}

void FillMap::addHoleToSizeTree(int64_t position, int64_t length) {
  // Holes below the smallest bucketed size stay out of the size tree. Best fit never offers them,
  // but allocateAt and allocateInside can still use them.
  if (!sizeTree_ || length < kSmallestBucketedHole) return;
  BucketRecord* bucket = bucketOfSize(length);
  if (!bucket) {
    BucketRecord fresh = bucketKey(length);
    sizeTree_->insert(&fresh);
    // insert stored a copy, so the bucket has to be looked up again before a position is added to
    // it.
    bucket = bucketOfSize(length);
  }
  bucket->positions.push_back(position);
}

// Must be called with the length the hole was filed under, thus before setLength changes it. A
// missing bucket means that the two trees disagree and raises an assertion; a position missing
// from its bucket is tolerated.
void FillMap::removeHoleFromSizeTree(int64_t position, int64_t length) {
  if (!sizeTree_ || length < kSmallestBucketedHole) return;
  BucketRecord* bucket = bucketOfSize(length);
  if (!bucket) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "%s could not find bucket corresponding to hole at %lld[%ld]",
                  __func__, (long long)position, (long)length);
  }
  auto found = std::find(bucket->positions.begin(), bucket->positions.end(), position);
  if (found != bucket->positions.end()) bucket->positions.erase(found);
  // Buckets without positions are removed so that a best-fit search does not stop at one.
  if (bucket->empty()) {
    BucketRecord key = bucketKey(length);
    sizeTree_->erase(&key);
  }
}

// ---- Allocation ----

int64_t FillMap::allocateBestFit(int64_t length) {
  if (!forceAppend_ && sizeTree_ && rangeTree_) {
    BucketRecord key = bucketKey(length);
    BucketRecord* bucket = asBucket(bestFitTraversal_->seekAtOrAfter(*sizeTree_, &key));
    if (bucket && !bucket->empty()) {
      int64_t position = bucket->positions.front();
      // plugPosition expects the position to be out of its bucket already, as it files just the
      // remainder.
      bucket->positions.pop_front();
      plugPosition(position, length, nullptr, bucket);
      return position;
    }
  }
  int64_t position = endOfKnownSpace_;
  endOfKnownSpace_ += length;
  return position;
}

// Succeeds only when a hole starts exactly at the position; space in the middle of a hole is the
// business of allocateInside.
bool FillMap::canAllocateAt(int64_t position, int64_t length) {
  EmptyRangeRecord* hole = holeAt(position);
  return hole && hole->length() >= length;
}

void FillMap::allocateAt(int64_t position, int64_t length) {
  EmptyRangeRecord* hole = holeAt(position);
  if (!hole) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "%s found no hole at %lld[%ld]", "allocateAt",
                  (long long)position, (long)length);
  }
  // Small holes have no bucket, so a null pointer is the normal case for them.
  BucketRecord* bucket = nullptr;
  if (sizeTree_ && hole->length() >= kSmallestBucketedHole) {
    bucket = bucketOfSize(hole->length());
    if (!bucket) {
      KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__,
                    "%s could not find bucket corresponding to hole at %lld[%ld]", "allocateAt", (long long)position,
                    (long)length);
    }
    auto found = std::find(bucket->positions.begin(), bucket->positions.end(), position);
    if (found != bucket->positions.end()) bucket->positions.erase(found);
  }
  plugPosition(position, length, hole, bucket);
}

// Allocates from the middle of a hole by splitting it. With a hole at 4096 of length 1024, taking
// 256 bytes at 4352 leaves holes at 4096 with length 256 and at 4608 with length 768.
void FillMap::allocateInside(int64_t position, int64_t length) {
  EmptyRangeRecord key = rangeKey(position);
  AATreeCursor cursor;
  EmptyRangeRecord* hole = rangeTree_ ? asHole(cursor.seekAtOrBefore(*rangeTree_, &key)) : nullptr;
  if (!hole || hole->end() < position + length) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "%s found no hole holding %lld[%ld]", "allocateInside",
                  (long long)position, (long)length);
  }
  // With nothing in front to keep, this is an ordinary allocation from the start of a hole.
  if (hole->position == position) {
    allocateAt(position, length);
    return;
  }
  // The front stays a hole of its own; the rest is a hole that the allocation takes from
  // the front at once, so no two holes ever touch.
  const int64_t start = hole->position;
  // Start, end and flags are saved first because shortening the hole overwrites its length and
  // flags.
  const int64_t end = hole->end();
  const uint64_t flags = hole->flags();
  removeHoleFromSizeTree(start, hole->length());
  // A clean hole is already zeroed, so its shorter front needs just a new envelope; other holes
  // still need both.
  const uint64_t frontFlags = flags == kHoleClean ? kHoleNeedsFill : kHoleNeedsFillAndZero;
  if (frontFlags != flags) ++pendingHoleCount_;
  hole->setLength(position - start, frontFlags);
  addHoleToSizeTree(start, position - start);
  totalFree_ = 0;
  setDirty(true);
  // The front ends at the allocation and not at this position, so insertHole finds no neighbour
  // there and keeps the two holes apart.
  if (position + length < end) insertHole(position + length, end - position - length, kHoleNeedsFillAndZero);
}

// Returns the position itself when it lies in no hole. Quarantined space is not considered and so
// counts as in use.
int64_t FillMap::endOfHoleAt(int64_t position) const {
  if (!rangeTree_) return position;
  EmptyRangeRecord key = rangeKey(position);
  AATreeCursor cursor;
  const auto* hole = asHole(cursor.seekAtOrBefore(*rangeTree_, &key));
  if (hole && hole->position <= position && hole->end() > position) return hole->end();
  return position;
}

// Takes the front of a hole for both allocateBestFit and allocateAt. The caller has already
// removed the position from its bucket; this removes the bucket if that emptied it, and erases or
// shrinks the hole.
void FillMap::plugPosition(int64_t position, int64_t length, EmptyRangeRecord* hole, BucketRecord* bucket) {
  if (!hole) hole = holeAt(position);
  if (!hole) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "position does not exist in range map");
  }
  int64_t holeLength = hole->length();
  if (length > holeLength) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "allocation of %ld bytes at %lld exceeds hole of %ld",
                  (long)length, (long long)position, (long)holeLength);
  }
  if (bucket && bucket->empty()) {
    // The size is copied into a separate key because erasing destroys the bucket it came from.
    BucketRecord key = bucketKey(bucket->size);
    sizeTree_->erase(&key);
  }
  setDirty(true);
  totalFree_ = 0;
  if (length == holeLength) {
    EmptyRangeRecord key = rangeKey(position);
    rangeTree_->erase(&key);
    return;
  }
  // The allocation takes the front of the hole; the rest needs a fill envelope.
  uint64_t oldFlags = hole->flags();
  uint64_t newFlags = oldFlags == kHoleClean ? kHoleNeedsFill : kHoleNeedsFillAndZero;
  if (newFlags != oldFlags) ++pendingHoleCount_;
  // Changing the key in place keeps the tree in order, since the new start still lies within the
  // old hole. Taking 96 bytes from a hole at 4096 of length 256 leaves one at 4192 of length 160.
  hole->position = position + length;
  hole->setLength(holeLength - length, newFlags);
  addHoleToSizeTree(hole->position, hole->length());
}

// ---- Freeing ----

void FillMap::makeHoleAt(int64_t position, int64_t length, uint64_t flags) {
  (void)flags;  // released holes always need a fill and zeroing (flags 3)
  // Zero marks the cached total as stale; totalFree() adds it up again when next asked.
  totalFree_ = 0;
  // Without a range tree there is nowhere to record free space, so the call ends here.
  if (!rangeTree_) return;
  quarantineHole(position, length);
  setDirty(true);
}

// Checks freed space and joins it to neighbours in the quarantine. Positions and lengths must be
// multiples of 8, which leaves the low bits of a length word for the flags.
void FillMap::quarantineHole(int64_t position, int64_t length) {
  int64_t end = position + length;
  if (length <= 0 || (position & 7) != 0 || (length & 7) != 0) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "invalid hole at %lld[%ld]", (long long)position,
                  (long)length);
  }
  // Freeing space that is already free would hand it out twice later.
  EmptyRangeRecord key = rangeKey(position);
  auto* before = asHole(makeHoleTraversal_->seekAtOrBefore(*rangeTree_, &key));
  auto* after = asHole(makeHoleTraversal_->seekAtOrAfter(*rangeTree_, &key));
  // The quarantine is keyed by start, so overlap can come from just two entries: the first one at
  // or after the position and the one before that.
  auto next = quarantine_.lower_bound(position);
  bool overlaps = (before && before->end() > position) || (after && after->position < end) ||
                  (next != quarantine_.end() && next->first < end) ||
                  (next != quarantine_.begin() && std::prev(next)->first + std::prev(next)->second > position);
  if (overlaps) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "space at %lld[%ld] is already free", (long long)position,
                  (long)length);
  }
  // The following range is joined first, and its length is included when the previous range is
  // extended. Freeing 96[32] between 64[32] and 128[32] leaves the single entry 64[96].
  if (next != quarantine_.end() && next->first == end) {
    length += next->second;
    next = quarantine_.erase(next);
  }
  if (next != quarantine_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == position) {
      previous->second += length;
      return;
    }
  }
  quarantine_.emplace(position, length);
}

void FillMap::releaseQuarantine() {
  auto holes = std::move(quarantine_);
  // A moved-from map has no guaranteed content, so it is cleared explicitly before new ranges
  // arrive.
  quarantine_.clear();
  for (const auto& [position, length] : holes) insertHole(position, length, kHoleNeedsFillAndZero);
}

// Unlike makeHoleAt, this skips the quarantine and keeps the given flags, so the space is
// allocatable at once.
void FillMap::addFoundHole(int64_t position, int64_t length, uint64_t flags) {
  insertHole(position, length, flags & kHoleFlagsMask);
  setDirty(true);
}

// Puts a hole into both trees and merges it with the holes that touch it. A merged hole needs its
// fill and zeroing whatever its parts needed, because the old envelopes no longer match its
// extent; the given flags survive only when nothing is merged.
void FillMap::insertHole(int64_t position, int64_t length, uint64_t flags) {
  totalFree_ = 0;
  if (!rangeTree_) return;
  int64_t end = position + length;
  EmptyRangeRecord key = rangeKey(position);
  auto* before = asHole(makeHoleTraversal_->seekAtOrBefore(*rangeTree_, &key));
  auto* following = asHole(makeHoleTraversal_->seekAtOrAfter(*rangeTree_, &key));
  if ((before && before->end() > position) || (following && following->position < end)) {
    KLThrowAssert(__func__, "FillMap", __FILE__, __LINE__, "hole at %lld[%ld] overlaps free space",
                  (long long)position, (long)length);
  }
  // Past the overlap check, a neighbour matters only if it touches the new range exactly.
  if (before && before->end() != position) before = nullptr;
  EmptyRangeRecord* after = (following && following->position == end) ? following : nullptr;

  EmptyRangeRecord* result = nullptr;
  if (before && after) {
    // Saved because the following hole is erased before the work is finished. Adding 64[32]
    // between 0[64] and 96[160] gives 0[256].
    int64_t afterLength = after->length();
    removeHoleFromSizeTree(before->position, before->length());
    removeHoleFromSizeTree(after->position, afterLength);
    before->setLength(before->length() + length + afterLength, kHoleNeedsFillAndZero);
    EmptyRangeRecord afterKey = rangeKey(end);
    rangeTree_->erase(&afterKey);
    result = before;
  } else if (before) {
    removeHoleFromSizeTree(before->position, before->length());
    before->setLength(before->length() + length, kHoleNeedsFillAndZero);
    result = before;
  } else if (after) {
    // Moving the start back keeps the order: nothing lies between position and end.
    removeHoleFromSizeTree(after->position, after->length());
    after->position = position;
    after->setLength(after->length() + length, kHoleNeedsFillAndZero);
    result = after;
  } else {
    EmptyRangeRecord fresh;
    fresh.position = position;
    fresh.setLength(length, flags);
    rangeTree_->insert(&fresh);
    // The local record is not the one in the tree, so the stored copy is fetched for the common
    // step below.
    result = holeAt(position);
  }
  addHoleToSizeTree(result->position, result->length());
  ++pendingHoleCount_;
}

// ---- Queries ----

void FillMap::forEachHole(const std::function<void(const EmptyRangeRecord&)>& block) const {
  if (!rangeTree_) return;
  AATreeCursor cursor;
  for (void* item = cursor.first(*rangeTree_); item; item = cursor.next()) block(*asHole(item));
}

// Sums holes and quarantined space and caches the result until it is reset to 0. If nothing is
// free the sum is 0 as well, so it is then added up on each call.
int64_t FillMap::totalFree() {
  if (totalFree_ == 0) {
    int64_t sum = 0;
    forEachHole([&](const EmptyRangeRecord& hole) { sum += hole.length(); });
    for (const auto& entry : quarantine_) sum += entry.second;
    totalFree_ = sum;
  }
  return totalFree_;
}

// Never cached, because fills change the flags of a hole without touching the cached total.
// Quarantined space counts as dirty throughout.
int64_t FillMap::totalDirty() {
  int64_t sum = 0;
  forEachHole([&](const EmptyRangeRecord& hole) {
    if (hole.flags() != kHoleClean) sum += hole.length();
  });
  for (const auto& entry : quarantine_) sum += entry.second;
  return sum;
}

int64_t FillMap::firstFreePosition() {
  if (rangeTree_) {
    AATreeCursor cursor;
    if (auto* hole = asHole(cursor.first(*rangeTree_))) return hole->position;
  }
  // With no holes, the next free byte is the one that an appending allocation would take.
  return endOfKnownSpace_;
}

// Finds the first stretch between holes, from position on, that has at least minimum bytes. With
// holes 64[64] and 512[64], a search from 0 for 100 bytes passes over the 64 bytes in front and
// returns 128 with length 384. If nothing is long enough, the length is 0.
FillMapRange FillMap::rangeOfContiguousAllocation(int64_t minimum, int64_t position) {
  int64_t run = position;
  if (rangeTree_) {
    AATreeCursor cursor;
    EmptyRangeRecord key = rangeKey(position);
    for (void* item = cursor.seekAtOrAfter(*rangeTree_, &key); item; item = cursor.next()) {
      const EmptyRangeRecord& hole = *asHole(item);
      if (hole.position >= run + minimum) return {run, hole.position - run};
      run = hole.end();
    }
  }
  int64_t end = endOfKnownSpace_;
  // The result can be ignored: without an open data file, end keeps the known space set on the
  // line above.
  dataFileEnd(end);
  if (end >= run + minimum) return {run, end - run};
  return {end, 0};
}

// ---- The data file ----

bool FillMap::dataFileEnd(int64_t& end) const {
  auto package = repository();
  if (!package) return false;
  // The first open controller that is not an index stands for the data file, and its end of file
  // is the end of the data.
  for (const auto& controller : package->fileControllers()) {
    if (controller && !controller->isIndex() && controller->open()) {
      end = int64_t(controller->content()->eof());
      return true;
    }
  }
  return false;
}

// Resets the append position to the real end of the data file; if no data file is open, the old
// value stays.
void FillMap::sync() {
  int64_t end = 0;
  if (dataFileEnd(end)) endOfKnownSpace_ = end;
}

void FillMap::mendWithRefill(bool refill) {
  if (refill && rangeTree_) {
    AATreeCursor cursor;
    // Only flags change here, not positions or lengths, so neither tree needs reordering.
    for (void* item = cursor.first(*rangeTree_); item; item = cursor.next()) asHole(item)->setFlags(kHoleNeedsFillAndZero);
    pendingHoleCount_ += rangeTree_->size();
    setDirty(true);
  }
  sync();
}

std::shared_ptr<PackageSink> FillMap::packageSink() const { return fillSink(); }

std::shared_ptr<PackageSink> FillMap::fillSink() const {
  // A sink set directly takes precedence over the store's. Both may be missing, so callers have to
  // handle null.
  if (auto sink = packageSink_.lock()) return sink;
  auto package = repository();
  auto store = package ? package->packageStore() : nullptr;
  return store ? store->packageSink() : nullptr;
}

bool FillMap::cancelled() const {
  auto delegate = processDelegate();
  return delegate && delegate->canceled();
}

// Seconds from the replaceable clock if one is set, otherwise from the steady clock, which does
// not jump when the system time is changed.
double FillMap::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t FillMap::fillTimeLimit() const {
  return WBUserPreferences::sharedPreferences()->integerForKey(kFillTimeLimitKey, kHelperDomain, kDefaultFillTimeLimit,
                                                               kMinimumFillTimeLimit,
                                                               std::numeric_limits<int32_t>::max());
}

// ---- Fill envelopes ----

bool FillMap::writeFill(PackageSink& sink, const EmptyRangeRecord& hole, bool quick,
                        EnvelopeSinkFillDelegate* delegate) {
  return sink.writeFillAt(uint64_t(hole.position), uint64_t(hole.length()), quick, delegate);
}

// Gives each hole that is not clean its envelope, in order of position. Bodies are zeroed while
// time lasts; after the limit or a cancellation the rest get quick fills, and holes already quick
// filled are left as they are.
void FillMap::writeFillEnvelopes() {
  auto sink = fillSink();
  if (!rangeTree_ || !sink) return;
  double limit = double(fillTimeLimit());
  double start = now();
  int64_t remaining = 0;
  forEachHole([&](const EmptyRangeRecord& hole) {
    // The clean holes skipped below are left out of this sum too, so remaining always covers
    // exactly the work still ahead.
    if (hole.flags() != kHoleClean) remaining += hole.length();
  });
  bool quick = false;
  AATreeCursor cursor;
  for (void* item = cursor.first(*rangeTree_); item; item = cursor.next()) {
    EmptyRangeRecord& hole = *asHole(item);
    uint64_t flags = hole.flags();
    if (flags == kHoleClean) continue;
    uint64_t mode = flags;
    // Holes with a quick fill get another chance to be zeroed as long as the pass has not turned
    // quick.
    if (flags == kHoleQuickFilled || flags > kHoleNeedsFillAndZero) mode = quick ? kHoleQuickFilled : kHoleNeedsFillAndZero;
    int64_t length = hole.length();
    // The flags change only once the envelope is on disk, so a failed write leaves the
    // hole marked as still needing its fill.
    if (mode == kHoleNeedsFill) {
      // This state arises when a clean hole is shortened: the body is zero already, so a quick
      // envelope is enough to make it clean.
      writeFill(*sink, hole, true, nullptr);
      hole.setFlags(kHoleClean);
    } else if (mode == kHoleQuickFilled) {
      hole.setFlags(kHoleQuickFilled);
    } else {
      bool zeroed;
      if (quick) {
        zeroed = writeFill(*sink, hole, true, nullptr);
      } else if (length < kSmallFillLength) {
        zeroed = writeFill(*sink, hole, false, nullptr);
      } else {
        double t = now();
        fillStartTime_ = t;
        // Zeroing every fill overrides both the time limit and a cancellation.
        if (!zeroEveryFill_ && (t >= start + limit || cancelled())) {
          // Stays set for the rest of the loop, so the holes that follow take the quick path as
          // well.
          quick = true;
          zeroed = writeFill(*sink, hole, true, nullptr);
        } else {
          double share = remaining > 0 ? double(length) / double(remaining) : 1.0;
          // Each hole gets a share of the time left according to its size, plus six seconds. With
          // a limit of 60, 10 seconds used and a hole that is half of the remaining bytes, the
          // deadline is 50 * 0.5 + 10 + 6 = 41 seconds after the start.
          fillDeadlineTime_ = (start + limit - t) * share + t + 6.0;
          // The fraction still unwritten at which speed is first judged: after 15 percent of an
          // ordinary hole, or after kLargeFillTail bytes of a very large one.
          fillEstimateStart_ = length > kLargeFillLength ? double(length - kLargeFillTail) / double(length) : 0.85;
          // Without a delegate nothing can suggest switching to a quick fill midway.
          zeroed = writeFill(*sink, hole, false, zeroEveryFill_ ? nullptr : this);
        }
      }
      hole.setFlags(zeroed ? kHoleClean : kHoleQuickFilled);
    }
    remaining -= length;
  }
}

// Advises the sink to stop zeroing when the deadline has passed or the work lags behind it. With a
// start at 10 and a deadline at 41, at second 20 about 32 percent should be done, so more than 68
// percent remaining is too slow. A cancellation counts at any point, even before the estimate
// begins.
bool FillMap::suggestQuickFillForSink(EnvelopeSink& sink, double remaining) {
  (void)sink;
  if (remaining <= fillEstimateStart_) {
    double t = now();
    if (t >= fillDeadlineTime_) return true;
    double span = fillDeadlineTime_ - fillStartTime_;
    if (span > 0 && remaining > 1.0 - (t - fillStartTime_) / span) return true;
  }
  return cancelled();
}

// Limits how many unfilled holes pile up between shutdowns. Once the pending count passes the
// limit, holes beyond the first ones by position get a quick fill now; the first ones are left for
// the shutdown pass.
void FillMap::writeOverflowFillEnvelopes() {
  auto sink = fillSink();
  if (pendingHoleCount_ <= kOverflowPendingLimit || !rangeTree_ || !sink) return;
  std::shared_ptr<CommandStatus> status;
  auto delegate = processDelegate();
  auto monitor = delegate ? delegate->statusMonitor() : nullptr;
  status = CommandStatus::make(monitor, "Erasing free space");

  uint64_t holeCount = rangeTree_->size();
  uint64_t index = 0;
  uint64_t count = 0;
  bool started = false;
  AATreeCursor cursor;
  for (void* item = cursor.first(*rangeTree_); item; item = cursor.next(), ++index) {
    EmptyRangeRecord& hole = *asHole(item);
    if ((hole.flags() & kHoleNeedsFill) == 0) continue;
    // Holes of 8192 bytes or more count double towards the limit.
    count += hole.length() >= 8192 ? 2 : 1;
    if (count <= kOverflowPendingLimit) continue;
    if (!started) {
      // Progress starts at the first hole that is really written, so the skipped ones do not show
      // as finished work.
      status->setProgressMinMax(index, holeCount);
      started = true;
    }
    status->setProgressUnsignedInteger(index);
    bool zeroed = writeFill(*sink, hole, true, nullptr);
    hole.setFlags(zeroed ? kHoleClean : kHoleQuickFilled);
  }
  // The count starts over, so the next pass waits until the limit is exceeded by newly counted
  // holes.
  pendingHoleCount_ = 0;
}

// ---- Reading and writing the file ----

KLException FillMap::indexException(const std::string& reason, int64_t filePosition) const {
  KLException e(KLException::Data, reason);
  e.setClass(className()).setFilePosition(uint64_t(filePosition)).setFlag(".IndexBad");
  if (content()) e.setStrPath(content()->path());
  return e;
}

void FillMap::checkRecordAgainstPrevious(const EmptyRangeRecord& record, const EmptyRangeRecord* previous,
                                         int64_t filePosition, int64_t dataEnd, bool haveDataEnd) {
  uint64_t flags = record.flags();
  // A hole that needs just its envelope is not accepted, because storedFlags never writes that
  // state.
  bool flagsKnown = flags == kHoleClean || flags == kHoleQuickFilled || flags == kHoleNeedsFillAndZero;
  if (record.length() <= 0 || record.position < 0 || (record.position & 7) != 0 || !flagsKnown) {
    throw indexException("bad hole record in fill map file", filePosition)
        .setLongLongDetail(record.position, "Position")
        .setLongLongDetail(int64_t(record.lengthWord), "RangeLength");
  }
  // Holes never overlap and are stored in ascending order; anything else is damage.
  if (previous && record.position < previous->end()) {
    throw indexException("hole records out of order in fill map file", filePosition)
        .setLongLongDetail(record.position, "Position")
        .setExpected(PlistValue((long long)previous->end()));
  }
  if (haveDataEnd && record.end() > dataEnd) {
    throw indexException("hole record beyond end of data file", filePosition)
        .setLongLongDetail(record.end(), "RangeEnd")
        .setExpected(PlistValue((long long)dataEnd));
  }
}

// Loads the stored holes into the trees. The file size must match the header count exactly, each
// record is checked before it is inserted, and the lengths must add up to the header total.
void FillMap::readHoles() {
  beginReading();
  const WBFileContentRef& file = content();
  int64_t start = positionOfContent();
  int64_t fileEnd = int64_t(file->eof());
  // Widened to 64 bits before multiplying, so a large count from the header cannot overflow.
  int64_t expectedEnd = start + int64_t(fillCount_) * int64_t(kFillMapRecordLength);
  if (fileEnd > expectedEnd) {
    throw indexException("extraneous hole records in fill map file", expectedEnd)
        .setExpected(PlistValue((long long)fileEnd));
  }
  if (fileEnd < expectedEnd) {
    throw indexException("cannot read fill map record", fileEnd).setExpected(PlistValue((long long)expectedEnd));
  }
  // Saved now because each insertHole call resets totalFree_ to 0.
  int64_t headerTotal = totalFree_;
  int64_t dataEnd = 0;
  bool haveDataEnd = dataFileEnd(dataEnd);

  std::vector<uint8_t> chunk;
  EmptyRangeRecord previous;
  bool havePrevious = false;
  int64_t sum = 0;
  uint32_t left = fillCount_;
  int64_t position = start;
  while (left > 0) {
    // Reading in chunks bounds the buffer whatever the count says: 10000 records are read as 4096,
    // 4096 and 1808.
    size_t records = std::min<size_t>(left, kRecordsPerChunk);
    chunk.resize(records * kFillMapRecordLength);
    size_t got = file->readAtPosition(uint64_t(position), chunk.data(), chunk.size(), "cannot read fill map record");
    if (got != chunk.size()) {
      throw indexException("cannot read fill map record", position + int64_t(got));
    }
    for (size_t i = 0; i < records; ++i) {
      const uint8_t* bytes = chunk.data() + i * kFillMapRecordLength;
      EmptyRangeRecord record;
      record.position = int64_t(loadBigEndian64(bytes));
      record.lengthWord = loadBigEndian64(bytes + 8);
      int64_t recordPosition = position + int64_t(i * kFillMapRecordLength);
      checkRecordAgainstPrevious(record, havePrevious ? &previous : nullptr, recordPosition, dataEnd, haveDataEnd);
      insertHole(record.position, record.length(), record.flags());
      sum += record.length();
      // Compared with the record as stored and not with the tree, where touching holes may already
      // have been merged.
      previous = record;
      havePrevious = true;
    }
    position += int64_t(chunk.size());
    left -= uint32_t(records);
  }
  if (sum != headerTotal) {
    throw indexException("fill map free space total does not match its holes", position)
        .setLongLongDetail(sum, "Total")
        .setExpected(PlistValue((long long)headerTotal));
  }
  totalFree_ = sum;
  // insertHole counted each loaded hole, but holes read from the file are not new work for the
  // overflow pass.
  pendingHoleCount_ = 0;
}

uint64_t FillMap::storedFlags(const EmptyRangeRecord& hole) const {
  // Only bit 0 is kept for ordinary holes; a hole still waiting for its fill is kept as
  // one whose body needs zeroing, so the next action writes its envelope.
  return hole.flags() == kHoleClean ? kHoleClean : kHoleQuickFilled;
}

// Writes holes and quarantined ranges as one list in ascending order, the order readHoles insists
// on. Quarantined space is recorded as free although it cannot be allocated in memory until the
// commit is through.
void FillMap::writeHoles() {
  std::vector<EmptyRangeRecord> records;
  records.reserve(size_t(rangeTree_->size()) + quarantine_.size());
  auto quarantined = quarantine_.begin();
  // Emits the quarantined ranges that start before the next hole. As the iterator is shared
  // between calls, the two sorted sequences merge in a single pass.
  auto emitQuarantineBefore = [&](int64_t limit) {
    for (; quarantined != quarantine_.end() && quarantined->first < limit; ++quarantined) {
      EmptyRangeRecord record;
      record.position = quarantined->first;
      record.setLength(quarantined->second, kHoleNeedsFillAndZero);
      records.push_back(record);
    }
  };
  forEachHole([&](const EmptyRangeRecord& hole) {
    emitQuarantineBefore(hole.position);
    EmptyRangeRecord record = hole;
    record.setFlags(storedFlags(hole));
    records.push_back(record);
  });
  // Flushes the ranges that lie behind the last hole.
  emitQuarantineBefore(std::numeric_limits<int64_t>::max());

  int64_t sum = 0;
  for (const auto& record : records) sum += record.length();
  // These are the values assembleHeader writes, so header and records describe the same list.
  fillCount_ = uint32_t(records.size());
  totalFree_ = sum;

  beginUpdating();
  const WBFileContentRef& file = content();
  int64_t position = positionOfContent();
  std::vector<uint8_t> chunk;
  for (size_t first = 0; first < records.size(); first += kRecordsPerChunk) {
    size_t count = std::min(kRecordsPerChunk, records.size() - first);
    chunk.assign(count * kFillMapRecordLength, 0);
    for (size_t i = 0; i < count; ++i) {
      storeBigEndian64(chunk.data() + i * kFillMapRecordLength, uint64_t(records[first + i].position));
      storeBigEndian64(chunk.data() + i * kFillMapRecordLength + 8, records[first + i].lengthWord);
    }
    size_t wrote = file->writeAtPosition(uint64_t(position), chunk.data(), chunk.size(), "cannot write fill map record");
    if (wrote != chunk.size()) {
      throw KLException(KLException::IO, "cannot write fill map record")
          .setClass(className())
          .setStrPath(file->path())
          .setFilePosition(uint64_t(position) + wrote);
    }
    position += int64_t(chunk.size());
  }
  // Cuts off records left over from a longer map, which readHoles would refuse as extraneous.
  file->setEof(uint64_t(position));
}

// ---- Verification ----

void FillMap::resetHoleVerify() {
  if (!verifyTraversal_) verifyTraversal_ = AATreeCursor::create();
  nextExpectedRange_ = rangeTree_ ? asHole(verifyTraversal_->first(*rangeTree_)) : nullptr;
}

// Compares the next hole found in the data with the next one in the map; calls have to come in
// ascending order of position.
void FillMap::verifyNextHoleAt(int64_t position, int64_t length) {
  if (!nextExpectedRange_) {
    // Once the map has no more holes, position 0 is accepted and any other position is an error.
    // While holes are still expected, position 0 fails below unless the next hole starts there.
    if (position == 0) return;
    throw KLException(KLException::Data, "data holes overrun map")
        .setClass(className())
        .setExpected(PlistValue((long long)position))
        .setLongLongDetail(length, "RangeLength")
        .setFlag(".IndexBad");
  }
  const EmptyRangeRecord& expected = *nextExpectedRange_;
  // The given length may carry flags in its low bits, so they are masked off before comparing; a
  // difference in flags alone is not an error.
  if (position != expected.position || (length & ~int64_t(kHoleFlagsMask)) != expected.length()) {
    throw KLException(KLException::Data, "unexpected hole in data")
        .setClass(className())
        .setFilePosition(uint64_t(position))
        .setLength(uint64_t(length))
        .setExpected(PlistValue((long long)expected.position))
        .setLongLongDetail(int64_t(expected.lengthWord), "RangeLength")
        .setFlag(".IndexBad");
  }
  nextExpectedRange_ = asHole(verifyTraversal_->next());
}

}  // namespace kavrell
