/*
 * Reads a list's header, checks it and wraps the coded bytes without decoding them; the numbers
 * come out only when an iterator walks them. The other factory methods all end in make, which
 * builds the object. Child lists are fetched during a walk, so a list of lists needs its package
 * source by then. Damaged codes or a missing source therefore show up in the walk, not at
 * construction.
 */
#include "repository/sets/PackageList.h"

#include <cstring>

#include "foundation/ByteOrder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/sets/DuplicatePackagesIndex.h"

namespace kavrell {

namespace {

// The mask leaves four bits, so a header can name types up to 15; 2 and above are refused before a
// length is worked out from the type.
void checkCompressionType(int compressionType) {
  if (compressionType != PackageList::kRawCompression && compressionType != PackageList::kDeltaCompression) {
    throw KLException(KLException::Data, "unknown package list compression")
        .setDecimalDetail(compressionType, "compression")
        .setFlag(".DataBad");
  }
}

KLException endOfStream(size_t remaining, size_t requested) {
  return KLException(KLException::Data, "reader end of stream")
      .setLongLongDetail(int64_t(remaining), "Remaining")
      .setLongLongDetail(int64_t(requested), "Requested")
      .setFlag(".DataBad");
}

}  // namespace

std::shared_ptr<PackageList> PackageList::parse(const uint8_t* bytes, size_t available, size_t& consumed,
                                                std::shared_ptr<const void> dataResource,
                                                std::shared_ptr<PackageFetcher> packageSource) {
  if (available < 4) throw endOfStream(available, 4);
  const uint16_t count = loadBigEndian16(bytes);
  const uint16_t flags = loadBigEndian16(bytes + 2);
  const int compressionType = (flags & kCompressionMask) >> kCompressionShift;
  checkCompressionType(compressionType);
  // Header 00 07 00 10 means 7 bytes of delta code, and consumed becomes 11; 00 07 00 00 means 7
  // raw numbers in 28 bytes, and 32.
  const size_t length = compressionType == kRawCompression ? size_t(count) * 4 : size_t(count);
  // available is at least 4 here, so the subtraction cannot wrap. consumed is left alone when this
  // throws.
  if (length > available - 4) throw endOfStream(available - 4, length);
  consumed = 4 + length;
  return make(std::move(dataResource), bytes + 4, length, compressionType, (flags & kListOfListsFlag) != 0,
              std::move(packageSource));
}

std::shared_ptr<PackageList> PackageList::makeWithReader(ByteStreamReader& reader,
                                                         std::shared_ptr<PackageFetcher> packageSource) {
  const uint16_t count = reader.readUInt16();
  const uint16_t flags = reader.readUInt16();
  const int compressionType = (flags & kCompressionMask) >> kCompressionShift;
  checkCompressionType(compressionType);
  const size_t length = compressionType == kRawCompression ? size_t(count) * 4 : size_t(count);
  std::shared_ptr<const void> keepAlive;
  // The reader hands back both the pointer and the owner that keeps it valid; the list must hold
  // the two together.
  const uint8_t* data = reader.referenceToBytes(length, &keepAlive);
  return make(std::move(keepAlive), data, length, compressionType, (flags & kListOfListsFlag) != 0,
              std::move(packageSource));
}

std::shared_ptr<PackageList> PackageList::makeWithCompressedData(std::vector<uint8_t> data, int compressionType) {
  auto holder = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  // holder is copied, not moved: the order in which arguments are evaluated is open, and a move
  // could empty it before holder->data() runs.
  return make(holder, holder->data(), holder->size(), compressionType, false);
}

std::shared_ptr<PackageList> PackageList::make(std::shared_ptr<const void> dataResource, const uint8_t* data,
                                               size_t length, int compressionType, bool listOfLists,
                                               std::shared_ptr<PackageFetcher> packageSource) {
  checkCompressionType(compressionType);
  std::shared_ptr<PackageList> list(new PackageList());
  list->dataResource_ = std::move(dataResource);
  list->rawData_ = length ? data : nullptr;
  list->dataLength_ = length;
  list->compressionType_ = compressionType;
  list->listOfLists_ = listOfLists;
  list->packageSource_ = std::move(packageSource);
  return list;
}

std::unique_ptr<PackageListIterator> PackageList::packageListIteratorIncludingMeta(bool includingMeta) const {
  return PackageListDataIterator::make(shared_from_this(), includingMeta);
}

std::unique_ptr<PackageListIterator> PackageList::packageListMetaIterator() const {
  if (!listOfLists_) return nullptr;
  // Walked as a plain list, the data of a list of lists yields the child list numbers without
  // fetching a child.
  return std::make_unique<PackageListDataIterator>(shared_from_this(), true);
}

bool PackageList::iterateNumbers(const PackageListIterator::NumberBlock& block) const {
  return packageListIterator()->iterateNumbers(block);
}

void PackageList::addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType,
                                               int metaType) const {
  if (!listOfLists_) {
    PackageListDataIterator(shared_from_this(), false).addPackageReferencesToSorter(sorter, packageType);
    return;
  }
  packageListMetaIterator()->addPackageReferencesToSorter(sorter, metaType);
  // Only this second walk fetches the child lists.
  if (sorter.includeExtendedReferences()) packageListIterator()->addPackageReferencesToSorter(sorter, packageType);
}

bool PackageList::isEqual(const PackageList& other) const {
  if (this == &other) return true;
  if (dataLength_ == other.dataLength_ && compressionType_ == other.compressionType_ &&
      (dataLength_ == 0 || std::memcmp(rawData_, other.rawData_, dataLength_) == 0)) {
    return true;
  }
  // Different codings of possibly the same numbers: compare the stored numbers.
  PackageListDataIterator mine(shared_from_this(), listOfLists_);
  PackageListDataIterator theirs(other.shared_from_this(), other.listOfLists_);
  for (;;) {
    const uint32_t a = mine.next();
    // Raw 5, 6 and delta code 00 00 00 05 01 compare equal here. When one list ends first, its 0
    // meets a number and the answer is false.
    if (a != theirs.next()) return false;
    if (a == 0) return true;
  }
}

bool PackageList::hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const {
  if (!index.hasContent()) return false;
  // The walk stops at the first hit, and its stopped result is the answer. The check for an empty
  // index above spares the walk and its fetches.
  return packageListIterator()->iterateNumbers(
      [&](uint32_t number, bool, bool& stop) { stop = index.originalOfPackage(number) != 0; });
}

}  // namespace kavrell
