/*
 * Folds a container's children into one signed hit count and a progress share. The caller picks
 * the starting state, adds the children, then reads the results; a settled value ignores whatever
 * is added. The sign of the result carries whether the count is final, so a parent can feed it
 * back in as a child's count.
 */
#include "desktop/browser/model/SearchProgress.h"

#include <cinttypes>
#include <cstdio>

namespace kavrell {

SearchProgress SearchProgress::forContainerState(int32_t containerSearchState, bool childrenLoaded) {
  if (containerSearchState == kHoldsMatches || containerSearchState == kNotKnownYet) return tally(childrenLoaded);
  return settled();
}

void SearchProgress::addChild(int32_t searchState) {
  if (!settled_ && searchState == kNameMatches) ++count_;
}

void SearchProgress::addChildContainer(int32_t searchState, int32_t containerSearchState, int64_t searchHits) {
  if (settled_) return;
  addChild(searchState);
  ++containers_;
  // Already counted in containers_ but not in settledContainers_, so such a child holds progress
  // below 1.
  if (containerSearchState == kContainerNotSearching) return;
  // A child's count so far (positive) leaves this count open too; its final count
  // (negative) adds its size.
  if (searchHits != kUnknownHits) count_ += searchHits < 0 ? -searchHits : searchHits;
  // kUnknownHits is the largest int64_t, so it also lands here, though it was kept out of the sum,
  // which it would overflow.
  if (searchHits > 0) unsure_ = true;
  if (containerSearchState != kNotKnownYet) ++settledContainers_;
}

int64_t SearchProgress::hits() const {
  if (settled_) return 0;
  if (unsure_) return count_ == 0 ? kUnknownHits : count_;
  return -count_;
}

double SearchProgress::progress() const {
  if (settled_ || containers_ == 0 || settledContainers_ == containers_) return 1.0;
  return double(settledContainers_) / double(containers_);
}

std::string SearchProgress::displaySearchHits(int64_t hits) {
  if (hits == 0) return "none";
  if (hits == kUnknownHits) return "…";
  char text[32];
  if (hits < 0) {
    std::snprintf(text, sizeof text, "%" PRId64, -hits);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 "…", hits);
  }
  return text;
}

}  // namespace kavrell
