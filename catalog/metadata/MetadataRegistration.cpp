/*
 * Hands RepositoryPackage a function that makes an IconPackageCache from a package source.
 */
#include "catalog/metadata/MetadataRegistration.h"

#include <mutex>

#include "catalog/metadata/IconPackageCache.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

void registerMetadataClasses() {
  static std::once_flag once;
  // Concurrent callers wait here until the maker is set; later calls change nothing.
  std::call_once(once, [] {
    RepositoryPackage::setIconCacheMaker(
        [](std::shared_ptr<PackageSource> source) { return std::make_shared<IconPackageCache>(std::move(source)); });
  });
}

}  // namespace kavrell
