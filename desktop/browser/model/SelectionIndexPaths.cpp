#include "desktop/browser/model/SelectionIndexPaths.h"

#include <algorithm>
#include <set>

namespace kavrell {

std::optional<std::vector<IndexPath>> invertedSiblingSelection(const std::vector<IndexPath>& selection,
                                                               const std::function<size_t(const IndexPath&)>& childCount) {
  if (selection.empty()) return std::nullopt;
  const IndexPath& first = selection.front();
  std::vector<IndexPath> inverted;
  // An empty path names no row: nothing to invert among.
  if (first.empty()) return inverted;
  const IndexPath parent(first.begin(), first.end() - 1);
  std::set<size_t> selected;
  // Only rows under the same parent count: a selected row at the same depth in another
  // folder says nothing about these siblings.
  for (const auto& path : selection)
    if (path.size() == first.size() && std::equal(parent.begin(), parent.end(), path.begin()))
      selected.insert(path.back());
  const size_t siblings = childCount(parent);
  for (size_t i = 0; i < siblings; ++i) {
    if (selected.count(i)) continue;
    IndexPath path = parent;
    path.push_back(i);
    inverted.push_back(std::move(path));
  }
  return inverted;
}

}  // namespace kavrell
