/*
 * Turns a layer's items into the popover's content. make picks the form by count: up to kSlots
 * items become one line and one icon each, and more are folded into a single summary line with a
 * choice of icons. Both helpers build a fresh value and share no state.
 */
#include "desktop/layers/model/WayBackInfoContent.h"

#include <set>

namespace kavrell {
namespace {

// Needs at most kSlots items, which make ensures, because k also indexes the fixed icon array.
WayBackInfoContent eachItem(const std::vector<WayBackInfoContent::Item>& items) {
  WayBackInfoContent content;
  for (size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    std::optional<int64_t> size;
    if (item.size >= 0) size = item.size;
    content.lines.push_back({item.name, item.kind, size, item.modified});
    content.icons[k] = k;
  }
  return content;
}

WayBackInfoContent summaryOf(const std::vector<WayBackInfoContent::Item>& items) {
  WayBackInfoContent content;
  content.summary = true;
  content.iconDimension = WayBackInfoContent::kSummaryIconDimension;
  WayBackInfoContent::Line line;
  line.name = std::to_string(items.size()) + " items";
  int64_t total = 0;
  bool known = true;
  for (const auto& item : items) {
    // One unknown size drops the whole total, since a partial sum would understate it.
    if (item.size < 0) known = false;
    else total += item.size;
    if (item.modified && (!line.modified || *item.modified > *line.modified)) line.modified = item.modified;
  }
  if (known) line.size = total;
  content.lines.push_back(std::move(line));
  // Slots fill from the last: distinct icons first, but no slot stays empty while items
  // are left to fill it.
  std::set<int32_t> used;
  // Counts the empty slots; after the decrement it is also the index of the slot to fill, so slots
  // go 2, 1, 0.
  size_t free = WayBackInfoContent::kSlots;
  for (size_t i = 0; i < items.size() && free > 0; ++i) {
    const size_t left = items.size() - i;
    // A repeat is taken only when the items left just suffice. Packages 7, 7, 7, 8, 9 put item 0
    // in slot 2, skip items 1 and 2 (4 and 3 left for 2 slots), then put items 3 and 4 in slots 1
    // and 0.
    if (used.insert(items[i].iconPackageNumber).second || left <= free) {
      --free;
      content.icons[free] = i;
    }
  }
  return content;
}

}  // namespace

std::optional<WayBackInfoContent> WayBackInfoContent::make(const std::vector<Item>& items) {
  if (items.empty()) return std::nullopt;
  return items.size() <= kSlots ? eachItem(items) : summaryOf(items);
}

}  // namespace kavrell
