// Sorters that collect package references into one package-number set per record
// type (0 to 6; 1 data, 2 list, 3 file, 4 directory, 5 legacy delta, 6 session).
//
// PackageSetSorter adds at once, under each set's own lock; any thread may call it.
// DeferredPackageSorter gathers numbers of one 64-number cluster per type under its
// lock and applies them, and ranges and sets, asynchronously on each set's serial
// queue; sync() waits until everything sorted before it is in its set. The sets are
// shared with the caller and must not be replaced while the sorter is used.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Dispatch.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

class PackageSetSorter : public PackageReferenceSorting {
 public:
  static constexpr int kTypeCount = 7;
  using SetMap = std::map<int, std::shared_ptr<PackageNumberSet>>;

  // Types 1 to 6 get the default set (when given); then each map entry puts its set
  // at its type.
  PackageSetSorter(std::shared_ptr<PackageNumberSet> defaultSet, const SetMap& map);

  void sortPackage(uint32_t number, int type) override;
  void sortPackageRange(uint32_t first, uint32_t length, int type) override;
  void sortPackageSet(const PackageNumberSet& set, int type) override;

  std::shared_ptr<PackageNumberSet> setForType(int type) const;
  bool includeExtendedReferences() const override { return includeExtendedReferences_; }
  void setIncludeExtendedReferences(bool include) { includeExtendedReferences_ = include; }

 protected:
  std::array<std::shared_ptr<PackageNumberSet>, kTypeCount> sets_;

 private:
  bool includeExtendedReferences_ = false;
};

class DeferredPackageSorter : public PackageSetSorter {
 public:
  DeferredPackageSorter(std::shared_ptr<PackageNumberSet> defaultSet, const SetMap& map);
  ~DeferredPackageSorter() override;

  void sortPackage(uint32_t number, int type) override;
  void sortPackageRange(uint32_t first, uint32_t length, int type) override;
  void sortPackageSet(const PackageNumberSet& set, int type) override;
  // Waits until every reference sorted before the call is in its set.
  void sync();

 private:
  // The cluster being gathered for one type: its base and the bits gathered so far.
  struct Gathering {
    uint32_t indexNumber = 0;
    uint64_t cluster = 0;
  };
  struct Shared {
    std::mutex lock;
    std::array<Gathering, kTypeCount> gathering;
  };
  void flushCurrent(int type, const std::shared_ptr<PackageNumberSet>& set);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::array<std::optional<DispatchQueue>, kTypeCount> writerQueues_;
};

// A single package-number set as a reference sorter: every reference goes into the
// set whatever its type; no extended references.
class PackageNumberSetSorter : public PackageReferenceSorting {
 public:
  explicit PackageNumberSetSorter(std::shared_ptr<PackageNumberSet> set) : set_(std::move(set)) {}
  void sortPackage(uint32_t number, int) override { set_->addPackage(number); }
  void sortPackageRange(uint32_t first, uint32_t length, int) override;
  void sortPackageSet(const PackageNumberSet& set, int) override { set.addAllPackagesToSet(set_.get()); }
  const std::shared_ptr<PackageNumberSet>& set() const { return set_; }

 private:
  std::shared_ptr<PackageNumberSet> set_;
};

}  // namespace kavrell
