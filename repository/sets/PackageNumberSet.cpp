/*
 * Stores a set of 32-bit numbers as sorted 16-byte records, one for each aligned block of 64
 * numbers that has members, and converts it to and from two stored forms. Reading tells the forms
 * apart by the first word; writing measures both and takes the compact edge tree when it is
 * strictly smaller than the plain cluster list. Single edits pass through addCluster and
 * removeCluster, which need fastLock held and keep empty masks out of the records. Both
 * enumerators and the set algebra rely on that rule and on ascending order. A size estimate leaves
 * its finished encoder behind for the next write, so the set must stay unchanged between the two.
 */
#include "repository/sets/PackageNumberSet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberEnumerator.h"

namespace kavrell {

namespace {

// In memory a record is a 4-byte base, 4 zero bytes and an 8-byte mask. The legacy form leaves out
// the zero bytes, hence 12.
constexpr uint64_t kClusterRecordBytes = 16;
constexpr uint64_t kLegacyClusterBytes = 12;
constexpr uint32_t kClusterSpan = 64;
constexpr uint64_t kFullMask = ~uint64_t(0);
constexpr size_t kLegacyReadBatch = 512;
// 40 is the most base-3 digits a 64-bit word can hold: 3^40 is about 1.2e19, below 2^64 at about
// 1.8e19, while 3^41 is beyond it.
constexpr unsigned kDigitsPerWord = 40;
// A tree of depth 32 spans 2^32 numbers, enough for the edges above any 32-bit first member.
constexpr unsigned kMaxDepth = 32;
constexpr size_t kInsertQueues = 32;
// Most whole clusters the runs of one stored compact form may fill in a set that keeps
// clusters: 2^22 clusters are 2^28 numbers and 64 MiB of cluster records. A compact run
// costs a few digits whatever its length, so without a bound a few damaged bytes would
// make billions of numbers; sparse members are paid for by the stored digits.
constexpr uint64_t kMostDecodedFullClusters = uint64_t(1) << 22;

// The masking works because the span is a power of two: 130 has base 128 and bit 2.
uint32_t clusterBase(uint32_t number) { return number & ~(kClusterSpan - 1); }
uint64_t clusterBit(uint32_t number) { return uint64_t(1) << (number & (kClusterSpan - 1)); }

// Returns the exception instead of throwing it, so that the caller can attach the offending value
// before the throw.
KLException damagedSet(const char* problem) {
  return KLException(KLException::Data, "package number set damaged")
      .setDetail(PlistValue(std::string(problem)), "Problem")
      .setFlag(".DataBad");
}

// 3^40, the first value a word of 40 base-3 digits cannot reach.
constexpr uint64_t kThreeToThe40 = [] {
  uint64_t p = 1;
  for (unsigned i = 0; i < kDigitsPerWord; ++i) p *= 3;
  return p;
}();

// Bits of the cluster at base that stand for storable numbers (1 … 0xFFFFFF00).
uint64_t storableBits(uint32_t base) {
  // Bit 0 of the first cluster is number 0, which stands for "no member" elsewhere. The highest
  // member is itself a multiple of 64, so its cluster has one storable bit.
  if (base == 0) return kFullMask << 1;
  if (base == PackageNumberSet::kHighestMember) return 1;
  if (base > PackageNumberSet::kHighestMember) return 0;
  return kFullMask;
}

std::array<DispatchQueue, kInsertQueues>& insertQueues() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static std::array<DispatchQueue, kInsertQueues> queues = [] {
    std::array<DispatchQueue, kInsertQueues> made;
    for (size_t i = 0; i < kInsertQueues; ++i) {
      made[i] = DispatchQueue::serial("packagenumberset.insert[" + std::to_string(i) + "]");
    }
    return made;
  }();
  return queues;
}

// Counts up without end; its wrap at 2^32 does not disturb the rotation, since 2^32 is a multiple
// of 32.
std::atomic<uint32_t> nextInsertQueue{0};

}  // namespace

// ---- Compact encoder ----

// Encodes a set as its edge tree: the present nodes in preorder, each one base-3 digit
// (internal node: 0 left child only, 1 right only, 2 both; leaf of span 2: 0 edge at
// a, 1 edge at a + 1, 2 both), packed 40 digits to a 64-bit word, least significant
// first. Made by sizeEstimate, used once by the next assembleContents.
class PackageNumberEncodingHelper {
 public:
  // The first member is stored as a plain number and the tree covers the edges after it. The last
  // of these is the falling edge at last + 1, so the span, counted from first + 1, must exceed
  // last − first. Members 5 to 9 give a difference of 4, so the span grows 2, 4, 8 and the depth
  // becomes 3: the tree covers 6 to 13 and holds the edge at 10.
  explicit PackageNumberEncodingHelper(const PackageNumberSet& set) {
    firstPackage_ = set.firstPackageNumber();
    const uint32_t last = set.lastPackageNumber();
    // Depth stays 0 here. An empty set then has first number 0, which the decoder reads back as
    // empty.
    if (!set.hasPackages() || firstPackage_ == last) return;
    span_ = 2;
    depth_ = 1;
    while (span_ <= uint64_t(last) - firstPackage_) {
      span_ *= 2;
      depth_ += 1;
    }
    edges_ = set.edgeEnumerator();
    // A new edge enumerator already stands on the first rising edge, so one step brings it to the
    // first falling edge.
    stepEdge();  // past the first member's rising edge
    visit(uint64_t(firstPackage_) + 1, span_);
    edges_.reset();
  }

  // Control word and first number take 8 bytes, and each started group of 40 digits takes 8 more:
  // 40 nodes make 16 bytes, 41 make 24. With a depth above 0 the root is present, so the
  // subtraction does not wrap.
  uint64_t estimate() const { return depth_ == 0 ? 8 : 16 + 8 * ((nodeCount_ - 1) / kDigitsPerWord); }

