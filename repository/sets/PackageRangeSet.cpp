/*
 * Keeps disjoint, non-touching runs of numbers by merging on add and splitting on remove, on top
 * of the block storage and search of SortedIndex. Public changes take fastLock and hand over to a
 * locked form, which searches by first number, looks at the range before the marker and then works
 * through the ranges after it. Reading checks and merges a whole stored form before it changes the
 * set, and writing goes through a snapshot from allRanges(). Byte streams, memory and envelope
 * data share one reading and one writing routine through the IndexRecordInput and
 * IndexRecordOutput interfaces.
 */
#include "repository/sets/PackageRangeSet.h"

#include <algorithm>
#include <cstdio>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/PackageRangeEnumerator.h"

namespace kavrell {

namespace {

constexpr uint64_t kRangeRecordBytes = 8;
// readContents packs at most this many ranges at a time for insertCount, so its temporary buffer
// stays at 2048 bytes however long the form is.
constexpr size_t kReadBatch = 256;
// Ranges end at most at 0xFFFFFFFF, so that a length always fits in 32 bits.
constexpr uint64_t kLargestEnd = 0xFFFFFFFFull;

KLException damagedRanges(const char* why) {
  return KLException(KLException::Data, "package range set damaged").setDetail(PlistValue(std::string(why)), "Problem").setFlag(".DataBad");
}

}  // namespace

PackageRangeSet::PackageRangeSet() {
  // These settings must be in place before the first record, since blocks are sized from them. A
  // full block has 64 records of 8 bytes, and an ordinary repack fills it to 192/256 of that,
  // which is 48 records.
  setRecordSize(kRangeRecordBytes);
  setRecordsPerBlock(64);
  setRepackRatio(192);
}

// Records in memory use the machine's own byte order, unlike the big-endian stored form, so they
// must not be written out as raw bytes. memcpy avoids any demand on the alignment of the record.
PackageRange PackageRangeSet::rangeOf(const uint8_t* record) {
  PackageRange range;
  std::memcpy(&range.package, record, 4);
  std::memcpy(&range.length, record + 4, 4);
  return range;
}

void PackageRangeSet::storeRange(uint8_t* record, PackageRange range) {
  std::memcpy(record, &range.package, 4);
  std::memcpy(record + 4, &range.length, 4);
}

std::shared_ptr<SortedIndex> PackageRangeSet::copyIndex() const { return copy(); }

std::shared_ptr<PackageRangeSet> PackageRangeSet::copy() const {
  auto copy = make();
  copy->copyRecordsFrom(*this);
  return copy;
}

// ---- Record form ----

std::shared_ptr<PackageRangeSet> PackageRangeSet::makeWithReader(ByteStreamReader& reader) {
  auto input = recordInputOver(reader);
  return makeWithInput(*input);
}

std::shared_ptr<PackageRangeSet> PackageRangeSet::makeWithInput(IndexRecordInput& input) {
  auto set = make();
  set->readContents(input);
  return set;
}

void PackageRangeSet::readContents(IndexRecordInput& input) {
  const uint32_t count = input.read32();
  // The count is checked before memory is reserved for it, so a false count cannot cause a huge
  // allocation. The product is formed in 64 bits: 0xFFFFFFFF ranges need 34359738360 bytes, which
  // 32 bits could not hold.
  if (uint64_t(count) * kRangeRecordBytes > input.remaining()) {
    throw damagedRanges("count beyond the data")
        .setDecimalDetail(long(count), "Count")
        .setLongLongDetail(int64_t(input.remaining()), "Remaining");
  }
  // All ranges are read and checked here first, so a damaged form throws while the set is still as
  // it was.
  std::vector<PackageRange> ranges;
  ranges.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    PackageRange range{input.read32(), input.read32()};
    if (range.length == 0) throw damagedRanges("empty range").setDecimalDetail(long(k), "Index");
    if (range.end() > kLargestEnd) throw damagedRanges("range past the number space").setDecimalDetail(long(k), "Index");
    if (!ranges.empty()) {
      PackageRange& last = ranges.back();
      if (range.package < last.end()) throw damagedRanges("ranges out of order").setDecimalDetail(long(k), "Index");
      if (range.package == last.end()) {  // touching ranges are one run
        last.length += range.length;
        continue;
      }
    }
    ranges.push_back(range);
  }
  // Held ranges may overlap or touch the new ones, so each must go through the merging of
  // addRange. An empty set can take the list directly, because the loop above has already made it
  // ascending, disjoint and free of touching neighbours.
  if (hasContent()) {
    for (const auto& range : ranges) addRange(range);
    return;
  }
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < ranges.size(); i += kReadBatch) {
    const size_t n = std::min(kReadBatch, ranges.size() - i);
    batch.assign(n * kRangeRecordBytes, 0);
    for (size_t j = 0; j < n; ++j) storeRange(batch.data() + j * kRangeRecordBytes, ranges[i + j]);
    insertCount(n, batch.data(), false);
  }
}

