// MatchingItemFilter and its kinds: filters that match items by name, at every depth
// where they apply.
//   NamedItemFilter               the name equals a given name
//   SubdirectoryEqualsNameFilter  the same, for folders only
//   GlobItemFilter                the name matches a glob (fnmatch; a leading period must
//                                 be matched explicitly)
//   RegExItemFilter               a regular expression finds a match in the name
// A new name filter is case-insensitive; prepareForDirectory answers a case-sensitive
// copy for a folder on a case-sensitive volume (and back).
//
// Regular expressions come from files users write, so each match runs under ICU's time
// limit: a match that exceeds it counts as no match and is reported as a problem of the
// folder at work.
//
// Ownership and threads: as Filter. A RegExItemFilter holds ICU matcher state, so one
// filter object is used by one thread at a time (the walk's thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "processing/Filter.h"

struct URegularExpression;

namespace kavrell {

class MatchingItemFilter : public Filter {
 public:
  bool caseSensitive() const { return caseSensitive_; }
  virtual void setCaseSensitive(bool caseSensitive) { caseSensitive_ = caseSensitive; }
  // NO in the base.
  virtual bool matchesName(const std::string& name);
  // A copy carrying the case flag and the kind's own fields.
  virtual std::shared_ptr<MatchingItemFilter> copy() const = 0;

  FilterRef prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) override;
  bool allowsFile(WBFileInfo& file) override { return matchesName(file.name()); }
  bool allowsSubdirectory(WBDirectory& directory) override { return matchesName(directory.name()); }

 private:
  bool caseSensitive_ = false;
};

class NamedItemFilter : public MatchingItemFilter {
 public:
  static constexpr uint64_t kCaseInsensitive = 1;
  // Option bits of filterWithName(name, options).
  static constexpr uint64_t kRooted = 1;
  static constexpr uint64_t kContents = 2;
  static constexpr uint64_t kContentsMatchNothing = 4;

  explicit NamedItemFilter(std::string name) : name_(std::move(name)) {}
  static std::shared_ptr<NamedItemFilter> filterWithName(const std::string& name) {
    return std::make_shared<NamedItemFilter>(name);
  }
  // Bit kRooted wraps the filter in DepthFilter::rootedFilter.
  static FilterRef filterWithName(const std::string& name, uint64_t options);

  const std::string& name() const { return name_; }
  uint64_t compareOptions() const { return compareOptions_; }
  void setCaseSensitive(bool caseSensitive) override;
  bool matchesName(const std::string& name) override;
  std::shared_ptr<MatchingItemFilter> copy() const override;
  std::string description() const override;

 protected:
  std::string name_;
  uint64_t compareOptions_ = kCaseInsensitive;
};

class SubdirectoryEqualsNameFilter : public NamedItemFilter {
 public:
  using NamedItemFilter::NamedItemFilter;
  // kRooted as for NamedItemFilter; then kContents makes a NestedFilter over that folder
  // filter whose nested filter is a NothingFilter with kContentsMatchNothing, else an
  // EverythingFilter (options 3: everything inside such a folder at that level).
  static FilterRef filterWithName(const std::string& name, uint64_t options);
  bool allowsFile(WBFileInfo&) override { return false; }
  std::shared_ptr<MatchingItemFilter> copy() const override;
  std::string description() const override;
};

class GlobItemFilter : public MatchingItemFilter {
 public:
  static constexpr int kMatchCaseFold = 16;  // FNM_CASEFOLD
  static constexpr int kMatchPeriod = 4;     // FNM_PERIOD

  explicit GlobItemFilter(std::string pattern) : globPattern_(std::move(pattern)) {}
  // Validates the text as a glob ("Syntax" "invalid glob pattern"); "*" gives an
  // EverythingFilter.
  static FilterRef filterWithPattern(const std::string& pattern);

  const std::string& globPattern() const { return globPattern_; }
  int matchCaseFlags() const { return matchCaseFlags_; }
  void setCaseSensitive(bool caseSensitive) override;
  bool matchesName(const std::string& name) override;
  std::shared_ptr<MatchingItemFilter> copy() const override;
  std::string description() const override { return "Glob(" + globPattern_ + ")"; }

 private:
  std::string globPattern_;
  int matchCaseFlags_ = kMatchCaseFold;
};

class RegExItemFilter : public MatchingItemFilter {
 public:
  // ICU's time limit of one match, in steps of its match engine (a few milliseconds
  // each at most on current machines).
  static constexpr int32_t kMatchTimeLimit = 200;

  // Compiles the text case-insensitively; "Bug" "invalid regex pattern" when it does not
  // compile.
  static FilterRef filterWithPattern(const std::string& pattern);
  RegExItemFilter(std::string pattern, bool caseSensitive);
  ~RegExItemFilter() override;
  RegExItemFilter(const RegExItemFilter&) = delete;
  RegExItemFilter& operator=(const RegExItemFilter&) = delete;

  const std::string& pattern() const { return pattern_; }
  void setCaseSensitive(bool caseSensitive) override;
  bool matchesName(const std::string& name) override;
  std::shared_ptr<MatchingItemFilter> copy() const override;
  std::string description() const override { return "RegEx(" + pattern_ + ")"; }

  // Compiles a pattern with the options of these filters; null with the error text
  // when it does not compile.
  static URegularExpression* compile(const std::string& pattern, bool caseSensitive, std::string* error);

 private:
  void reportTimeOut(const std::string& name) const;

  std::string pattern_;
  URegularExpression* expression_ = nullptr;
};

}  // namespace kavrell