  void encodeToWriter(IndexRecordOutput& output) const {
    output.write32(PackageNumberSet::kCompactControl + depth_);
    output.write32(firstPackage_);
    if (depth_ == 0) return;
    uint64_t word = 0, power = 1;
    unsigned digits = 0;
    // Slots were handed out in preorder, so going through them in sequence gives the digits in the
    // order the decoder's recursion asks for them.
    for (uint64_t slot = 0; slot < nodeCount_; ++slot) {
      const bool left = bit(leftNodes_, slot), right = bit(rightNodes_, slot);
      if (!left && !right) continue;
      const uint64_t digit = left && right ? 2 : (left ? 0 : 1);
      // The first digit is the least significant: digits 2, 0, 1 make 2 + 0·3 + 1·9 = 11.
      word += digit * power;
      power *= 3;
      if (++digits == kDigitsPerWord) {
        output.write64(word);
        word = 0;
        power = 1;
        digits = 0;
      }
    }
    // The unused high digits of a last, partly filled word are zero. No digit count is stored,
    // because the tree's shape tells the decoder when to stop.
    if (digits != 0) output.write64(word);
  }

 private:
  static bool bit(const std::vector<uint64_t>& bits, uint64_t slot) { return (bits[slot / 64] >> (slot % 64)) & 1; }
  static void setBit(std::vector<uint64_t>& bits, uint64_t slot) { bits[slot / 64] |= uint64_t(1) << (slot % 64); }

  // Once the edges run out, the sentinel lies above any real number, so the range tests in visit
  // fail and the remaining nodes are absent.
  void stepEdge() { nextEdge_ = edges_->nextEdge() ? edges_->number() : kNoEdge; }

  // A slot is taken before the children are visited, which is what makes the numbering preorder.
  // Both bit vectors grow together, so one size check serves for both.
  uint64_t takeSlot() {
    const uint64_t slot = nodeCount_++;
    if (slot / 64 >= leftNodes_.size()) {
      leftNodes_.push_back(0);
      rightNodes_.push_back(0);
    }
    return slot;
  }

  // Whether the node (a, b) is present; places it and its subtrees.
  bool visit(uint64_t a, uint64_t b) {
    // Edges are consumed in ascending order, and the left half is visited before the right, so
    // nextEdge_ is the one edge a node must test. For members 5 to 9 the root (6, 8) has only a
    // right child (10, 4), that has only a left leaf (10, 2), and the leaf has its edge at 10:
    // digits 1, 0, 0, which pack into the word 1.
    bool left = false, right = false;
    uint64_t slot;
    if (b >= 4) {
      if (nextEdge_ >= a + b) return false;
      slot = takeSlot();
      left = visit(a, b / 2);
      right = visit(a + b / 2, b / 2);
    } else {
      if (nextEdge_ != a && nextEdge_ != a + 1) return false;
      slot = takeSlot();
      if (nextEdge_ == a) {
        stepEdge();
        left = true;
      }
      // Tested again after the step, since the following edge may be the very next number; a leaf
      // with both edges gets digit 2.
      if (nextEdge_ == a + 1) {
        stepEdge();
        right = true;
      }
    }
    if (left) setBit(leftNodes_, slot);
    if (right) setBit(rightNodes_, slot);
    return true;
  }

  static constexpr uint64_t kNoEdge = ~uint64_t(0);
  uint32_t firstPackage_ = 0;
  uint64_t span_ = 0;
  uint32_t depth_ = 0;
  // Used while the constructor walks the set, then released, so a kept encoder holds no
  // enumerator.
  std::unique_ptr<PackageNumberEdgeEnumerator> edges_;
  uint64_t nextEdge_ = kNoEdge;
  std::vector<uint64_t> leftNodes_, rightNodes_;
  uint64_t nodeCount_ = 0;
};

// ---- Compact decoder ----

namespace {

// Walks the stored edge tree and adds each run of members to the set. Every edge must
// stay inside the storable numbers and the walk must close its last run.
class PackageNumberDecodingHelper {
 public:
  // The constructor does the whole decoding. Runs are added as soon as they close, so a throw for
  // damage found later leaves the earlier runs in the set.
  PackageNumberDecodingHelper(IndexRecordInput& input, PackageNumberSet& set, uint32_t control)
      : input_(input), set_(set) {
    if ((control & ~uint32_t(0xFF)) != PackageNumberSet::kCompactControl || (control & 0xFF) > kMaxDepth) {
      throw damagedSet("bad control word").setHexDetail(control, "Control");
    }
    const unsigned depth = control & 0xFF;
    const uint32_t first = input_.read32();
    if (depth == 0) {
      // Depth 0 with number 0 is the stored empty set; the range check below would refuse it.
      if (first == 0) return;
      if (!PackageNumberSet::isStorableNumber(first)) throw damagedSet("number out of range").setHexDetail(first, "Package");
      set_.addPackage(first);
      return;
    }
    if (!PackageNumberSet::isStorableNumber(first)) throw damagedSet("number out of range").setHexDetail(first, "Package");
    // The first member is the first rising edge and opens a run, so the first edge in the tree
    // closes it.
    runStart_ = first;
    walk(uint64_t(first) + 1, uint64_t(1) << depth);
    if (runStart_ != 0) throw damagedSet("edge tree ends inside a run");
  }

 private:
  // Takes digits from the low end by remainder and division, the reverse of the encoder's packing.
  // A word of 3^40 or more cannot come from 40 digits and is refused.
  unsigned nextDigit() {
    if (remainingInWord_ == 0) {
      word_ = input_.read64();
      if (word_ >= kThreeToThe40) throw damagedSet("edge tree word out of range");
      remainingInWord_ = kDigitsPerWord;
    }
    const unsigned digit = unsigned(word_ % 3);
    word_ /= 3;
    remainingInWord_ -= 1;
    return digit;
  }

