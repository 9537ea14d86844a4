// IconPackageCache: the icons of one open archive by icon package number, read through
// the archive's package source on first use and kept. The open archive makes one when
// its preparation word asks for it (registerMetadataClasses installs the maker) and
// answers it as RepositoryPackage::iconCache().
//
// The cache bounds itself at about 300 icons: a miss in a fuller cache first removes
// about one icon in twenty, picked at random.
//
// Ownership and threads: held by std::shared_ptr; holds its package source. Any thread
// may call it: lookups and loads hold the cache's lock (one load at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "status/ItemIconSource.h"
#include "catalog/metadata/IconPackage.h"

namespace kavrell {

class PackageSource;

class IconPackageCache : public ItemIconSource {
 public:
  // A miss in a cache holding more icons than this thins it first.
  static constexpr size_t kThinningThreshold = 300;
  // The keys skipped between two removals are drawn from 0 to this, uniformly.
  static constexpr unsigned kMostSkippedWhenThinning = 39;

  // The source may be null (an archive opened without its data file): generic icons
  // are answered, stored ones raise "IO" "archive data file is not open".
  explicit IconPackageCache(std::shared_ptr<PackageSource> source);

  const std::shared_ptr<PackageSource>& iconSource() const { return iconSource_; }

  // The cached icon, else loaded and cached. A load that fails caches nothing and
  // raises its failure.
  IconPackage::Ref iconPackageForPackage(uint32_t number);
  bool hasIconsForPackage(uint32_t number);
  // Null for number 0, else the best data of the icon for that size.
  IconData bestDataForIconSize(unsigned index, uint32_t number);
  // The icon's data of that size (null for number 0 and for sizes it lacks).
  IconData dataForIconSize(unsigned index, uint32_t number);
  // For item statuses: the icon's data at the first size.
  IconData iconData(uint32_t number) override { return dataForIconSize(0, number); }

  size_t count();

  // Tests may seed the thinning's random choices.
  void seedRandomForTesting(uint32_t seed);

 private:
  void lockedThin();

  std::shared_ptr<PackageSource> iconSource_;
  std::mutex lock_;
  std::map<uint32_t, IconPackage::Ref> icons_;
  std::minstd_rand random_;
};

}  // namespace kavrell
