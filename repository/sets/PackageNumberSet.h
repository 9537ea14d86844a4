// PackageNumberSet: a set of package numbers (1 to 0xFFFFFF00) held as clusters of 64
// consecutive numbers in a sorted index of 16-byte records: the cluster base (a
// multiple of 64, the key) and a 64-bit mask whose bit i stands for base + i. A stored
// cluster never has an empty mask.
//
// Stored form (big-endian), whichever is smaller, the legacy form on a tie:
//   legacy:  u32 cluster count (< 0x10000000), then u32 base and u64 mask per cluster;
//   compact: u32 0x10000000 + depth, u32 first member, then the edge tree of the set
//            in base-3 digits packed 40 to a u64 word (see PackageNumberSet.cpp).
// Readers never trust counts or lengths read from the stream: a form that runs past its
// bytes, holds a number outside 1…0xFFFFFF00, or clusters out of order raises "Data"
// with ".DataBad".
//
// Threads: each member operation takes fastLock for its duration; addCluster and
// removeCluster expect the caller to hold it. Sets filled from several threads queue
// their insertions on serialQueue() (one of 32 process-wide serial queues).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "repository/io/ReadableContent.h"
#include "repository/sets/PackageRangeSet.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

class PackageNumberEnumerator;
class PackageNumberEdgeEnumerator;
class PackageNumberEncodingHelper;

class PackageNumberSet : public SortedIndex, public WritableContent, public ReadableContent {
 public:
  using PackageBlock = std::function<void(uint32_t number, bool& stop)>;
  using PackageTest = std::function<bool(uint32_t number)>;

  static constexpr uint32_t kEndOfPackages = 0xFFFFFFFFu;
  static constexpr uint32_t kHighestMember = 0xFFFFFF00u;
  static constexpr uint32_t kCompactControl = 0x10000000u;

  PackageNumberSet();
  ~PackageNumberSet() override;
  static std::shared_ptr<PackageNumberSet> make() { return std::make_shared<PackageNumberSet>(); }
  // A set read from its stored form (initWithReader:).
  static std::shared_ptr<PackageNumberSet> makeWithReader(ByteStreamReader& reader);
  static std::shared_ptr<PackageNumberSet> makeWithInput(IndexRecordInput& input);
  // A new empty set of the receiver's class.
  virtual std::shared_ptr<PackageNumberSet> makeEmpty() const;

  std::shared_ptr<SortedIndex> copyIndex() const override;
  // A copy of the receiver's own class (a big set keeps its runs).
  std::shared_ptr<PackageNumberSet> copy() const;

  // ---- Stored form ----
  // Adds what the stored form holds to this set (initWithReader: on an empty set).
  void readContents(IndexRecordInput& input);
  void readContents(ByteStreamReader& reader);
  void assembleContents(ByteStreamWriter& writer) override;
  void assembleContents(IndexRecordOutput& output);
  // Waits for queued insertions, makes and keeps the compact encoder for the next
  // assembleContents, and answers the smaller of the two sizes.
  uint64_t sizeEstimate() const override;
  virtual uint64_t legacySizeEstimate() const;
  bool willUseLegacyEncoding() const;
  virtual void readLegacy(IndexRecordInput& input, uint32_t count);
  virtual void assembleLegacyContents(IndexRecordOutput& output) const;
  // The stored form as bytes, written without segment encoding (the keyed-coding
  // "envelope" value), and a set read back from exactly such bytes.
  std::vector<uint8_t> envelopeData();
  void readEnvelopeData(const uint8_t* bytes, size_t length);
  static std::shared_ptr<PackageNumberSet> makeWithEnvelopeData(const std::vector<uint8_t>& data);
  // Keyed (secure) coding: the stored form as data under "envelope".
  void encodeWithCoder(KeyedArchiver& coder);
  static std::shared_ptr<PackageNumberSet> makeWithCoder(KeyedUnarchiver& coder);