  // Descends as the digits direct and meets edges in ascending order; the recursion is no deeper
  // than the stored depth, at most 32. With first number 5, depth 3 and word 1, digits 1, 0, 0
  // lead from (6, 8) to (10, 4) to (10, 2), and the edge at 10 closes the run 5 to 9.
  void walk(uint64_t a, uint64_t b) {
    const unsigned digit = nextDigit();
    if (b >= 4) {
      if (digit != 1) walk(a, b / 2);
      if (digit != 0) walk(a + b / 2, b / 2);
    } else {
      if (digit != 1) edge(a);
      if (digit != 0) edge(a + 1);
    }
  }

  void edge(uint64_t at) {
    // Edges alternate, so an open run alone decides whether this one is falling or rising.
    if (runStart_ != 0) {
      // Falling edge: the run holds runStart … at − 1.
      if (at - 1 > PackageNumberSet::kHighestMember) throw damagedSet("number out of range").setLongLongDetail(int64_t(at), "Edge");
      if (!set_.keepsRunsAsRanges()) {
        // The start is rounded up and the end down to count clusters filled completely. A run from
        // 60 up to but not including 200 gives 1 and 3, so clusters 1 and 2 count. The total
        // builds up over all runs, so many medium runs meet the same bound as one long run.
        const uint64_t firstWhole = (runStart_ + kClusterSpan - 1) / kClusterSpan, endWhole = at / kClusterSpan;
        if (endWhole > firstWhole) fullClusters_ += endWhole - firstWhole;
        if (fullClusters_ > kMostDecodedFullClusters) {
          throw damagedSet("more numbers than a set can hold")
              .setLongLongDetail(int64_t(runStart_), "Package")
              .setLongLongDetail(int64_t(at - runStart_), "Length");
        }
      }
      // Both casts fit, because the checks above keep the run's last number at or below
      // kHighestMember.
      set_.addPackageRange({uint32_t(runStart_), uint32_t(at - runStart_)});
      runStart_ = 0;
    } else {
      if (at > PackageNumberSet::kHighestMember) throw damagedSet("number out of range").setLongLongDetail(int64_t(at), "Edge");
      runStart_ = at;
    }
  }

  IndexRecordInput& input_;
  PackageNumberSet& set_;
  // Number 0 is not storable, so it is free to serve as the "no run" value.
  uint64_t runStart_ = 0;  // 0 when no run is open
  uint64_t fullClusters_ = 0;
  uint64_t word_ = 0;
  unsigned remainingInWord_ = 0;
};

}  // namespace

std::vector<std::pair<uint32_t, uint64_t>> PackageNumberSet::readLegacyClusters(IndexRecordInput& input,
                                                                                uint32_t count) {
  // Checked before the reserve, so a damaged count cannot ask for more memory than the data
  // justifies. The product is taken in 64 bits and cannot overflow.
  if (uint64_t(count) * kLegacyClusterBytes > input.remaining()) {
    throw damagedSet("cluster count beyond the data")
        .setDecimalDetail(long(count), "Count")
        .setLongLongDetail(int64_t(input.remaining()), "Remaining");
  }
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  clusters.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t base = input.read32();
    const uint64_t mask = input.read64();
    if (base % kClusterSpan != 0) throw damagedSet("cluster base not aligned").setHexDetail(base, "Base");
    if (mask == 0) throw damagedSet("empty cluster").setHexDetail(base, "Base");
    if ((mask & ~storableBits(base)) != 0) throw damagedSet("number out of range").setHexDetail(base, "Base");
    // Strictly ascending bases also rule out duplicates, which lets readLegacy hand the records
    // over in bulk as one sorted sequence.
    if (!clusters.empty() && base <= clusters.back().first) throw damagedSet("clusters out of order").setHexDetail(base, "Base");
    clusters.emplace_back(base, mask);
  }
  return clusters;
}

// ---- Construction ----

PackageNumberSet::PackageNumberSet() {
  // Must equal the 16 bytes that storeCluster writes and maskOf reads.
  setRecordSize(kClusterRecordBytes);
  setRecordsPerBlock(656);
  setRepackRatio(192);
}

PackageNumberSet::~PackageNumberSet() = default;

std::shared_ptr<PackageNumberSet> PackageNumberSet::makeEmpty() const { return make(); }

std::shared_ptr<SortedIndex> PackageNumberSet::copyIndex() const {
  // Insertions still waiting on the serial queue must land first, or the copy would lack them.
  sync();
  auto copy = make();
  copy->copyRecordsFrom(*this);
  return copy;
}

// Through the overridable copy: a big set's copy must keep its runs too.
std::shared_ptr<PackageNumberSet> PackageNumberSet::copy() const {
  return std::static_pointer_cast<PackageNumberSet>(copyIndex());
}

uint64_t PackageNumberSet::maskOf(const uint8_t* record) {
  // Copied out bytewise because the record pointer promises no alignment for a 64-bit read.
  uint64_t mask;
  std::memcpy(&mask, record + 8, 8);
  return mask;
}

void PackageNumberSet::storeCluster(uint8_t* record, uint32_t base, uint64_t mask) {
  std::memcpy(record, &base, 4);
  // Clearing the gap keeps leftover bytes out of the record, so equal clusters are equal byte for
  // byte.
  std::memset(record + 4, 0, 4);
  std::memcpy(record + 8, &mask, 8);
}

// ---- Stored form ----

std::shared_ptr<PackageNumberSet> PackageNumberSet::makeWithReader(ByteStreamReader& reader) {
  auto set = make();
  set->readContents(reader);
  return set;
}

std::shared_ptr<PackageNumberSet> PackageNumberSet::makeWithInput(IndexRecordInput& input) {
  auto set = make();
  set->readContents(input);
  return set;
}

std::shared_ptr<PackageNumberSet> PackageNumberSet::makeWithEnvelopeData(const std::vector<uint8_t>& data) {
  auto set = make();
  // This route demands that the data end exactly with the set; the reader and input routes accept
  // further bytes, so a set can be embedded in a longer stream.
  set->readEnvelopeData(data.data(), data.size());
  return set;
}

