/*
 * Decodes a fork record front to back, so the reads must stay in the order name, length, package
 * list.
 */
#include "catalog/metadata/ForkDataList.h"

#include <limits>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ContentReader.h"
#include "repository/package/ListPackage.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

std::shared_ptr<PackageFetcher> packageFetcherOfReader(ByteStreamReader& reader) {
  // For a reader of another kind the cast gives null, and the list is then read without a fetcher.
  auto* content = dynamic_cast<ContentReader*>(&reader);
  return content ? ListPackage::packageFetcherForSource(content->packageSource()) : nullptr;
}

ForkDataList::ForkDataList(ByteStreamReader& reader) {
  std::optional<std::string> name = reader.readString();
  if (!name) throw ByteStreamDataBad("fork without a name");
  name_ = std::move(*name);
  const uint64_t length = reader.readUInt64();
  // Checked before the cast: 0x8000000000000000 would turn into a negative length.
  if (length > uint64_t(std::numeric_limits<int64_t>::max())) {
    throw ByteStreamDataBad("fork length out of range").setLongLongHexDetail(length, "Length");
  }
  length_ = int64_t(length);
  packageList_ = PackageList::makeWithReader(reader, packageFetcherOfReader(reader));
}

}  // namespace kavrell
