/*
 * Keeps a set of 32-bit package numbers in two halves: sorted records with a 64-bit mask for
 * clusters of 64 numbers that are partly filled, and rangeSet_ for runs of full clusters. A
 * cluster moves to the ranges once its mask is full, and taking a number out of a range turns the
 * cluster around it back into a record. A cluster therefore sits in one half at a time, which lets
 * counts be summed and lets the enumerators merge both halves in ascending order.
 */
#include "repository/sets/BigPackageSet.h"

#include <algorithm>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/sets/BigPackageNumberEnumerator.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

constexpr uint32_t kClusterSpan = 64;
constexpr uint64_t kFullMask = ~uint64_t(0);
constexpr uint64_t kLegacyClusterBytes = 12;
// Ranges of whole clusters end at most here (the last full cluster below the reserved
// numbers ends at 0xFFFFFF00, and so holds 0xFFFFFEC0 … 0xFFFFFEFF).
constexpr uint64_t kLargestRangeEnd = 0xFFFFFF00ull;

// Needs 64 bits, since 2^32 itself does not fit in a uint32_t.
constexpr uint64_t kNumberSpace = uint64_t(1) << 32;
// A range may not reach 2^32, so the last cluster of the number space stays a cluster
// record even when full (it holds only reserved numbers).
constexpr uint32_t kTopCluster = 0xFFFFFFC0u;

// Mask of the lowest count bits: lowBits(3) is 7. A count of 64 is handled apart because shifting
// a 64-bit value by 64 is undefined.
uint64_t lowBits(uint64_t count) { return count >= 64 ? kFullMask : (uint64_t(1) << count) - 1; }

KLException damagedBigSet(const char* problem) {
  return KLException(KLException::Data, "package number set damaged")
      .setDetail(PlistValue(std::string(problem)), "Problem")
      .setFlag(".DataBad");
}

}  // namespace

BigPackageSet::BigPackageSet() : rangeSet_(PackageRangeSet::make()) {}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithReader(ByteStreamReader& reader) {
  auto set = make();
  set->readContents(reader);
  return set;
}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithInput(IndexRecordInput& input) {
  auto set = make();
  set->readContents(input);
  return set;
}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithEnvelopeData(const std::vector<uint8_t>& data) {
  auto set = make();
  set->readEnvelopeData(data.data(), data.size());
  return set;
}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithCoder(KeyedUnarchiver& coder) {
  return initReadableContentWithCoder<BigPackageSet>(coder);
}

std::shared_ptr<PackageNumberSet> BigPackageSet::makeEmpty() const { return make(); }

std::shared_ptr<SortedIndex> BigPackageSet::copyIndex() const { return copyBig(); }

std::shared_ptr<BigPackageSet> BigPackageSet::copyBig() const {
  sync();
  auto copy = make();
  copy->copyRecordsFrom(*this);
  copy->rangeSet_ = rangeSet_->copy();
  return copy;
}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithPackageList(const PackageList& list) {
  auto iterator = list.packageListIterator();
  return makeWithPackageListIterator(*iterator);
}

std::shared_ptr<BigPackageSet> BigPackageSet::makeWithPackageListIterator(PackageListIterator& iterator) {
  auto set = make();
  // Lists mostly hold runs of consecutive numbers: they go in as ranges.
  PackageRange run;
  // Zero ends the list. The numbers 5, 6, 7, 9 give the runs {5, 3} and {9, 1}. The comparison is
  // made in 64 bits so that a run ending at 2^32 does not wrap to 0.
  for (uint32_t number = iterator.next(); number != 0; number = iterator.next()) {
    if (run.length != 0 && uint64_t(number) == run.end()) {
      run.length += 1;
      continue;
    }
    if (run.length != 0) set->addRun(run);
    run = {number, 1};
  }
  // The last run has no following number to close it, so it is added here.
  if (run.length != 0) set->addRun(run);
  return set;
}

// Clips the run to 1 … kHighestMember and drops it when nothing is left: {0, 3} becomes {1, 2}.
void BigPackageSet::addRun(PackageRange run) {
  // Only storable numbers become members, as with addPackage.
  const uint64_t first = std::max<uint64_t>(run.package, 1);
  const uint64_t end = std::min<uint64_t>(run.end(), uint64_t(kHighestMember) + 1);
  if (first < end) addPackageRange({uint32_t(first), uint32_t(end - first)});
}

// ---- Legacy form ----

uint64_t BigPackageSet::legacySizeEstimate() const {
  return 4 + kLegacyClusterBytes * uint64_t(recordCount()) + rangeSet_->sizeEstimate();
}

