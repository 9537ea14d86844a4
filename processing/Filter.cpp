/*
 * Decides what a walk handles, folder by folder, by handing a tree of filters down from each
 * folder to its subfolders. Wrappers and combinations ask their parts for the next filter; a node
 * whose parts and own state stay the same answers itself, with pointer equality as the test. New
 * combinations go through optimized(), which sheds entries that no longer matter. Nodes answer
 * themselves through shared_from_this, so a shared_ptr has to own them first.
 */
#include "processing/Filter.h"

#include <typeinfo>

namespace kavrell {

// ---- Filter ----

FilterRef Filter::prepareForDirectory(const std::shared_ptr<WBDirectory>&) { return self(); }
bool Filter::allowsFile(WBFileInfo&) { return false; }
bool Filter::allowsSubdirectory(WBDirectory&) { return false; }
FilterRef Filter::filterForSubdirectory(const std::shared_ptr<WBDirectory>&) { return self(); }
FilterRef Filter::optimized() { return self(); }

FilterRef Filter::orNothing(const FilterRef& filter) { return filter ? filter : NothingFilter::filter(); }

// ---- DepthFilter ----

FilterRef DepthFilter::prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) {
  FilterRef prepared = filter_->prepareForDirectory(directory);
  if (prepared == filter_) return self();
  return DepthFilter::filter(prepared, remaining_);
}

FilterRef DepthFilter::filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  // With remaining_ at 2, the next two levels down get 1 and 0, and the one after gets null. Both
  // tests come before the subtraction: zero would wrap round to UINT64_MAX, which is
  // kIndefinitely, and an unlimited filter would start counting down.
  if (remaining_ == 0) return nullptr;
  if (remaining_ == kIndefinitely) return self();
  FilterRef below = filter_->filterForSubdirectory(directory);
  if (!below) return nullptr;
  return DepthFilter::filter(below, remaining_ - 1);
}

FilterRef DepthFilter::optimized() {
  // Only the unlimited form may drop its wrapper: Depth(0, Everything) still has to answer null
  // for subfolders, which a bare EverythingFilter would not.
  if (remaining_ == kIndefinitely && filter_->allowsEverything()) return EverythingFilter::filter();
  return self();
}

std::string DepthFilter::description() const {
  std::string depth = remaining_ == kIndefinitely ? "+" : std::to_string(remaining_);
  return "Depth(" + depth + ", " + filter_->description() + ")";
}

// ---- NotFilter ----

FilterRef NotFilter::prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) {
  if (!subfilter_) return self();
  FilterRef prepared = subfilter_->prepareForDirectory(directory);
  if (prepared == subfilter_) return self();
  return NotFilter::filterInverting(prepared);
}

FilterRef NotFilter::filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  if (!subfilter_) return self();
  FilterRef below = subfilter_->filterForSubdirectory(directory);
  if (below == subfilter_) return self();
  // A null from below inverts to a match of everything: Not(Depth(0, A)) gets null, builds
  // Not(nil), and optimized() turns that into an EverythingFilter.
  return NotFilter::filterInverting(below)->optimized();
}

FilterRef NotFilter::optimized() {
  if (allowsEverything()) return EverythingFilter::filter();
  if (allowsNothing()) return NothingFilter::filter();
  return self();
}

std::string NotFilter::description() const {
  return "Not(" + (subfilter_ ? subfilter_->description() : std::string("nil")) + ")";
}

// ---- NestedFilter ----

FilterRef NestedFilter::filterWithConditionChain(const FilterList& conditions, const FilterRef& nested) {
  FilterRef result;
  FilterRef inner = nested;
  // Going backwards puts the first condition outermost: conditions [A, B] with nested N give
  // Nested(B -> N), then Nested(A -> Nested(B -> N)).
  for (auto it = conditions.rbegin(); it != conditions.rend(); ++it) {
    result = filterWithConditionFilter(*it, inner);
    inner = result;
  }
  return result;
}

FilterRef NestedFilter::prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) {
  FilterRef prepared = condition_->prepareForDirectory(directory);
  if (prepared == condition_) return self();
  return filterWithConditionFilter(prepared, replacement_);
}

FilterRef NestedFilter::filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  // A matched subfolder switches to the replacement at once. Otherwise the condition's own answer
  // for that subfolder carries the search on: a condition that answers itself is looked for at
  // every depth, while Depth(0, A) answers null and ends it.
  if (condition_->allowsSubdirectory(*directory)) return replacement_;
  FilterRef below = condition_->filterForSubdirectory(directory);
  if (below == condition_) return self();
  if (!below) return nullptr;
  return filterWithConditionFilter(below, replacement_);
}

std::string NestedFilter::description() const {
  return "Nested(" + condition_->description() + " -> " + replacement_->description() + ")";
}

// ---- MultiFilter ----

FilterRef MultiFilter::prepareForDirectory(const std::shared_ptr<WBDirectory>& directory) {
  // The list is copied at the first entry that changes, which brings along the unchanged ones
  // before it. subFilters_ stays untouched, because others may share this filter.
  FilterList changed;
  bool differs = false;
  for (size_t i = 0; i < subFilters_.size(); ++i) {
    FilterRef prepared = subFilters_[i]->prepareForDirectory(directory);
    if (!differs && prepared != subFilters_[i]) {
      differs = true;
      changed = subFilters_;
    }
    if (differs) changed[i] = prepared;
  }
  if (!differs) return self();
  return makeWithFilters(std::move(changed))->optimized();
}

