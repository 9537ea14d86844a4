// SearchProgress: a container's search count and progress worked out from its visible
// children, and the short text the item views show next to the container's name.
//
// Counts: 0 none; negative: minus the final count; positive: the count so far, more may
// come; kUnknownHits: nothing found so far, more may come.
//
// A plain value; any thread (the containers use it on the main thread).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace kavrell {

class SearchProgress {
 public:
  static constexpr int64_t kUnknownHits = std::numeric_limits<int64_t>::max();

  // Node search states and container search states.
  enum NodeSearchState : int32_t { kNotSearching = 0, kNameMatches = 1, kNameDiffers = 2 };
  enum ContainerSearchState : int32_t { kContainerNotSearching = 0, kHoldsMatches = 1, kHoldsNone = 2, kNotKnownYet = 3 };

  // A container that is not searching or holds none: no hits, nothing left to do.
  static SearchProgress settled() { return SearchProgress(true); }
  // A tally for a container that holds matches or is not known yet; childrenLoaded is
  // whether its children were ever read.
  static SearchProgress tally(bool childrenLoaded) { return SearchProgress(!childrenLoaded, false); }
  // The values for a container in that state (the tally when it holds or may hold matches).
  static SearchProgress forContainerState(int32_t containerSearchState, bool childrenLoaded);

  // Each visible child once; a container child through addChildContainer.
  void addChild(int32_t searchState);
  void addChildContainer(int32_t searchState, int32_t containerSearchState, int64_t searchHits);

  int64_t hits() const;
  // Share of the child containers whose search is settled (1 when there are none).
  double progress() const;

  // "none", "…", the final count, or the count so far followed by "…".
  static std::string displaySearchHits(int64_t hits);

 private:
  explicit SearchProgress(bool settled) : settled_(settled) {}
  SearchProgress(bool unsure, bool settled) : settled_(settled), unsure_(unsure) {}

  bool settled_ = false;
  bool unsure_ = false;
  int64_t count_ = 0;
  uint64_t containers_ = 0;
  uint64_t settledContainers_ = 0;
};

}  // namespace kavrell