// Reads the cluster records, then the ranges, the order in which assembleLegacyContents writes
// them. The checks below all come before the first change to this set, so damage they find leaves
// the members as they were.
void BigPackageSet::readLegacy(IndexRecordInput& input, uint32_t count) {
  const auto clusters = readLegacyClusters(input, count);
  auto ranges = PackageRangeSet::makeWithInput(input);
  for (const auto& range : ranges->allRanges()) {
    // The other methods look up a whole cluster in the ranges by its base alone, which is right
    // only if ranges start and end on multiples of 64.
    if (range.package % kClusterSpan != 0 || range.length % kClusterSpan != 0) {
      throw damagedBigSet("range not of whole clusters").setHexDetail(range.package, "Package");
    }
    if (range.package == 0 || range.end() > kLargestRangeEnd) {
      throw damagedBigSet("number out of range").setHexDetail(range.package, "Package");
    }
  }
  // A cluster held in both halves would be counted twice by packageCount.
  for (const auto& [base, mask] : clusters) {
    if (ranges->containsPackage(base)) throw damagedBigSet("cluster inside a range").setHexDetail(base, "Base");
  }
  // An empty set takes over the decoded ranges as they are. Otherwise they are added one by one,
  // so that cluster records they cover are removed.
  if (!hasPackages()) {
    rangeSet_ = ranges;
  } else {
    for (const auto& range : ranges->allRanges()) addPackageRange(range);
  }
  // Taken only now because addPackageRange above takes the same lock itself.
  std::scoped_lock lock(fastLock());
  for (const auto& [base, mask] : clusters) {
    SortedIndexMarker marker;
    // Goes through this class's addCluster, so a record stored with a full mask ends up as a
    // range.
    addCluster(mask, base, marker);
  }
}

void BigPackageSet::assembleLegacyContents(IndexRecordOutput& output) const {
  PackageNumberSet::assembleLegacyContents(output);
  rangeSet_->assembleContents(output);
}

// ---- Members ----

bool BigPackageSet::hasPackages() const { return hasContent() || rangeSet_->hasContent(); }

uint32_t BigPackageSet::firstPackageNumber() const {
  const uint32_t clusters = clusterFirstPackage();
  const uint32_t ranges = rangeSet_->hasContent() ? rangeSet_->firstPackageNumber() : 0;
  // Zero stands for no clusters. Both empty cases are settled before std::min, which would
  // otherwise pick the 0 of the empty half.
  if (clusters == 0) return ranges;
  if (!rangeSet_->hasContent()) return clusters;
  return std::min(clusters, ranges);
}

uint32_t BigPackageSet::lastPackageNumber() const {
  return std::max(clusterLastPackage(), rangeSet_->lastPackageNumber());
}

// The sum is exact because no number is in both halves.
uint64_t BigPackageSet::packageCount() const { return clusterPackageCount() + rangeSet_->packageCount(); }

bool BigPackageSet::containsPackage(uint32_t number) const {
  return PackageNumberSet::containsPackage(number) || rangeSet_->containsPackage(number);
}

// Adds the numbers of mask to the cluster at base and keeps full clusters in the ranges. It takes
// no lock itself; the callers here hold fastLock().
bool BigPackageSet::addCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker) {
  if (mask == 0) return false;
  // Ranges hold whole clusters, so finding the base there means all 64 numbers are already
  // members.
  if (rangeSet_->containsPackage(base)) return false;
  if (base == kTopCluster) return PackageNumberSet::addCluster(mask, base, marker);
  if (mask == kFullMask) {
    // The partial record goes first, or the cluster would be in both halves.
    removeClustersIntersectingRange({base, kClusterSpan});
    return rangeSet_->addRange({base, kClusterSpan});
  }
  if (!PackageNumberSet::addCluster(mask, base, marker)) return false;
  // The marker is now at the changed record. If it held bits 0 to 62 and mask brought bit 63, it
  // is full and becomes the range {base, 64}.
  if (maskOf(marker.record) == kFullMask) {
    removeRecordAtMarker(marker);
    rangeSet_->addRange({base, kClusterSpan});
  }
  return true;
}

bool BigPackageSet::addPackageRange(PackageRange range) {
  if (range.length == 0) return false;
  std::scoped_lock lock(fastLock());
  return lockedAddPackageRange(range);
}

