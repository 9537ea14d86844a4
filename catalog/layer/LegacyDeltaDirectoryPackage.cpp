/*
 * Reads the two inherited lists that follow the base fields and puts them in place of those from
 * the salad.
 */
#include "catalog/layer/LegacyDeltaDirectoryPackage.h"

#include "catalog/metadata/ForkDataList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

namespace {

std::shared_ptr<const PackageList> readListWithContent(ByteStreamReader& reader) {
  // Even a list without content is read, which moves the reader on to the next field.
  auto list = PackageList::makeWithReader(reader, packageFetcherOfReader(reader));
  return list->hasContent() ? list : nullptr;
}

}  // namespace

void LegacyDeltaDirectoryPackage::readLegacyFields(ByteStreamReader& reader) {
  LegacyDirectoryPackage::readLegacyFields(reader);
  auto files = readListWithContent(reader);
  auto directories = readListWithContent(reader);
  setInheritedLists(std::move(files), std::move(directories));
}

}  // namespace kavrell