void PackageNumberSet::encodeWithCoder(KeyedArchiver& coder) { encodeWritableContentWithCoder(*this, coder); }

std::shared_ptr<PackageNumberSet> PackageNumberSet::makeWithCoder(KeyedUnarchiver& coder) {
  return initReadableContentWithCoder<PackageNumberSet>(coder);
}

void PackageNumberSet::readContents(ByteStreamReader& reader) {
  auto input = recordInputOver(reader);
  readContents(*input);
}

void PackageNumberSet::readContents(IndexRecordInput& input) {
  // One word serves two purposes: below kCompactControl it is the legacy cluster count, from there
  // up it is the control word that carries the tree depth.
  const uint32_t first = input.read32();
  if (first < kCompactControl) {
    readLegacy(input, first);
  } else {
    readCompact(input, first);
  }
}

void PackageNumberSet::readCompact(IndexRecordInput& input, uint32_t control) {
  // Constructing the helper is the read itself; the object has no further use.
  PackageNumberDecodingHelper decoder(input, *this, control);
}

void PackageNumberSet::readLegacy(IndexRecordInput& input, uint32_t count) {
  // The whole list is read and checked before the set is touched, so damaged legacy data leaves
  // the set as it was.
  const auto clusters = readLegacyClusters(input, count);
  // Existing records may share a base with the incoming ones, so masks are merged one by one. An
  // empty set has nothing to merge with and takes the records in batches.
  if (hasContent()) {
    std::scoped_lock lock(fastLock());
    for (const auto& [base, mask] : clusters) {
      SortedIndexMarker marker;
      addCluster(mask, base, marker);
    }
    return;
  }
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < clusters.size(); i += kLegacyReadBatch) {
    const size_t n = std::min(kLegacyReadBatch, clusters.size() - i);
    batch.assign(n * kClusterRecordBytes, 0);
    for (size_t j = 0; j < n; ++j) {
      storeCluster(batch.data() + j * kClusterRecordBytes, clusters[i + j].first, clusters[i + j].second);
    }
    insertCount(n, batch.data(), false);
  }
}

void PackageNumberSet::assembleLegacyContents(IndexRecordOutput& output) const {
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  {
    // The records are copied under the lock and written after it is released. The count comes from
    // the copy, so it agrees with the clusters that follow even if the set changes meanwhile.
    std::scoped_lock lock(fastLock());
    clusters.reserve(size_t(lockedRecordCount()));
    lockedForEachRecord([&](const uint8_t* record) {
      clusters.emplace_back(keyOf(record), maskOf(record));
      return true;
    });
  }
  output.write32(uint32_t(clusters.size()));
  for (const auto& [base, mask] : clusters) {
    output.write32(base);
    output.write64(mask);
  }
}

uint64_t PackageNumberSet::legacySizeEstimate() const { return 4 + kLegacyClusterBytes * uint64_t(recordCount()); }

std::unique_ptr<PackageNumberEncodingHelper> PackageNumberSet::makeEncoder() const {
  return std::make_unique<PackageNumberEncodingHelper>(*this);
}

uint64_t PackageNumberSet::sizeEstimate() const {
  sync();
  // Building the encoder walks the entire set, which is why it is kept for assembleContents. It
  // shows the set as it is now.
  auto encoder = makeEncoder();
  const uint64_t compactSize = encoder->estimate();
  {
    std::scoped_lock lock(encoderLock_);
    encodingHelper_ = std::move(encoder);
  }
  return std::min(compactSize, legacySizeEstimate());
}

// Gives a tie to the legacy form, as assembleContents does. The encoder made here is dropped, and
// one kept by sizeEstimate stays in place.
bool PackageNumberSet::willUseLegacyEncoding() const {
  sync();
  return makeEncoder()->estimate() >= legacySizeEstimate();
}

void PackageNumberSet::assembleContents(ByteStreamWriter& writer) {
  auto output = recordOutputOver(writer);
  assembleContents(*output);
}

void PackageNumberSet::assembleContents(IndexRecordOutput& output) {
  std::unique_ptr<PackageNumberEncodingHelper> encoder;
  {
    std::scoped_lock lock(encoderLock_);
    // Moving it out makes it good for one write; a second write builds a new tree.
    encoder = std::move(encodingHelper_);
  }
  if (!encoder) {
    sync();
    encoder = makeEncoder();
  }
  // An empty set takes 8 bytes compact and 4 legacy, so legacy wins. A single member takes 8
  // against 16, so compact wins. Members 5 to 9 take 16 either way, and the tie goes to legacy.
  if (encoder->estimate() < legacySizeEstimate()) {
    encoder->encodeToWriter(output);
  } else {
    assembleLegacyContents(output);
  }
}

std::vector<uint8_t> PackageNumberSet::envelopeData() {
  std::vector<uint8_t> bytes;
  VectorRecordOutput output(bytes);
  assembleContents(output);
  return bytes;
}

void PackageNumberSet::readEnvelopeData(const uint8_t* bytes, size_t length) {
  MemoryRecordInput input(bytes, length);
  readContents(input);
  // Checked after the read, so the set already holds the decoded members when this throws.
  if (input.remaining() != 0) throw damagedSet("bytes after the set").setLongLongDetail(int64_t(input.remaining()), "Remaining");
}

// ---- Members ----

bool PackageNumberSet::containsPackage(uint32_t number) const {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  // The search is not const, hence the cast. Records are keyed by cluster base, so the member's
  // own bit still has to be tested in the mask.
  if (!const_cast<PackageNumberSet*>(this)->searchForIndex(clusterBase(number), marker)) return false;
  return (maskOf(marker.record) & clusterBit(number)) != 0;
}

bool PackageNumberSet::addPackage(uint32_t number) {
  if (!isStorableNumber(number)) return false;
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  // True means the number is new; a number already present and one that is not storable both give
  // false.
  return addCluster(clusterBit(number), clusterBase(number), marker);
}