// Splits the range into a partial cluster at the head, whole clusters, and a partial cluster at
// the tail. For {100, 200}, the head is bits 36 to 63 of cluster 64, the middle is the range {128,
// 128}, and the tail is bits 0 to 43 of cluster 256. The caller must hold fastLock().
bool BigPackageSet::lockedAddPackageRange(PackageRange range) {
  uint64_t p = range.package;
  // Numbers from 2^32 on are cut off, so the casts to uint32_t below lose nothing.
  uint64_t n = std::min<uint64_t>(range.end(), kNumberSpace) - p;
  bool added = false;
  SortedIndexMarker marker;
  if (p % kClusterSpan != 0) {
    const uint64_t offset = p % kClusterSpan;
    // The second bound matters for a range that ends inside its first cluster: {70, 3} has offset
    // 6 and sets just bits 6 to 8.
    const uint64_t k = std::min<uint64_t>(kClusterSpan - offset, n);
    added |= addCluster(lowBits(k) << offset, uint32_t(p - offset), marker);
    p += k;
    n -= k;
  }
  uint64_t whole = n - n % kClusterSpan;
  if (n % kClusterSpan != 0) added |= addCluster(lowBits(n % kClusterSpan), uint32_t(p + whole), marker);
  // The whole clusters reach the end of the number space, so the top one is split off as a record.
  if (whole > 0 && p + whole == kNumberSpace) {
    added |= addCluster(kFullMask, kTopCluster, marker);
    whole -= kClusterSpan;
  }
  if (whole > 0) {
    const PackageRange middle{uint32_t(p), uint32_t(whole)};
    removeClustersIntersectingRange(middle);
    added |= rangeSet_->addRange(middle);
  }
  return added;
}

bool BigPackageSet::removePackage(uint32_t number) {
  std::scoped_lock lock(fastLock());
  const uint32_t base = number & ~(kClusterSpan - 1);
  const uint64_t bit = uint64_t(1) << (number % kClusterSpan);
  SortedIndexMarker marker;
  if (searchForIndex(base, marker)) return removeCluster(bit, base, marker);
  if (!rangeSet_->containsPackage(number)) return false;
  // The number lies in a range, so its whole cluster leaves the range and returns as a record
  // without that bit. Removing 130 from {128, 128} leaves the range {192, 64} and cluster 128 with
  // bit 2 clear.
  rangeSet_->removeRange({base, kClusterSpan});
  PackageNumberSet::addCluster(kFullMask & ~bit, base, marker);
  return true;
}

// The range must consist of whole clusters: a cluster that starts below range.package is not
// found, and one that starts inside is removed entirely, even where it reaches past the end.
void BigPackageSet::removeClustersIntersectingRange(PackageRange range) {
  SortedIndexMarker marker;
  searchForIndex(range.package, marker);
  while (const uint8_t* record = normalizeMarker(marker)) {
    if (keyOf(record) >= range.end()) break;
    // The loop has no step of its own, as the removal leaves the marker at the following record.
    removeRecordAtMarker(marker);
  }
}

void BigPackageSet::removeAllPackages() {
  removeAllRecords();
  rangeSet_->removeAllRanges();
}

// ---- Set algebra ----

void BigPackageSet::addAllPackagesToSet(PackageNumberSet* other) const {
  // A set already has its own members, and adding to itself would change it during the walk.
  if (other == nullptr || other == this) return;
  PackageNumberSet::addAllPackagesToSet(other);
  for (const auto& range : rangeSet_->allRanges()) other->addPackageRange(range);
}

// Takes out the other set's ranges first, then its clusters. Subtracting a set from itself is
// handled apart, since the loops would otherwise change what they read.
void BigPackageSet::minusSet(const PackageNumberSet* other) {
  if (other == nullptr) return;
  if (other == this) {
    removeAllPackages();
    return;
  }
  if (const PackageRangeSet* ranges = other->rangeSet()) {
    for (const auto& range : ranges->allRanges()) {
      std::scoped_lock lock(fastLock());
      removeClustersIntersectingRange(range);
      rangeSet_->removeRange(range);
    }
  }
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  {
    // The other set's clusters are copied out under its lock, which is released before this set's
    // lock is taken, so the two are not held together here.
    std::scoped_lock lock(other->fastLock());
    other->lockedForEachRecord([&](const uint8_t* record) {
      clusters.emplace_back(keyOf(record), maskOf(record));
      return true;
    });
  }
  std::scoped_lock lock(fastLock());
  for (const auto& [base, mask] : clusters) {
    SortedIndexMarker marker;
    if (searchForIndex(base, marker)) {
      removeCluster(mask, base, marker);
    } else if (rangeSet_->containsPackage(base)) {
      // As in removePackage, the cluster leaves the range and returns with the bits that remain.
      // Subtracting mask 0x0F from a full cluster leaves bits 4 to 63.
      rangeSet_->removeRange({base, kClusterSpan});
      PackageNumberSet::addCluster(kFullMask & ~mask, base, marker);
    }
  }
}