void PackageRangeSet::assembleContents(ByteStreamWriter& writer) {
  auto output = recordOutputOver(writer);
  assembleContents(*output);
}

void PackageRangeSet::assembleContents(IndexRecordOutput& output) const {
  // The count and the ranges come from one snapshot, so they agree even if another thread changes
  // the set during the writing.
  std::vector<PackageRange> ranges = allRanges();
  output.write32(uint32_t(ranges.size()));
  for (const auto& range : ranges) {
    output.write32(range.package);
    output.write32(range.length);
  }
}

uint64_t PackageRangeSet::sizeEstimate() const { return 4 + kRangeRecordBytes * uint64_t(recordCount()); }

std::vector<uint8_t> PackageRangeSet::envelopeData() const {
  std::vector<uint8_t> bytes;
  VectorRecordOutput output(bytes);
  assembleContents(output);
  return bytes;
}

std::shared_ptr<PackageRangeSet> PackageRangeSet::makeWithEnvelopeData(const std::vector<uint8_t>& data) {
  MemoryRecordInput input(data.data(), data.size());
  auto set = makeWithInput(input);
  // makeWithInput leaves following bytes unread, as a stream may go on after the set. An envelope
  // holds the set alone, so leftovers count as damage here.
  if (input.remaining() != 0) throw damagedRanges("bytes after the ranges").setLongLongDetail(int64_t(input.remaining()), "Remaining");
  return set;
}

void PackageRangeSet::encodeWithCoder(KeyedArchiver& coder) { encodeWritableContentWithCoder(*this, coder); }

std::shared_ptr<PackageRangeSet> PackageRangeSet::makeWithCoder(KeyedUnarchiver& coder) {
  return initReadableContentWithCoder<PackageRangeSet>(coder);
}

// ---- Questions ----

uint32_t PackageRangeSet::firstPackageNumber() const {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker = firstMarker();
  return marker.record ? rangeOf(marker.record).package : 0;
}

uint32_t PackageRangeSet::lastPackageNumber() const {
  // Setting pastEnd makes decrementMarker step back onto the last record. For {128, 64} the answer
  // is 191; an empty set gives 0, which is also a valid number.
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker = firstMarker();
  marker.pastEnd = true;
  if (!decrementMarker(marker)) return 0;
  PackageRange range = rangeOf(marker.record);
  return uint32_t(range.end() - 1);
}

uint64_t PackageRangeSet::packageCount() const {
  std::scoped_lock lock(fastLock());
  uint64_t total = 0;
  lockedForEachRecord([&](const uint8_t* record) {
    total += rangeOf(record).length;
    return true;
  });
  return total;
}

std::vector<PackageRange> PackageRangeSet::allRanges() const {
  std::scoped_lock lock(fastLock());
  std::vector<PackageRange> ranges;
  ranges.reserve(size_t(lockedRecordCount()));
  lockedForEachRecord([&](const uint8_t* record) {
    ranges.push_back(rangeOf(record));
    return true;
  });
  return ranges;
}

uint64_t PackageRangeSet::rangeContainingPackage(uint32_t number) const {
  std::scoped_lock lock(fastLock());
  auto* self = const_cast<PackageRangeSet*>(this);  // a search only refreshes its caches
  SortedIndexMarker marker;
  // An exact hit is a range that starts at the number. Otherwise the marker is on the next larger
  // start, or past the end, and only the range before it can hold the number. With {0, 5} and
  // {128, 64}, 130 steps back to 128 and lies below 192, while 5 steps back to 0 and fails, since
  // that range ends at 5.
  if (self->searchForIndex(number, marker)) return rangeOf(marker.record).value();
  if (!decrementMarker(marker)) return 0;
  PackageRange range = rangeOf(marker.record);
  return (range.package <= number && number < range.end()) ? range.value() : 0;
}

std::unique_ptr<PackageRangeEnumerator> PackageRangeSet::rangeEnumerator() const {
  return std::make_unique<PackageRangeEnumerator>(this);
}

// ---- Changes ----

bool PackageRangeSet::addRange(PackageRange range) {
  std::scoped_lock lock(fastLock());
  return lockedAddRange(range);
}

