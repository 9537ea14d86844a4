/*
 * Finds icons by number in an ordered map and, on a miss, loads them through the package source
 * while the cache's lock is held. The two data lookups go through iconPackageForPackage, so they
 * load and cache as well, whereas hasIconsForPackage and count only look.
 */
#include "catalog/metadata/IconPackageCache.h"

#include "repository/package/PackageSource.h"

namespace kavrell {

IconPackageCache::IconPackageCache(std::shared_ptr<PackageSource> source)
    : iconSource_(std::move(source)), random_(std::random_device{}()) {}

IconPackage::Ref IconPackageCache::iconPackageForPackage(uint32_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = icons_.find(number);
  if (found != icons_.end()) return found->second;
  // Thinning comes before the new icon is added, so that icon is never among those removed.
  if (icons_.size() > kThinningThreshold) lockedThin();
  auto icon = std::make_shared<IconPackage>(number);
  // Loading before emplace means a raised failure leaves no entry, and a later call tries again.
  icon->loadFromPackageSource(iconSource_);
  icons_.emplace(number, icon);
  return icon;
}

// Removes the first icon, then one after every run of 0-39 skipped icons: about one
// in twenty, without keeping track of use.
void IconPackageCache::lockedThin() {
  std::uniform_int_distribution<unsigned> skipped(0, kMostSkippedWhenThinning);
  auto icon = icons_.begin();
  while (icon != icons_.end()) {
    // Callers still holding the erased icon keep it alive through their own reference.
    icon = icons_.erase(icon);
    for (unsigned skip = skipped(random_); skip > 0 && icon != icons_.end(); --skip) ++icon;
  }
}

bool IconPackageCache::hasIconsForPackage(uint32_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  return icons_.count(number) != 0;
}

IconData IconPackageCache::bestDataForIconSize(unsigned index, uint32_t number) {
  if (number == 0) return nullptr;
  return iconPackageForPackage(number)->bestDataForIconSize(index);
}

IconData IconPackageCache::dataForIconSize(unsigned index, uint32_t number) {
  if (number == 0) return nullptr;
  return iconPackageForPackage(number)->dataForIconSize(index);
}

size_t IconPackageCache::count() {
  std::lock_guard<std::mutex> guard(lock_);
  return icons_.size();
}

void IconPackageCache::seedRandomForTesting(uint32_t seed) {
  std::lock_guard<std::mutex> guard(lock_);
  random_.seed(seed);
}

}  // namespace kavrell
