// Walking the items of a libplist array node. libplist finds an item by its position by
// stepping from the first item, so reading an array of n items by position costs n²/2
// steps (seconds for an array of a few ten thousand numbers); its iterator steps from
// item to item. Every reader of arrays goes through these.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace kavrell::plistnode {

// Calls visit(item) for each item of the array node in order; the iterator is freed even
// when visit raises.
template <typename Visit>
void forEachArrayItem(plist_t array, Visit&& visit) {
  plist_array_iter iterator = nullptr;
  plist_array_new_iter(array, &iterator);
  std::unique_ptr<void, decltype(&free)> owned(iterator, &free);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iterator, &item);
    if (!item) return;
    visit(item);
  }
}

// The items of the array node, in order, for readers that need them by position.
inline std::vector<plist_t> arrayItems(plist_t array) {
  std::vector<plist_t> items;
  items.reserve(plist_array_get_size(array));
  forEachArrayItem(array, [&](plist_t item) { items.push_back(item); });
  return items;
}

}  // namespace kavrell::plistnode
