// PackageList: an ordered list of u32 package numbers read back from a record body.
//
// Stored form (big-endian): u16 count, u16 list flags (bit 0: list of lists; bits
// 4-7: compression type, 0 raw, 1 delta-coded), then count × 4 bytes of raw numbers
// (type 0) or count bytes of delta code (type 1). The list points into the bytes it
// was read from and keeps them alive through its data resource; it is read-only and
// may be walked by several iterators at once from different threads. A list of lists
// names list records whose lists hold the numbers; they are fetched through the
// list's package fetcher. Always held by std::shared_ptr (iterators share it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "repository/sets/PackageListIterator.h"

namespace kavrell {

class ByteStreamReader;
class DuplicatePackagesIndex;

class PackageList : public std::enable_shared_from_this<PackageList> {
 public:
  static constexpr uint16_t kListOfListsFlag = 0x0001;
  static constexpr uint16_t kCompressionShift = 4;
  static constexpr uint16_t kCompressionMask = 0x00F0;
  static constexpr int kRawCompression = 0;
  static constexpr int kDeltaCompression = 1;

  // Reads an inline list from the reader's position, taking its data in place (the
  // reader's data resource keeps it alive). Failures as for parse.
  static std::shared_ptr<PackageList> makeWithReader(ByteStreamReader& reader,
                                                     std::shared_ptr<PackageFetcher> packageSource = nullptr);
  // Reads an inline list (count, flags, data) from `available` bytes at `bytes` and
  // stores in `consumed` the bytes it took. The list points into those bytes, which
  // `dataResource` keeps alive. A count that runs past the bytes raises "Data"
  // "reader end of stream" (".DataBad"); a compression type other than 0 and 1 raises
  // "Data" "unknown package list compression" (".DataBad").
  static std::shared_ptr<PackageList> parse(const uint8_t* bytes, size_t available, size_t& consumed,
                                            std::shared_ptr<const void> dataResource,
                                            std::shared_ptr<PackageFetcher> packageSource = nullptr);
  // A self-contained list over the given data and compression type.
  static std::shared_ptr<PackageList> makeWithCompressedData(std::vector<uint8_t> data, int compressionType);
  // A list over bytes kept alive by `dataResource`.
  static std::shared_ptr<PackageList> make(std::shared_ptr<const void> dataResource, const uint8_t* data,
                                           size_t length, int compressionType, bool listOfLists,
                                           std::shared_ptr<PackageFetcher> packageSource = nullptr);

  bool listOfLists() const { return listOfLists_; }
  bool selfContained() const { return !listOfLists_; }
  bool hasContent() const { return dataLength_ != 0; }
  int compressionType() const { return compressionType_; }
  size_t dataLength() const { return dataLength_; }
  const uint8_t* rawData() const { return rawData_; }
  const std::shared_ptr<PackageFetcher>& packageSource() const { return packageSource_; }
  void setPackageSource(std::shared_ptr<PackageFetcher> source) { packageSource_ = std::move(source); }

  // The list's numbers (through the child lists of a list of lists).
  std::unique_ptr<PackageListIterator> packageListIterator() const { return packageListIteratorIncludingMeta(false); }
  // As above; with includingMeta, each child list's own number (isMeta) comes before its numbers.
  std::unique_ptr<PackageListIterator> packageListIteratorIncludingMeta(bool includingMeta) const;
  // For a list of lists, its child list numbers marked meta; nullptr for a self-contained list.
  std::unique_ptr<PackageListIterator> packageListMetaIterator() const;
  bool iterateNumbers(const PackageListIterator::NumberBlock& block) const;

  // A self-contained list gives its numbers under packageType; a list of lists gives
  // its child lists under metaType and, when the sorter includes extended references,
  // every number they hold under packageType.
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType, int metaType) const;

  // Same bytes, or the same stored numbers one by one (a list of lists compares its
  // child list numbers, not what they hold).
  bool isEqual(const PackageList& other) const;
  size_t hash() const { return dataLength_; }
  // Whether a number of the list has an original in a non-empty duplicates index.
  bool hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const;

 private:
  PackageList() = default;

  std::shared_ptr<const void> dataResource_;
  const uint8_t* rawData_ = nullptr;
  size_t dataLength_ = 0;
  int compressionType_ = kRawCompression;
  bool listOfLists_ = false;
  std::shared_ptr<PackageFetcher> packageSource_;
};

}  // namespace kavrell