std::shared_ptr<BigPackageSet> BigPackageSet::setIntersecting(const PackageNumberSet* other) const {
  auto result = make();
  if (other == nullptr || !hasPackages() || !other->hasPackages()) return result;
  addIntersectionTo(other, *result);
  return result;
}

// ---- Enumeration ----

std::unique_ptr<PackageNumberEnumerator> BigPackageSet::packageEnumerator() const {
  return std::make_unique<BigPackageNumberEnumerator>(this);
}

std::unique_ptr<PackageNumberEdgeEnumerator> BigPackageSet::edgeEnumerator() const {
  return std::make_unique<BigPackageEdgeEnumerator>(this);
}

// ---- Repacking ----

void BigPackageSet::queueRepackWithLevel(int level) {
  SortedIndex::queueRepackWithLevel(level);
  rangeSet_->queueRepackWithLevel(level);
}

void BigPackageSet::waitForRepack() {
  SortedIndex::waitForRepack();
  rangeSet_->waitForRepack();
}

void BigPackageSet::compact() {
  sync();
  queueRepackWithLevel(kRepackCompact);
}

bool BigPackageSet::isMutable() const { return SortedIndex::isMutable() && rangeSet_->isMutable(); }

// ---- Efficiency ----

bool BigPackageSet::isSetEfficient() const {
  // More than eight ranges, or a wide enough span from the first to the last range, gaps included.
  // One range of 8 clusters spans 511 and falls short; one of 9 spans 575 and passes.
  if (rangeSet_->rangeCount() > 8) return true;
  return uint32_t(rangeSet_->lastPackageNumber() - rangeSet_->firstPackageNumber()) >= 513;
}

// May return this very set rather than a copy, so changes made through the result then show here.
// A set not held by shared_ptr has no owner to share and is copied.
std::shared_ptr<PackageNumberSet> BigPackageSet::efficientSet() const {
  if (isSetEfficient()) {
    auto self = std::const_pointer_cast<BigPackageSet>(
        std::dynamic_pointer_cast<const BigPackageSet>(weak_from_this().lock()));
    if (self) return self;
    return copyBig();
  }
  auto plain = PackageNumberSet::make();
  // The qualified call moves just the cluster records; the ranges follow below.
  PackageNumberSet::addAllPackagesToSet(plain.get());
  for (const auto& range : rangeSet_->allRanges()) plain->addPackageRange(range);
  return plain;
}

// ---- Equality and diagnostics ----

bool BigPackageSet::isEqual(const SortedIndex& other) const {
  // A plain PackageNumberSet with the same members is not equal, because the other set must also
  // be a BigPackageSet.
  if (&other == this) return true;
  const auto* big = dynamic_cast<const BigPackageSet*>(&other);
  return big != nullptr && SortedIndex::isEqual(other) && rangeSet_->isEqual(*big->rangeSet_);
}

uint64_t BigPackageSet::hash() const { return SortedIndex::hash() + rangeSet_->hash(); }

std::string BigPackageSet::diagnosticSummary() const {
  return PackageNumberSet::diagnosticSummary() + "/" + rangeSet_->diagnosticSummary();
}

std::vector<std::string> BigPackageSet::diagnosticRecordDescriptions() const {
  std::vector<std::pair<uint32_t, std::string>> clusters;
  {
    std::scoped_lock lock(fastLock());
    lockedForEachRecord([&](const uint8_t* record) {
      clusters.emplace_back(keyOf(record), diagnosticDescriptionOfRecord(record));
      return true;
    });
  }
  std::vector<std::pair<uint32_t, std::string>> ranges;
  for (const auto& range : rangeSet_->allRanges()) {
    // The range is put into record form so that the range set's own description can be used.
    uint8_t record[8];
    PackageRangeSet::storeRange(record, range);
    ranges.emplace_back(range.package, rangeSet_->diagnosticDescriptionOfRecord(record));
  }
  std::vector<std::string> texts;
  size_t c = 0, r = 0;
  // Merges the two sorted lists by first number.
  while (c < clusters.size() || r < ranges.size()) {
    if (c < clusters.size() && (r == ranges.size() || clusters[c].first < ranges[r].first)) {
      texts.push_back(clusters[c++].second);
    } else {
      texts.push_back(ranges[r++].second);
    }
  }
  return texts;
}

