// Filter: tells a catalog processor, for the one folder it walks, which files and
// subfolders it handles, and hands each subfolder the filter that applies inside it.
// This header holds the base and the structural kinds: the constant leaves, the
// backup-exclusion leaf, the depth limit, negation, the nested condition and the
// any-of / all-of combinations. The kinds that match particular items are in
// SpecificItemFilter.h and MatchingItemFilter.h.
//
// A filter does not change once in use: prepareForDirectory, filterForSubdirectory and
// optimized answer the receiver or a new filter. The one mutation is optimized() of a
// combination, which folds the combination's own list; builders apply it as they build.
// A null answer of filterForSubdirectory means nothing below matches; consumers turn it
// into a NothingFilter.
//
// Ownership and threads: filters are shared (shared_ptr) and used on the thread of the
// command that owns the processors; they take no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"

namespace kavrell {

class Filter;
using FilterRef = std::shared_ptr<Filter>;
using FilterList = std::vector<FilterRef>;

class Filter : public std::enable_shared_from_this<Filter> {
 public:
  virtual ~Filter() = default;

  // The filter to use for the contents of the folder about to be walked.
  virtual FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory);
  virtual bool allowsEverything() const { return false; }
  virtual bool allowsNothing() const { return false; }
  virtual bool allowsFile(WBFileInfo& file);
  virtual bool allowsSubdirectory(WBDirectory& directory);
  // The filter for the subfolder's contents; null when nothing below matches.
  virtual FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory);
  virtual FilterRef optimized();
  // A short text of the filter's shape, for logs and tests.
  virtual std::string description() const = 0;

  // A NothingFilter in place of a null filter.
  static FilterRef orNothing(const FilterRef& filter);

 protected:
  FilterRef self() { return shared_from_this(); }
};

class EverythingFilter : public Filter {
 public:
  static FilterRef filter() { return std::make_shared<EverythingFilter>(); }
  bool allowsEverything() const override { return true; }
  bool allowsFile(WBFileInfo&) override { return true; }
  bool allowsSubdirectory(WBDirectory&) override { return true; }
  std::string description() const override { return "Everything"; }
};

class NothingFilter : public Filter {
 public:
  static FilterRef filter() { return std::make_shared<NothingFilter>(); }
  bool allowsNothing() const override { return true; }
  std::string description() const override { return "Nothing"; }
};

// Every file at every depth.
class FileFilter : public Filter {
 public:
  static FilterRef filter() { return std::make_shared<FileFilter>(); }
  bool allowsFile(WBFileInfo&) override { return true; }
  std::string description() const override { return "Files"; }
};

// Every folder at every depth.
class SubdirectoryFilter : public Filter {
 public:
  static FilterRef filter() { return std::make_shared<SubdirectoryFilter>(); }
  bool allowsSubdirectory(WBDirectory&) override { return true; }
  std::string description() const override { return "Subdirectories"; }
};

// The items not marked excluded from backups.
class CoreBackupFilter : public Filter {
 public:
  static FilterRef filter() { return std::make_shared<CoreBackupFilter>(); }
  bool allowsFile(WBFileInfo& file) override { return !file.isExcludedFromBackup(); }
  bool allowsSubdirectory(WBDirectory& directory) override { return !directory.isExcludedFromBackup(); }
  std::string description() const override { return "NotExcludedFromBackup"; }
};

// The inner filter at its own level and, below, down to `remaining` more levels.
class DepthFilter : public Filter {
 public:
  static constexpr uint64_t kIndefinitely = UINT64_MAX;
  DepthFilter(FilterRef filter, uint64_t remaining) : filter_(std::move(filter)), remaining_(remaining) {}
  static FilterRef filter(const FilterRef& filter, uint64_t depth) {
    return std::make_shared<DepthFilter>(filter, depth);
  }
  // Depth 0: only the level where it is applied.
  static FilterRef rootedFilter(const FilterRef& filter) { return DepthFilter::filter(filter, 0); }

  const FilterRef& innerFilter() const { return filter_; }
  uint64_t remaining() const { return remaining_; }

  FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  bool allowsEverything() const override { return filter_->allowsEverything(); }
  bool allowsNothing() const override { return filter_->allowsNothing(); }
  bool allowsFile(WBFileInfo& file) override { return filter_->allowsFile(file); }
  bool allowsSubdirectory(WBDirectory& directory) override { return filter_->allowsSubdirectory(directory); }
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  FilterRef optimized() override;
  std::string description() const override;

 private:
  FilterRef filter_;
  uint64_t remaining_;
};

// The items its sub-filter does not match. A null sub-filter matches nothing, so its
// negation allows everything.
class NotFilter : public Filter {
 public:
  explicit NotFilter(FilterRef subfilter) : subfilter_(std::move(subfilter)) {}
  static FilterRef filterInverting(const FilterRef& filter) { return std::make_shared<NotFilter>(filter); }
  const FilterRef& subfilter() const { return subfilter_; }

  FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  bool allowsEverything() const override { return !subfilter_ || subfilter_->allowsNothing(); }
  bool allowsNothing() const override { return subfilter_ && subfilter_->allowsEverything(); }
  bool allowsFile(WBFileInfo& file) override { return !subfilter_ || !subfilter_->allowsFile(file); }
  bool allowsSubdirectory(WBDirectory& directory) override {
    return !subfilter_ || !subfilter_->allowsSubdirectory(directory);
  }
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  FilterRef optimized() override;
  std::string description() const override;

 private:
  FilterRef subfilter_;
};

// Matches nothing at its own level; below each subfolder the condition allows, the
// replacement applies to that subfolder's contents.
class NestedFilter : public Filter {
 public:
  NestedFilter(FilterRef condition, FilterRef replacement)
      : condition_(std::move(condition)), replacement_(std::move(replacement)) {}
  static FilterRef filterWithConditionFilter(const FilterRef& condition, const FilterRef& nested) {
    return std::make_shared<NestedFilter>(condition, nested);
  }
  // Wraps from the last condition outwards: one matched folder per condition, then the
  // nested filter. Null for an empty list.
  static FilterRef filterWithConditionChain(const FilterList& conditions, const FilterRef& nested);

  const FilterRef& conditionFilter() const { return condition_; }
  const FilterRef& replacementFilter() const { return replacement_; }

  FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  bool allowsNothing() const override { return condition_->allowsNothing(); }
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  std::string description() const override;

 private:
  FilterRef condition_;
  FilterRef replacement_;
};

// The abstract base of the any-of and all-of combinations.
class MultiFilter : public Filter {
 public:
  explicit MultiFilter(FilterList filters = {}) : subFilters_(std::move(filters)) {}
  const FilterList& subFilters() const { return subFilters_; }
  virtual void addFilter(const FilterRef& filter) { subFilters_.push_back(filter); }

  FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  std::string description() const override;

 protected:
  // A new combination of the receiver's own class over the list.
  virtual FilterRef makeWithFilters(FilterList filters) const = 0;
  virtual const char* combinationName() const = 0;
  FilterList subFilters_;
};

class OrFilter : public MultiFilter {
 public:
  using MultiFilter::MultiFilter;
  static std::shared_ptr<OrFilter> filter() { return std::make_shared<OrFilter>(); }
  // Null is ignored.
  void addFilter(const FilterRef& filter) override;
  bool allowsNothing() const override { return subFilters_.empty(); }
  bool allowsFile(WBFileInfo& file) override;
  bool allowsSubdirectory(WBDirectory& directory) override;
  FilterRef optimized() override;

 protected:
  FilterRef makeWithFilters(FilterList filters) const override;
  const char* combinationName() const override { return "Or"; }
};

class AndFilter : public MultiFilter {
 public:
  using MultiFilter::MultiFilter;
  static std::shared_ptr<AndFilter> filter() { return std::make_shared<AndFilter>(); }
  // Null adds a NothingFilter.
  void addFilter(const FilterRef& filter) override;
  bool allowsNothing() const override { return subFilters_.empty(); }
  bool allowsFile(WBFileInfo& file) override;
  bool allowsSubdirectory(WBDirectory& directory) override;
  FilterRef optimized() override;

 protected:
  FilterRef makeWithFilters(FilterList filters) const override;
  const char* combinationName() const override { return "And"; }
};

}  // namespace kavrell
