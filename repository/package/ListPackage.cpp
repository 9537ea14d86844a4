/*
 * Decodes list records and compares them, and holds the one process-wide maker of package
 * fetchers. A static registration makes the type known before main runs. Decoding reads the common
 * header first, since the package source it yields picks the fetcher, then the list, and then
 * insists that the reader is used up. The maker sits behind a mutex, so it can be set while other
 * threads decode.
 */
#include "repository/package/ListPackage.h"

#include <mutex>

#include "repository/io/ByteStreamReader.h"

namespace kavrell {

namespace {

const ContentPackageReaderRegistration listRegistration(kPackageTypeList,
                                                        [] { return std::make_shared<ListPackage>(); });

std::mutex& makerLock() {
  static std::mutex lock;
  return lock;
}

ListPackage::PackageFetcherMaker& fetcherMaker() {
  // Never destroyed: threads may still use it while the process exits.
  static ListPackage::PackageFetcherMaker& maker = *new ListPackage::PackageFetcherMaker;
  return maker;
}

}  // namespace

std::shared_ptr<PackageFetcher> ListPackage::packageFetcherForSource(const std::shared_ptr<PackageSource>& source) {
  if (!source) return nullptr;
  PackageFetcherMaker maker;
  {
    // The maker is copied under the lock but called outside it, so a slow maker holds up no other
    // thread and one that sets a new maker cannot deadlock.
    std::lock_guard<std::mutex> lock(makerLock());
    maker = fetcherMaker();
  }
  return maker ? maker(source) : nullptr;
}

void ListPackage::setPackageFetcherMaker(PackageFetcherMaker maker) {
  std::lock_guard<std::mutex> lock(makerLock());
  fetcherMaker() = std::move(maker);
}

void ListPackage::initWithReader(ByteStreamReader& reader) {
  ContentPackage::initWithReader(reader);
  list_ = PackageList::makeWithReader(reader, packageFetcherForSource(packageSource()));
  if (const uint64_t left = reader.remaining()) {
    throw KLException(KLException::Data, "extranious data")
        .setLongLongDetail(int64_t(left), "Remaining")
        .setPackageNumber(number())
        .setPackageType(type())
        .setFlag(".DataBad");
  }
}

void ListPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  if (list_) list_->addPackageReferencesToSorter(sorter, kPackageTypeData, kPackageTypeList);
}

bool ListPackage::isEqual(const ContentPackage& other) const {
  const auto* otherList = dynamic_cast<const ListPackage*>(&other);
  if (!otherList) return false;
  if (this == otherList) return true;
  if (number() != other.number() || flags() != other.flags() || version() != other.version()) return false;
  // Also true when both lists are null; with just one null, the next line answers false.
  if (list_ == otherList->list_) return true;
  return list_ && otherList->list_ && list_->isEqual(*otherList->list_);
}

uint64_t ListPackage::hash() const { return ContentPackage::hash() ^ (list_ ? list_->hash() : 0); }

}  // namespace kavrell