  // ---- Members ----
  static bool isStorableNumber(uint32_t number) { return uint32_t(number + 255u) >= 256u; }
  virtual bool containsPackage(uint32_t number) const;
  virtual bool addPackage(uint32_t number);
  virtual bool removePackage(uint32_t number);
  virtual bool addPackageRange(PackageRange range);
  // Whether long runs are kept as ranges rather than as one cluster per 64 numbers, so
  // that reading a stored run costs the same whatever its length.
  virtual bool keepsRunsAsRanges() const { return false; }
  // Adds count masks, the k-th to the cluster at start + 64k; start is a cluster base.
  void addClusters(size_t count, const uint64_t* masks, uint32_t start);
  // ORs / clears mask bits of the cluster at base (caller holds fastLock); the marker is
  // left at the cluster's position. Whether any bit changed.
  virtual bool addCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker);
  virtual bool removeCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker);
  virtual uint32_t firstPackageNumber() const;
  virtual uint32_t lastPackageNumber() const;
  virtual uint64_t packageCount() const;
  virtual bool hasPackages() const { return hasContent(); }
  virtual void removeAllPackages();

  // ---- Enumeration ----
  virtual std::unique_ptr<PackageNumberEnumerator> packageEnumerator() const;
  virtual std::unique_ptr<PackageNumberEdgeEnumerator> edgeEnumerator() const;
  // Ascending; false when the block stopped the walk before the members ran out.
  bool enumeratePackagesUsingBlock(const PackageBlock& block) const;
  std::vector<uint32_t> allPackages() const;

  // ---- Set algebra ----
  std::shared_ptr<PackageNumberSet> setOfPackagesPassingTest(const PackageTest& test) const;
  bool intersectsSet(const PackageNumberSet* other) const;
  bool containsSet(const PackageNumberSet* other) const;
  void unionSet(const PackageNumberSet* other);
  // ORs every member of this set into the other (this set's lock, then the other's).
  virtual void addAllPackagesToSet(PackageNumberSet* other) const;
  virtual bool isSetEfficient() const;
  // This set when it is already of the better kind, else a converted copy.
  virtual std::shared_ptr<PackageNumberSet> efficientSet() const;
  // The range half of a big set; none for a plain set.
  virtual const PackageRangeSet* rangeSet() const { return nullptr; }

  // ---- Insertions from several threads ----
  DispatchQueue serialQueue() const;
  void sync() const;
  void compact() override;

  // ---- Records, equality, diagnostics ----
  static uint64_t maskOf(const uint8_t* record);
  static void storeCluster(uint8_t* record, uint32_t base, uint64_t mask);
  bool isRecordEqualTo(const uint8_t* a, const uint8_t* b) const override;
  std::string className() const override { return "PackageNumberSet"; }
  std::string diagnosticSummary() const override;
  std::string diagnosticDescriptionOfRecord(const uint8_t* record) const override;
  virtual uint64_t diagnosticPackageCount() const { return clusterPackageCount(); }

 protected:
  uint64_t clusterPackageCount() const;
  uint32_t clusterFirstPackage() const;
  uint32_t clusterLastPackage() const;
  // The compact form of this set's members (both kinds use it).
  std::unique_ptr<PackageNumberEncodingHelper> makeEncoder() const;
  void readCompact(IndexRecordInput& input, uint32_t control);
  // count legacy clusters (base, mask), checked: aligned, not empty, storable numbers,
  // strictly ascending; otherwise "Data" ".DataBad".
  static std::vector<std::pair<uint32_t, uint64_t>> readLegacyClusters(IndexRecordInput& input, uint32_t count);
  // Adds the members common to this set and the other to the result (a third set).
  void addIntersectionTo(const PackageNumberSet* other, PackageNumberSet& result) const;

 private:
  mutable std::mutex queueLock_;
  mutable DispatchQueue serialQueue_;
  mutable std::mutex encoderLock_;
  mutable std::unique_ptr<PackageNumberEncodingHelper> encodingHelper_;
};

}  // namespace kavrell
