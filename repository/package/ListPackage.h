// ListPackage: the reader of list records (record type 2): the record header and one
// inline package list, nothing after it. Decoded through ContentPackage's reader table
// (registered for type 2 in ListPackage.cpp); read-only once decoded.
//
// The list reaches child list records of a list of lists through a PackageFetcher made
// from the record's package source by the function set with setPackageFetcherMaker
// (the package source's owner installs it once); without one, a list of lists read
// here cannot be followed and its iterators raise "Data" (".DataBad").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "repository/package/ContentPackage.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

class ListPackage : public ContentPackage {
 public:
  using PackageFetcherMaker = std::function<std::shared_ptr<PackageFetcher>(const std::shared_ptr<PackageSource>&)>;

  ListPackage() = default;

  uint8_t type() const override { return kPackageTypeList; }
  // Header, then the list; bytes left over raise "Data" "extranious data" (".DataBad").
  void initWithReader(ByteStreamReader& reader) override;

  const std::shared_ptr<const PackageList>& list() const { return list_; }
  // The list's references: data numbers as type 1, list records as type 2.
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;

  bool isEqual(const ContentPackage& other) const override;
  uint64_t hash() const override;

  static void setPackageFetcherMaker(PackageFetcherMaker maker);
  // The fetcher for lists read through that source (null without a maker or a source);
  // for every record reader that reads package lists.
  static std::shared_ptr<PackageFetcher> packageFetcherForSource(const std::shared_ptr<PackageSource>& source);

 private:
  std::shared_ptr<const PackageList> list_;
};

}  // namespace kavrell
