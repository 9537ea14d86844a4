/*
 * Checks invertedSiblingSelection on a small fixed tree, with a table of selections and their
 * expected inversions in ascending row order, and with the empty selection on its own.
 */
#include "desktop/browser/model/SelectionIndexPaths.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrell {
namespace {

// A tree: the top has 4 rows; row 1 has 5 children; row 1.2 has 3 children.
size_t childCount(const IndexPath& path) {
  static const std::map<IndexPath, size_t> counts = {{{}, 4}, {{1}, 5}, {{1, 2}, 3}};
  auto found = counts.find(path);
  // A path without an entry is a row with no children.
  return found == counts.end() ? 0 : found->second;
}

TEST(SelectionIndexPaths, InversionAmongTheSiblingsOfTheFirstSelectedRow) {
  struct Case {
    std::string name;
    std::vector<IndexPath> selection;
    std::vector<IndexPath> inverted;
  } cases[] = {
      {"one top row", {{2}}, {{0}, {1}, {3}}},
      {"one row at depth 2 selects its siblings", {{1, 3}}, {{1, 0}, {1, 1}, {1, 2}, {1, 4}}},
      {"a second row at depth 3 is deselected", {{1, 3}, {1, 2, 0}}, {{1, 0}, {1, 1}, {1, 2}, {1, 4}}},
      {"two siblings", {{1, 0}, {1, 4}}, {{1, 1}, {1, 2}, {1, 3}}},
      {"all siblings: nothing left", {{0}, {1}, {2}, {3}}, {}},
      {"a row at the same depth elsewhere keeps no sibling out", {{1, 2, 1}, {0, 0, 0}}, {{1, 2, 0}, {1, 2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inverted = invertedSiblingSelection(c.selection, childCount);
    // Selecting all siblings must give an empty list, not nullopt; the assertion also guards the
    // dereference below.
    ASSERT_TRUE(inverted);
    EXPECT_EQ(*inverted, c.inverted);
  }
}

TEST(SelectionIndexPaths, NothingSelectedAsksTheViewToSelectAll) {
  EXPECT_FALSE(invertedSiblingSelection({}, childCount));
}

}  // namespace
}  // namespace kavrell