// ---- BigPackageNumberEnumerator ----

BigPackageNumberEnumerator::BigPackageNumberEnumerator(const BigPackageSet* set)
    : PackageNumberEnumerator(set), rangeEnum_(set->rangeSet()->rangeEnumerator()) {}

// Keeps one number waiting from each half and returns the lower. With 5 and 200 in clusters and
// the range {64, 64}, it gives 5, then 64 to 127, then 200.
uint32_t BigPackageNumberEnumerator::nextPackage() {
  if (!clusterPending_ && !clustersDone_) {
    const uint32_t n = PackageNumberEnumerator::nextPackage();
    if (n == PackageNumberSet::kEndOfPackages) {
      clustersDone_ = true;
    } else {
      clusterNext_ = n;
      clusterPending_ = true;
    }
  }
  if (rangeNext_ == rangeEnd_ && !rangesDone_) {
    const PackageRange range = rangeEnum_->nextRange();
    if (range.length == 0) {
      rangesDone_ = true;
    } else {
      rangeNext_ = range.package;
      rangeEnd_ = range.end();
    }
  }
  const bool haveRange = rangeNext_ < rangeEnd_;
  if (!clusterPending_ && !haveRange) return PackageNumberSet::kEndOfPackages;
  if (clusterPending_ && (!haveRange || clusterNext_ <= rangeNext_)) {
    clusterPending_ = false;
    // A number present in both halves is returned once.
    if (haveRange && clusterNext_ == rangeNext_) rangeNext_ += 1;
    return uint32_t(clusterNext_);
  }
  return uint32_t(rangeNext_++);
}

// Marks both halves as finished, so later calls to nextPackage return kEndOfPackages without
// touching the set.
void BigPackageNumberEnumerator::detachIndex() {
  PackageNumberEnumerator::detachIndex();
  if (rangeEnum_) rangeEnum_->detachIndex();
  clustersDone_ = rangesDone_ = true;
  clusterPending_ = false;
  rangeNext_ = rangeEnd_;
}

// ---- BigPackageEdgeEnumerator ----

BigPackageEdgeEnumerator::BigPackageEdgeEnumerator(const BigPackageSet* set)
    : PackageNumberEdgeEnumerator(set, Unprimed{}), rangeEnum_(set->rangeSet()->rangeEnumerator()) {
  // Priming waits until here because a virtual call from the base constructor would not reach this
  // class's nextRun, and rangeEnum_ would not exist yet.
  prime();
}

// Holds the next cluster run until nextRun uses it. A run that does not adjoin the current one
// stays held for the next call.
bool BigPackageEdgeEnumerator::fillCluster() {
  if (!clusterHeld_ && !clustersDone_) {
    if (nextClusterRun(clusterStart_, clusterEnd_)) {
      clusterHeld_ = true;
    } else {
      clustersDone_ = true;
    }
  }
  return clusterHeld_;
}

bool BigPackageEdgeEnumerator::fillRange() {
  if (!rangeHeld_ && !rangesDone_) {
    const PackageRange range = rangeEnum_->nextRange();
    if (range.length == 0) {
      rangesDone_ = true;
    } else {
      rangeStart_ = range.package;
      rangeEnd_ = range.end();
      rangeHeld_ = true;
    }
  }
  return rangeHeld_;
}

// Starts with the lower of the two held runs and joins what follows without a gap. Ends are one
// past the last number, so adjoining runs have start equal to end. Cluster run 100 to 127, range
// {128, 64} and cluster run 192 to 199 come out as one run with start 100 and end 200.
bool BigPackageEdgeEnumerator::nextRun(uint64_t& start, uint64_t& end) {
  const bool cluster = fillCluster();
  const bool range = fillRange();
  if (!cluster && !range) return false;
  if (cluster && (!range || clusterStart_ <= rangeStart_)) {
    start = clusterStart_;
    end = clusterEnd_;
    clusterHeld_ = false;
  } else {
    start = rangeStart_;
    end = rangeEnd_;
    rangeHeld_ = false;
  }
  // A run goes on through every cluster run or range that adjoins or overlaps it.
  for (bool extended = true; extended;) {
    extended = false;
    if (fillCluster() && clusterStart_ <= end) {
      end = std::max(end, clusterEnd_);
      clusterHeld_ = false;
      extended = true;
    }
    if (fillRange() && rangeStart_ <= end) {
      end = std::max(end, rangeEnd_);
      rangeHeld_ = false;
      extended = true;
    }
  }
  return true;
}

}  // namespace kavrell
