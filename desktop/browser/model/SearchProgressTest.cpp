// A container's search count and progress from its children, and the text shown for it.
#include "desktop/browser/model/SearchProgress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kavrell {
namespace {

constexpr int64_t kUnknown = SearchProgress::kUnknownHits;

// One row's child. A plain file gives its search state alone; the container fields matter just
// when container is true, which selects addChildContainer below.
struct Child {
  int32_t searchState;
  bool container = false;
  int32_t containerState = 0;
  int64_t hits = 0;
};

TEST(SearchProgressTest, CountsAndProgressFromTheVisibleChildren) {
  struct Case {
    const char* name;
    int32_t state;
    bool loaded;
    std::vector<Child> children;
    int64_t hits;
    double progress;
  };
  // Columns: name, container state, children loaded, children, expected hits, expected progress.
  // In the -4 row the folder's own name match gives 1 and its final count of -3 adds 3; nothing is
  // open, so the total is negated. In the 0.5 row one of two folders has state 3 and stays
  // unsettled, giving 1/2.
  const std::vector<Case> cases = {
      {"not searching", 0, true, {{1}, {1}}, 0, 1.0},
      {"holds none", 2, true, {{1}}, 0, 1.0},
      {"two matching files of three, all settled", 1, true, {{1}, {2}, {1}}, -2, 1.0},
      {"a settled folder adds its final count to its own match", 1, true, {{1, true, 1, -3}, {2}}, -4, 1.0},
      {"a folder's count so far leaves this count open", 1, true, {{2, true, 1, 2}}, 2, 1.0},
      {"a folder not known yet: nothing so far, half settled", 3, true,
       {{2, true, 3, kUnknown}, {2, true, 2, 0}}, kUnknown, 0.5},
      {"a match beside an unknown folder is a count so far", 3, true, {{1}, {2, true, 3, kUnknown}}, 1, 0.0},
      {"children never read: nothing final", 1, false, {}, kUnknown, 1.0},
      {"no match below at all", 1, true, {{2}, {2, true, 2, 0}}, 0, 1.0},
      {"a folder that is not searching counts as unsettled", 1, true, {{2, true, 0, 0}}, 0, 0.0},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, since counts only accumulate.
    SearchProgress progress = SearchProgress::forContainerState(c.state, c.loaded);
    for (const auto& child : c.children) {
      if (child.container) {
        progress.addChildContainer(child.searchState, child.containerState, child.hits);
      } else {
        progress.addChild(child.searchState);
      }
    }
    EXPECT_EQ(progress.hits(), c.hits) << c.name;
    EXPECT_DOUBLE_EQ(progress.progress(), c.progress) << c.name;
  }
}

TEST(SearchProgressTest, HitsText) {
  // Covers each form of the text: zero, the unknown marker, final counts losing their minus sign,
  // and an open count keeping the trailing "…".
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "none"}, {kUnknown, "…"}, {-1, "1"}, {-1234, "1234"}, {5, "5…"}};
  for (const auto& [hits, text] : cases) EXPECT_EQ(SearchProgress::displaySearchHits(hits), text) << hits;
}

}  // namespace
}  // namespace kavrell