bool PackageNumberSet::removePackage(uint32_t number) {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  return removeCluster(clusterBit(number), clusterBase(number), marker);
}

// The caller holds fastLock. The marker carries the place found by a failed search on to
// insertRecord. A mask that adds nothing new returns false without writing, and a merge keeps the
// base, so the record order stands.
bool PackageNumberSet::addCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker) {
  if (mask == 0) return false;
  if (searchForIndex(base, marker)) {
    const uint64_t old = maskOf(marker.record);
    if ((old | mask) == old) return false;
    storeCluster(marker.record, base, old | mask);
    return true;
  }
  uint8_t record[kClusterRecordBytes];
  storeCluster(record, base, mask);
  insertRecord(record, marker);
  return true;
}

bool PackageNumberSet::removeCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker) {
  if (!searchForIndex(base, marker)) return false;
  const uint64_t old = maskOf(marker.record);
  if ((old & mask) == 0) return false;
  const uint64_t remaining = old & ~mask;
  // A record without members must go: clusterFirstPackage, for one, would take a zero mask for the
  // number base + 64.
  if (remaining == 0) {
    removeRecordAtMarker(marker);
  } else {
    storeCluster(marker.record, base, remaining);
  }
  return true;
}

bool PackageNumberSet::addPackageRange(PackageRange range) {
  if (range.length == 0) return false;
  // A range running past the last 32-bit number stops there.
  const uint64_t end = std::min<uint64_t>(range.end(), uint64_t(1) << 32);
  std::scoped_lock lock(fastLock());
  bool added = false;
  uint64_t p = range.package;
  // Works cluster by cluster. Package 60 with length 10 ends at 70: cluster 0 gets bits 60 to 63,
  // cluster 64 gets bits 0 to 5. The position is 64 bits wide so that stepping past the last
  // cluster reaches 2^32 and ends the loop instead of wrapping to 0.
  while (p < end) {
    const uint32_t base = clusterBase(uint32_t(p));
    const uint64_t from = p - base;
    const uint64_t to = std::min<uint64_t>(end - base, kClusterSpan);  // one past the last bit
    // The full-cluster case is separate because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = (to == 64 ? kFullMask : (uint64_t(1) << to) - 1) & (kFullMask << from);
    SortedIndexMarker marker;
    added |= addCluster(mask, base, marker);
    p = uint64_t(base) + kClusterSpan;
  }
  return added;
}

void PackageNumberSet::addClusters(size_t count, const uint64_t* masks, uint32_t start) {
  std::scoped_lock lock(fastLock());
  for (size_t k = 0; k < count; ++k) {
    // The masks describe adjoining clusters from start, which must be a multiple of 64. Zero masks
    // are passed over by addCluster, and the loop ends after the last base that 32 bits can hold.
    const uint64_t base = uint64_t(start) + kClusterSpan * k;
    if (base > 0xFFFFFFC0u) break;
    SortedIndexMarker marker;
    addCluster(masks[k], uint32_t(base), marker);
  }
}

uint32_t PackageNumberSet::clusterFirstPackage() const {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker = firstMarker();
  if (marker.record == nullptr) return 0;
  return keyOf(marker.record) + uint32_t(std::countr_zero(maskOf(marker.record)));
}

uint32_t PackageNumberSet::clusterLastPackage() const {
  std::scoped_lock lock(fastLock());
  SortedIndexMarker marker;
  // A marker past the end steps back onto the last record; on an empty set the step fails and 0 is
  // returned.
  marker.pastEnd = true;
  if (!decrementMarker(marker)) return 0;
  // With base 64 and bits 0 and 2 set there are 61 leading zeros, so the result is 64 + 63 − 61 =
  // 66.
  return keyOf(marker.record) + 63 - uint32_t(std::countl_zero(maskOf(marker.record)));
}

uint64_t PackageNumberSet::clusterPackageCount() const {
  std::scoped_lock lock(fastLock());
  uint64_t total = 0;
  lockedForEachRecord([&](const uint8_t* record) {
    total += uint64_t(std::popcount(maskOf(record)));
    return true;
  });
  return total;
}

// These answers come from the cluster records alone.
uint32_t PackageNumberSet::firstPackageNumber() const { return clusterFirstPackage(); }
uint32_t PackageNumberSet::lastPackageNumber() const { return clusterLastPackage(); }
uint64_t PackageNumberSet::packageCount() const { return clusterPackageCount(); }
void PackageNumberSet::removeAllPackages() { removeAllRecords(); }

// ---- Enumeration ----

std::unique_ptr<PackageNumberEnumerator> PackageNumberSet::packageEnumerator() const {
  return std::make_unique<PackageNumberEnumerator>(this);
}

std::unique_ptr<PackageNumberEdgeEnumerator> PackageNumberSet::edgeEnumerator() const {
  return std::make_unique<PackageNumberEdgeEnumerator>(this);
}

