// Index paths of a tree view's selection (the path of a row: its index among its
// parent's arranged children at each level, top level first) and the inversion of a
// selection among siblings, which the list and column views share. Plain functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kavrell {

using IndexPath = std::vector<size_t>;

// The selection inverted among the siblings of the first selected row: every sibling
// not selected (selected rows elsewhere drop out). childCount answers how many
// arranged children the row at a path has (the empty path: the top level).
// nullopt when nothing is selected: the view then selects all its rows instead.
std::optional<std::vector<IndexPath>> invertedSiblingSelection(const std::vector<IndexPath>& selection,
                                                               const std::function<size_t(const IndexPath&)>& childCount);

}  // namespace kavrell