FilterRef MultiFilter::filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  FilterList below;
  below.reserve(subFilters_.size());
  bool differs = false;
  for (const auto& filter : subFilters_) {
    // A null keeps its place as a NothingFilter, since dropping it from an AndFilter would let the
    // other entries decide alone. An OrFilter sheds it in optimized().
    FilterRef answer = orNothing(filter->filterForSubdirectory(directory));
    differs = differs || answer != filter;
    below.push_back(std::move(answer));
  }
  if (!differs) return self();
  return makeWithFilters(std::move(below))->optimized();
}

std::string MultiFilter::description() const {
  std::string text = std::string(combinationName()) + "(";
  for (size_t i = 0; i < subFilters_.size(); ++i) {
    if (i) text += ", ";
    text += subFilters_[i]->description();
  }
  return text + ")";
}

// ---- OrFilter ----

void OrFilter::addFilter(const FilterRef& filter) {
  if (filter) subFilters_.push_back(filter);
}

bool OrFilter::allowsFile(WBFileInfo& file) {
  for (const auto& filter : subFilters_) {
    if (filter->allowsFile(file)) return true;
  }
  return false;
}

bool OrFilter::allowsSubdirectory(WBDirectory& directory) {
  for (const auto& filter : subFilters_) {
    if (filter->allowsSubdirectory(directory)) return true;
  }
  return false;
}

FilterRef OrFilter::makeWithFilters(FilterList filters) const { return std::make_shared<OrFilter>(std::move(filters)); }

namespace {

// Replaces the entry at `at` by the combination's own entries; answers the index of
// the last one inserted, where the visit goes on.
template <typename Combination>
size_t flattenInto(FilterList& list, size_t at) {
  // Copied first, because the erase may release the last reference to the combination. Flattening
  // [A, Or(B, C), D] at 1 gives [A, B, C, D] and answers 2. The index arithmetic needs a non-empty
  // inner list, which isFlattenable checks.
  FilterList inner = static_cast<const Combination&>(*list[at]).subFilters();
  list.erase(list.begin() + long(at));
  list.insert(list.begin() + long(at), inner.begin(), inner.end());
  return at + inner.size() - 1;
}

// The class must match exactly, so a subclass is not merged. An empty combination is left to the
// caller's allowsNothing test.
template <typename Combination>
bool isFlattenable(const FilterRef& filter) {
  const Filter& entry = *filter;
  return typeid(entry) == typeid(Combination) && !static_cast<const Combination&>(entry).subFilters().empty();
}

}  // namespace

FilterRef OrFilter::optimized() {
  if (subFilters_.empty()) return NothingFilter::filter();
  bool noLastingEntry = true;
  // Visiting from the back lets an entry be erased without moving those still to come. After a
  // flatten, i is set one past the last inserted entry, so the loop's decrement lands on it and
  // the new entries are examined too.
  for (size_t i = subFilters_.size(); i-- > 0;) {
    if (isFlattenable<OrFilter>(subFilters_[i])) {
      i = flattenInto<OrFilter>(subFilters_, i) + 1;
      continue;
    }
    if (subFilters_[i]->allowsEverything()) return EverythingFilter::filter();
    if (subFilters_[i]->allowsNothing()) {
      subFilters_.erase(subFilters_.begin() + long(i));
      continue;
    }
    noLastingEntry = false;
  }
  if (noLastingEntry) return NothingFilter::filter();
  if (subFilters_.size() == 1) return subFilters_.front()->optimized();
  return self();
}

// ---- AndFilter ----

void AndFilter::addFilter(const FilterRef& filter) { subFilters_.push_back(orNothing(filter)); }

bool AndFilter::allowsFile(WBFileInfo& file) {
  // Without this test the loop would accept every file for an empty list, contradicting
  // allowsNothing().
  if (subFilters_.empty()) return false;
  for (const auto& filter : subFilters_) {
    if (!filter->allowsFile(file)) return false;
  }
  return true;
}

bool AndFilter::allowsSubdirectory(WBDirectory& directory) {
  if (subFilters_.empty()) return false;
  for (const auto& filter : subFilters_) {
    if (!filter->allowsSubdirectory(directory)) return false;
  }
  return true;
}

FilterRef AndFilter::makeWithFilters(FilterList filters) const {
  return std::make_shared<AndFilter>(std::move(filters));
}

FilterRef AndFilter::optimized() {
  if (subFilters_.empty()) return NothingFilter::filter();
  bool restricts = false;
  for (size_t i = subFilters_.size(); i-- > 0;) {
    if (isFlattenable<AndFilter>(subFilters_[i])) {
      i = flattenInto<AndFilter>(subFilters_, i) + 1;
      continue;
    }
    if (subFilters_[i]->allowsNothing()) return NothingFilter::filter();
    if (subFilters_[i]->allowsEverything()) {
      // The last entry is kept, since an empty AndFilter matches nothing, the opposite of what it
      // stood for. And(Everything, Everything) shrinks to one entry, restricts stays false, and
      // the answer is an EverythingFilter.
      if (subFilters_.size() >= 2) subFilters_.erase(subFilters_.begin() + long(i));
      continue;
    }
    restricts = true;
  }
  if (!restricts) return EverythingFilter::filter();
  if (subFilters_.size() == 1) return subFilters_.front()->optimized();
  return self();
}

}  // namespace kavrell