bool PackageNumberSet::enumeratePackagesUsingBlock(const PackageBlock& block) const {
  auto enumerator = packageEnumerator();
  uint32_t number = enumerator->nextPackage();
  bool stop = false;
  while (number != kEndOfPackages) {
    block(number, stop);
    // The next member is fetched before stop is looked at, so false means that members were left
    // unvisited. For 3 and 7, stopping at 3 gives false, but stopping at 7 gives true because the
    // walk was complete anyway.
    number = enumerator->nextPackage();
    if (number == kEndOfPackages) break;
    if (stop) {
      enumerator->detachIndex();
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> PackageNumberSet::allPackages() const {
  std::vector<uint32_t> numbers;
  auto enumerator = packageEnumerator();
  for (uint32_t n = enumerator->nextPackage(); n != kEndOfPackages; n = enumerator->nextPackage()) numbers.push_back(n);
  return numbers;
}

// ---- Set algebra ----

std::shared_ptr<PackageNumberSet> PackageNumberSet::setOfPackagesPassingTest(const PackageTest& test) const {
  auto result = makeEmpty();
  uint32_t base = 0;
  uint64_t mask = 0;
  auto enumerator = packageEnumerator();
  for (uint32_t n = enumerator->nextPackage(); n != kEndOfPackages; n = enumerator->nextPackage()) {
    // Members arrive in ascending order, so a changed base means the previous cluster is finished
    // and its mask can be added in one call. A mask of zero, as at the start, is not flushed.
    if (clusterBase(n) != base && mask != 0) {
      result->addClusters(1, &mask, base);
      mask = 0;
    }
    base = clusterBase(n);
    if (test(n)) mask |= clusterBit(n);
  }
  // The last cluster has no successor to trigger its flush.
  if (mask != 0) result->addClusters(1, &mask, base);
  return result;
}

namespace {

// One side of a two-set walk: the merge of a set's cluster records and range records in
// ascending order of start, a cluster first on a tie. Callers hold the set's lock and
// its range set's lock.
class SetItemCursor {
 public:
  struct Item {
    uint64_t start = 0;
    uint64_t end = 0;  // one past the last number
    uint64_t mask = 0;
    bool cluster = false;
  };

  SetItemCursor(const PackageNumberSet& set, const PackageRangeSet* ranges) : set_(set), ranges_(ranges) {
    clusterMarker_ = set.firstMarker();
    if (ranges_) rangeMarker_ = ranges_->firstMarker();
    pick();
  }

  bool valid() const { return valid_; }
  const Item& item() const { return item_; }

  void advance() {
    // The picked item tells which of the two markers it came from; that one moves and the other
    // waits. Needs a valid item.
    if (item_.cluster) {
      set_.incrementMarker(clusterMarker_);
    } else {
      ranges_->incrementMarker(rangeMarker_);
    }
    pick();
  }

 private:
  void pick() {
    const uint8_t* cluster = clusterMarker_.pastEnd ? nullptr : clusterMarker_.record;
    const uint8_t* range = (ranges_ && !rangeMarker_.pastEnd) ? rangeMarker_.record : nullptr;
    valid_ = cluster != nullptr || range != nullptr;
    if (!valid_) return;
    if (cluster && (!range || SortedIndex::keyOf(cluster) <= SortedIndex::keyOf(range))) {
      item_.start = SortedIndex::keyOf(cluster);
      // A cluster's extent is its full 64 numbers whatever its mask holds, so two overlapping
      // items need not have a member in common.
      item_.end = item_.start + kClusterSpan;
      item_.mask = PackageNumberSet::maskOf(cluster);
      item_.cluster = true;
    } else {
      const PackageRange r = PackageRangeSet::rangeOf(range);
      item_.start = r.package;
      item_.end = r.end();
      item_.mask = 0;
      item_.cluster = false;
    }
  }

  const PackageNumberSet& set_;
  const PackageRangeSet* ranges_;
  SortedIndexMarker clusterMarker_, rangeMarker_;
  Item item_;
  bool valid_ = false;
};

// Walks two sets in step and calls meet(a, b) for every pair of items that share
// numbers; meet answers whether to stop. The item that ends first advances (both on a
// tie), so no overlapping pair is missed.
template <class Meet>
void walkTogether(const PackageNumberSet& a, const PackageNumberSet& b, Meet meet) {
  std::mutex noRangesA, noRangesB;
  const PackageRangeSet* rangesA = a.rangeSet();
  const PackageRangeSet* rangesB = b.rangeSet();
  std::scoped_lock locks(a.fastLock(), b.fastLock(), rangesA ? rangesA->fastLock() : noRangesA,
                         rangesB ? rangesB->fastLock() : noRangesB);
  SetItemCursor left(a, rangesA), right(b, rangesB);
  while (left.valid() && right.valid()) {
    const auto& x = left.item();
    const auto& y = right.item();
    if (x.start < y.end && y.start < x.end) {
      if (meet(x, y)) return;
    }
    // The item that ends later may still meet the other side's next one. With [0, 64) against [10,
    // 200) the first advances and the second stays.
    if (x.end < y.end) {
      left.advance();
    } else if (y.end < x.end) {
      right.advance();
    } else {
      left.advance();
      right.advance();
    }
  }
}

// The mask of numbers that two overlapping items share inside the cluster at base.
uint64_t sharedClusterBits(const SetItemCursor::Item& x, const SetItemCursor::Item& y) {
  // Cluster bases are aligned, so two overlapping clusters have the same base. For a cluster and a
  // range the whole cluster mask counts as shared, which rests on the range covering all of that
  // cluster.
  if (x.cluster && y.cluster) return x.mask & y.mask;
  return x.cluster ? x.mask : y.mask;
}

}  // namespace

bool PackageNumberSet::intersectsSet(const PackageNumberSet* other) const {
  if (other == nullptr) return false;
  // Must be settled here, since walkTogether cannot lock one set twice.
  if (other == this) return hasPackages();
  bool found = false;
  walkTogether(*this, *other, [&](const SetItemCursor::Item& x, const SetItemCursor::Item& y) {
    // Two overlapping ranges share a member for certain; with a cluster involved the mask decides.
    found = (!x.cluster && !y.cluster) || sharedClusterBits(x, y) != 0;
    return found;
  });
  return found;
}

bool PackageNumberSet::containsSet(const PackageNumberSet* other) const {
  // A null set counts as empty and is contained in any set.
  if (other == nullptr || other == this) return true;
  // Snapshot the other set first so that only one set is locked at a time.
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  {
    std::scoped_lock lock(other->fastLock());
    other->lockedForEachRecord([&](const uint8_t* record) {
      clusters.emplace_back(keyOf(record), maskOf(record));
      return true;
    });
  }
  for (const auto& [base, mask] : clusters) {
    // Clearing the lowest set bit on each pass visits the members and skips the gaps.
    for (uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      if (!containsPackage(base + uint32_t(std::countr_zero(bits)))) return false;
    }
  }
  if (const PackageRangeSet* ranges = other->rangeSet()) {
    for (const auto& range : ranges->allRanges()) {
      for (uint64_t n = range.package; n < range.end(); ++n) {
        const uint32_t number = uint32_t(n);
        if (const PackageRangeSet* mine = rangeSet()) {
          const uint64_t covering = mine->rangeContainingPackage(number);
          if (covering != 0) {
            // Jumps to the last number of this set's covering range, and the loop's increment
            // moves beyond it. If the other range starts at 100 and the covering one ends before
            // 500, n goes from 100 to 499 and then 500, so long runs need few lookups.
            n = PackageRange::fromValue(covering).end() - 1;
            continue;
          }
        }
        if (!containsPackage(number)) return false;
      }
    }
  }
  return true;
}

void PackageNumberSet::addIntersectionTo(const PackageNumberSet* other, PackageNumberSet& result) const {
  if (other == nullptr) return;
  if (other == this) {
    addAllPackagesToSet(&result);
    return;
  }
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  std::vector<PackageRange> ranges;
  // Results are gathered in local lists while both sets are locked; meet always answers false so
  // that the walk runs to its end.
  walkTogether(*this, *other, [&](const SetItemCursor::Item& x, const SetItemCursor::Item& y) {
    if (!x.cluster && !y.cluster) {
      const uint64_t start = std::max(x.start, y.start), end = std::min(x.end, y.end);
      ranges.push_back({uint32_t(start), uint32_t(end - start)});
    } else {
      const uint64_t bits = sharedClusterBits(x, y);
      if (bits != 0) clusters.emplace_back(uint32_t(x.cluster ? x.start : y.start), bits);
    }
    return false;
  });
  // The result is filled once both sets are unlocked.
  for (const auto& [base, mask] : clusters) result.addClusters(1, &mask, base);
  for (const auto& range : ranges) result.addPackageRange(range);
}

void PackageNumberSet::unionSet(const PackageNumberSet* other) {
  if (other == nullptr || other == this) return;
  other->addAllPackagesToSet(this);
}

void PackageNumberSet::addAllPackagesToSet(PackageNumberSet* other) const {
  if (other == nullptr || other == this) return;
  // Both locks are taken in one step, so two threads uniting the same sets in opposite directions
  // cannot deadlock. The check for the same set above prevents locking one mutex twice.
  std::scoped_lock locks(fastLock(), other->fastLock());
  lockedForEachRecord([&](const uint8_t* record) {
    SortedIndexMarker marker;
    other->addCluster(maskOf(record), keyOf(record), marker);
    return true;
  });
}

bool PackageNumberSet::isSetEfficient() const {
  std::scoped_lock lock(fastLock());
  const uint64_t n = uint64_t(lockedRecordCount());
  const uint64_t perBlock = recordsPerBlock();
  if (n <= 2 * perBlock) return true;
  // A partly filled cluster costs 3 and an unbroken run of full clusters costs 2 in total, against
  // 3 for each record as stored. The allowance of 6 per block equals two blocks of records. With
  // 656 records per block, 2000 adjoining full clusters give 2 + 3936, below 6000, so the set is
  // not efficient.
  uint64_t cost = 0;
  bool haveExpected = false;
  uint32_t expected = 0;
  lockedForEachRecord([&](const uint8_t* record) {
    const uint32_t base = keyOf(record);
    if (maskOf(record) != kFullMask) {
      cost += 3;
    } else {
      cost += (haveExpected && base == expected) ? 0 : 2;
      haveExpected = true;
      expected = base + kClusterSpan;
    }
    return true;
  });
  return cost + 6 * perBlock >= 3 * n;
}

std::shared_ptr<PackageNumberSet> PackageNumberSet::efficientSet() const {
  if (isSetEfficient()) {
    // An efficient set is returned as itself, not as a copy, so changes made through the result
    // change this set. The lock gives null when no shared pointer owns the set, and then a copy is
    // returned.
    auto self = std::const_pointer_cast<PackageNumberSet>(
        std::dynamic_pointer_cast<const PackageNumberSet>(weak_from_this().lock()));
    return self ? self : copy();
  }
  auto big = BigPackageSet::make();
  addAllPackagesToSet(big.get());
  return big;
}

// ---- Insertions from several threads ----

DispatchQueue PackageNumberSet::serialQueue() const {
  std::scoped_lock lock(queueLock_);
  // Chosen in rotation on first request and kept afterwards, so one set's jobs stay in order. Sets
  // share the 32 queues, so a wait may include another set's jobs.
  if (!serialQueue_) serialQueue_ = insertQueues()[nextInsertQueue.fetch_add(1) % kInsertQueues];
  return serialQueue_;
}

void PackageNumberSet::sync() const {
  DispatchQueue queue;
  {
    std::scoped_lock lock(queueLock_);
    queue = serialQueue_;
  }
  // An empty job on a serial queue finishes after the jobs queued before it. The wait happens
  // outside queueLock_, so those jobs may still call serialQueue. A job already on the queue must
  // not wait for itself, and a set that was never given a queue has nothing to wait for.
  if (queue && !queue.isCurrent()) queue.sync([] {});
}

void PackageNumberSet::compact() {
  // Lets queued insertions land before the records are repacked.
  sync();
  SortedIndex::compact();
}

// ---- Equality and diagnostics ----

bool PackageNumberSet::isRecordEqualTo(const uint8_t* a, const uint8_t* b) const {
  return keyOf(a) == keyOf(b) && maskOf(a) == maskOf(b);
}

std::string PackageNumberSet::diagnosticSummary() const {
  const uint64_t clusters = uint64_t(recordCount());
  // Also keeps the average below from dividing by zero.
  if (clusters == 0) return className() + "(empty)";
  const uint64_t packages = clusterPackageCount();
  char text[128];
  std::snprintf(text, sizeof text, "(%llu pkgs, %llu clusters, avg %.1f)", (unsigned long long)packages,
                (unsigned long long)clusters, double(packages) / double(clusters));
  return className() + text;
}

std::string PackageNumberSet::diagnosticDescriptionOfRecord(const uint8_t* record) const {
  const uint32_t base = keyOf(record);
  const uint64_t mask = maskOf(record);
  std::string text = "[" + std::to_string(base);
  char separator = ':';
  unsigned i = 0;
  // Three or more adjoining members are written as a span, fewer as single numbers. Base 64 with
  // bits 0, 1, 2 and 4 gives "[64: 64-66, 68]".
  while (i < 64) {
    if (((mask >> i) & 1) == 0) {
      ++i;
      continue;
    }
    unsigned j = i;
    while (j + 1 < 64 && ((mask >> (j + 1)) & 1)) ++j;
    char part[48];
    if (j - i + 1 >= 3) {
      std::snprintf(part, sizeof part, "%c %u-%u", separator, base + i, base + j);
      separator = ',';
      text += part;
    } else {
      for (unsigned k = i; k <= j; ++k) {
        std::snprintf(part, sizeof part, "%c %u", separator, base + k);
        separator = ',';
        text += part;
      }
    }
    i = j + 1;
  }
  return text + "]";
}

// ---- PackageNumberEnumerator ----

uint32_t PackageNumberEnumerator::nextPackage() {
  while (remainingCluster_ == 0) {
    const uint8_t* record = nextRecord();
    if (record == nullptr) return PackageNumberSet::kEndOfPackages;
    nextPackage_ = SortedIndex::keyOf(record);
    remainingCluster_ = PackageNumberSet::maskOf(record);
  }
  // The mask is shifted down as members are taken, and nextPackage_ moves with it. Base 64 with
  // bits 1 and 3 yields 65, leaving bit 1 set at position 66, and then 67.
  const unsigned skip = unsigned(std::countr_zero(remainingCluster_));
  nextPackage_ += skip;
  remainingCluster_ >>= skip;
  const uint32_t number = uint32_t(nextPackage_);
  // A separate shift by one: when bit 63 is the only member, a single shift of skip + 1 would be
  // 64, which is undefined.
  remainingCluster_ >>= 1;
  nextPackage_ += 1;
  return number;
}

void PackageNumberEnumerator::detachIndex() {
  SortedIndexEnumerator::detachIndex();
  // Without this, members left over from the current cluster would still be returned after
  // detaching.
  remainingCluster_ = 0;
}

// ---- PackageNumberEdgeEnumerator ----

PackageNumberEdgeEnumerator::PackageNumberEdgeEnumerator(const PackageNumberSet* set) : SortedIndexEnumerator(set) {
  // During construction a virtual call reaches this class's nextRun and not a subclass's, which is
  // why subclasses take the Unprimed constructor and prime later.
  prime();
}

// Fetches a whole run and stands on its start; the end is kept as the falling edge to come.
void PackageNumberEdgeEnumerator::prime() {
  uint64_t start, end;
  if (nextRun(start, end)) {
    number_ = start;
    runEnd_ = end;
    edge_ = true;
    standing_ = true;
  } else {
    standing_ = false;
  }
}

// A falling edge comes from the stored run end without reading further; a rising edge fetches the
// next run. For members 5 to 9 the walk stands on 5, moves to 10, then returns false and keeps
// doing so.
bool PackageNumberEdgeEnumerator::nextEdge() {
  if (!standing_) return false;
  if (edge_) {
    number_ = runEnd_;
    edge_ = false;
    return true;
  }
  uint64_t start, end;
  if (!nextRun(start, end)) {
    standing_ = false;
    return false;
  }
  number_ = start;
  runEnd_ = end;
  edge_ = true;
  return true;
}

bool PackageNumberEdgeEnumerator::nextRun(uint64_t& start, uint64_t& end) { return nextClusterRun(start, end); }

bool PackageNumberEdgeEnumerator::nextClusterRun(uint64_t& start, uint64_t& end) {
  // current_ and maskPosition_ carry over between calls, so a cluster with several runs is resumed
  // at the first bit not yet used.
  for (;;) {
    if (current_ == nullptr) {
      current_ = nextRecord();
      maskPosition_ = 0;
      if (current_ == nullptr) return false;
    }
    const uint64_t rest = maskPosition_ < 64 ? PackageNumberSet::maskOf(current_) >> maskPosition_ : 0;
    if (rest == 0) {
      current_ = nullptr;
      continue;
    }
    // 64 bits wide because the end of a run in the topmost cluster is 2^32.
    uint64_t base = SortedIndex::keyOf(current_);
    maskPosition_ += unsigned(std::countr_zero(rest));
    start = base + maskPosition_;
    for (;;) {
      // The shift brings zeros in at the top, so the count cannot pass bit 63. A sum of exactly 64
      // means the run touches the cluster's end.
      const uint64_t ones = unsigned(std::countr_one(PackageNumberSet::maskOf(current_) >> maskPosition_));
      if (maskPosition_ + ones < 64) {
        maskPosition_ += unsigned(ones);
        end = base + maskPosition_;
        return true;
      }
      // The run reaches the cluster's end: it goes on when the next cluster adjoins
      // and starts with a member.
      const uint8_t* next = nextRecord();
      maskPosition_ = 0;
      // The next record becomes the current one even when it does not continue the run, since it
      // has been read already and the following call must start at its bit 0. Bits 62 and 63 of
      // cluster 0 followed by bit 0 of cluster 64 form one run, 62 up to 65.
      current_ = next;
      if (next == nullptr || SortedIndex::keyOf(next) != base + 64 || (PackageNumberSet::maskOf(next) & 1) == 0) {
        end = base + 64;
        return true;
      }
      base += 64;
    }
  }
}

}  // namespace kavrell