bool PackageRangeSet::lockedAddRange(PackageRange range) {
  // Ends are computed in 64 bits, so a range running past the limit is refused here instead of
  // wrapping to a small number.
  if (range.length == 0 || range.end() > kLargestEnd) return false;
  const uint64_t s = range.package;
  const uint64_t e = range.end();
  SortedIndexMarker at;
  const bool found = searchForIndex(range.package, at);
  // P: the range that starts at s, else the one before s.
  SortedIndexMarker previous = at;
  const bool havePrevious = found || decrementMarker(previous);
  bool extendPrevious = false;
  uint64_t start = s, end = e;
  if (havePrevious) {
    // Starting from {0, 10} and {20, 10}, adding {10, 10} finds the first range ending at 10, so
    // start becomes 0. The loop below then takes in the range at 20, as it touches the end, and
    // {0, 30} is stored. A previous range that already reaches e means nothing changes.
    PackageRange p = rangeOf(previous.record);
    if (p.end() >= s) {  // overlapping or touching
      if (p.end() >= e) return false;
      extendPrevious = true;
      start = p.package;
    }
  }
  // Every following range that starts at or before the end is merged and removed.
  SortedIndexMarker next = at;
  if (found) {
    incrementMarker(next);
  } else {
    normalizeMarker(next);
  }
  // Each merged range can push the end further, so the test uses the grown end. Removal leaves the
  // marker on the following record. It shifts only records behind the removed one, so
  // previous.record stays valid for the store below.
  while (const uint8_t* record = normalizeMarker(next)) {
    PackageRange r = rangeOf(record);
    if (r.package > end) break;
    end = std::max(end, r.end());
    removeRecordAtMarker(next);
  }
  const PackageRange merged{uint32_t(start), uint32_t(end - start)};
  if (extendPrevious) {
    storeRange(previous.record, merged);
  } else {
    uint8_t record[kRangeRecordBytes];
    storeRange(record, merged);
    // The marker now names the first range that stays, or the end, which is where the new start
    // belongs; no second search is needed.
    insertRecord(record, next);
  }
  return true;
}

bool PackageRangeSet::removeRange(PackageRange range) {
  std::scoped_lock lock(fastLock());
  return lockedRemoveRange(range);
}

bool PackageRangeSet::lockedRemoveRange(PackageRange range) {
  if (range.length == 0) return false;
  const uint64_t s = range.package;
  const uint64_t e = range.end();
  bool changed = false;
  SortedIndexMarker marker;
  // Two passes: this one deals with ranges that start inside [s, e), the second with one that
  // starts before s and reaches into it. Removing {5, 20} from {0, 10} and {20, 10} first cuts the
  // second range to {25, 5}, then the first to {0, 5}.
  searchForIndex(range.package, marker);
  while (const uint8_t* record = normalizeMarker(marker)) {
    PackageRange r = rangeOf(record);
    if (r.package >= e) break;
    changed = true;
    if (r.end() <= e) {
      removeRecordAtMarker(marker);
    } else {
      // The key changes in place from r.package to e. Order holds because this range ends after e
      // and the next one starts later still.
      storeRange(marker.record, {uint32_t(e), uint32_t(r.end() - e)});
      break;
    }
  }
  SortedIndexMarker previous;
  // Removals may have erased blocks, so the marker is found anew. No range starts at s any more,
  // and the step back gives the one before it, if there is one.
  const bool found = searchForIndex(range.package, previous);
  if (found || !decrementMarker(previous)) return changed;
  PackageRange p = rangeOf(previous.record);
  if (p.end() <= s) return changed;
  const uint64_t oldEnd = p.end();
  storeRange(previous.record, {p.package, uint32_t(s - p.package)});
  // The hole lies inside one range, which needs a second record for its tail. Removing {5, 2} from
  // {0, 10} leaves {0, 5} and inserts {7, 3}.
  if (oldEnd > e) {
    uint8_t record[kRangeRecordBytes];
    storeRange(record, {uint32_t(e), uint32_t(oldEnd - e)});
    SortedIndexMarker after;
    searchForIndex(uint32_t(e), after);
    insertRecord(record, after);
  }
  return true;
}

// ---- Equality and diagnostics ----

bool PackageRangeSet::isRecordEqualTo(const uint8_t* a, const uint8_t* b) const { return rangeOf(a) == rangeOf(b); }

std::string PackageRangeSet::diagnosticSummary() const {
  const uint64_t ranges = rangeCount();
  if (ranges == 0) return className() + "(empty)";
  const uint64_t packages = packageCount();
  char text[128];
  std::snprintf(text, sizeof text, "(%llu pkgs, %llu ranges, avg %.1f)", (unsigned long long)packages,
                (unsigned long long)ranges, double(packages) / double(ranges));
  return className() + text;
}

std::string PackageRangeSet::diagnosticDescriptionOfRecord(const uint8_t* record) const {
  PackageRange range = rangeOf(record);
  char text[64];
  std::snprintf(text, sizeof text, "{%u,%u/%u}", range.package, range.length, uint32_t(range.end() - 1));
  return text;
}

// ---- PackageRangeEnumerator ----

PackageRange PackageRangeEnumerator::nextRange() {
  const uint8_t* record = nextRecord();
  return record ? PackageRangeSet::rangeOf(record) : kEnd;
}

}  // namespace kavrell
